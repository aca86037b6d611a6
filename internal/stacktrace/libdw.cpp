#include "internal/stacktrace/libdw.hpp"

#include <dlfcn.h>

#include <memory>
#include <optional>
#include <string>

namespace corvane::stacktrace {
namespace {

constexpr char kSoname[] = "libdw.so.1";

struct Closer {
  void operator()(void* lib) const { dlclose(lib); }
};

template <class Fn>
Status bind(void* lib, const char* name, Fn& out) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("load ") + name + ": " + (why ? why : "not found"));
  }
  out = reinterpret_cast<Fn>(sym);
  return {};
}

}  // namespace

Result<Libdw> OpenLibdw(const char* soname) {
  // RTLD_LOCAL: libdw's symbols serve only this table, never other lookups.
  std::unique_ptr<void, Closer> lib(dlopen(soname, RTLD_NOW | RTLD_LOCAL));
  if (!lib) {
    const char* why = dlerror();
    return Fail(std::string("load ") + soname + ": " +
                (why ? why : "unknown error"));
  }
  Libdw t{};
  // The process's modules as libdw sees them (from /proc/PID/maps), with
  // debug information found beside the files or under /usr/lib/debug.
  decltype(&::dwfl_linux_proc_find_elf) find_elf = nullptr;
  decltype(&::dwfl_standard_find_debuginfo) find_debuginfo = nullptr;
  void* h = lib.get();
  for (Status st :
       {bind(h, "dwfl_begin", t.dwfl_begin), bind(h, "dwfl_end", t.dwfl_end),
        bind(h, "dwfl_report_begin", t.dwfl_report_begin),
        bind(h, "dwfl_linux_proc_report", t.dwfl_linux_proc_report),
        bind(h, "dwfl_report_end", t.dwfl_report_end),
        bind(h, "dwfl_addrmodule", t.dwfl_addrmodule),
        bind(h, "dwfl_module_info", t.dwfl_module_info),
        bind(h, "dwfl_module_addrname", t.dwfl_module_addrname),
        bind(h, "dwfl_module_getsrc", t.dwfl_module_getsrc),
        bind(h, "dwfl_lineinfo", t.dwfl_lineinfo),
        bind(h, "dwfl_linux_proc_find_elf", find_elf),
        bind(h, "dwfl_standard_find_debuginfo", find_debuginfo)}) {
    if (!st) return Fail(st.error());
  }
  t.callbacks = Dwfl_Callbacks{.find_elf = find_elf,
                               .find_debuginfo = find_debuginfo,
                               .section_address = nullptr,
                               .debuginfo_path = nullptr};
  (void)lib.release();  // stays loaded: the table points into it
  return t;
}

const Libdw* LoadLibdw() {
  static const std::optional<Libdw> table = []() -> std::optional<Libdw> {
    Result<Libdw> t = OpenLibdw(kSoname);
    if (!t) return std::nullopt;
    return *t;
  }();
  return table ? &*table : nullptr;
}

}  // namespace corvane::stacktrace
