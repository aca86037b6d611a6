/*
 * Loads libdw at run time and fills a table with its functions, all or nothing. OpenLibdw does the
 * loading and binding for a given library name; LoadLibdw runs it once for the fixed name and
 * hands out the one shared table.
 */
#include "internal/stacktrace/libdw.hpp"

#include <optional>
#include <string>

#include "internal/base/dynlib.hpp"

namespace corvane::stacktrace {

constexpr char kSoname[] = "libdw.so.1";

Result<Libdw> OpenLibdw(const char* soname) {
  Result<DynamicLibrary> lib = DynamicLibrary::Open(soname);
  if (!lib) return Fail(lib.error());
  Libdw t{};
  // The process's modules as libdw sees them (from /proc/PID/maps), with
  // debug information found beside the files or under /usr/lib/debug.
  decltype(&::dwfl_linux_proc_find_elf) find_elf = nullptr;
  decltype(&::dwfl_standard_find_debuginfo) find_debuginfo = nullptr;
  // All the Bind calls run before the loop starts, and the first failure in this order is the one
  // reported: a library with none of the functions fails on dwfl_begin.
  for (Status st :
       {lib->Bind("dwfl_begin", t.dwfl_begin),
        lib->Bind("dwfl_end", t.dwfl_end),
        lib->Bind("dwfl_report_begin", t.dwfl_report_begin),
        lib->Bind("dwfl_linux_proc_report", t.dwfl_linux_proc_report),
        lib->Bind("dwfl_report_end", t.dwfl_report_end),
        lib->Bind("dwfl_addrmodule", t.dwfl_addrmodule),
        lib->Bind("dwfl_module_info", t.dwfl_module_info),
        lib->Bind("dwfl_module_addrname", t.dwfl_module_addrname),
        lib->Bind("dwfl_module_getsrc", t.dwfl_module_getsrc),
        lib->Bind("dwfl_lineinfo", t.dwfl_lineinfo),
        lib->Bind("dwfl_linux_proc_find_elf", find_elf),
        lib->Bind("dwfl_standard_find_debuginfo", find_debuginfo)}) {
    if (!st) return Fail(st.error());
  }
  t.callbacks = Dwfl_Callbacks{.find_elf = find_elf,
                               .find_debuginfo = find_debuginfo,
                               .section_address = nullptr,
                               .debuginfo_path = nullptr};
  // Reached only once every function is bound, so a refused library is not kept.
  lib->Keep();  // the table points into it
  return t;
}

const Libdw* LoadLibdw() {
  static const std::optional<Libdw> table = []() -> std::optional<Libdw> {
    Result<Libdw> t = OpenLibdw(kSoname);
    if (!t) return std::nullopt;
    return *t;
  }();
  // Points into the static, so each caller gets the same address and it stays valid after return.
  return table ? &*table : nullptr;
}

}  // namespace corvane::stacktrace
