#include "internal/sentryx/stacktrace.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/format.hpp"

namespace corvane::sentryx {
namespace {

constexpr int kMaxFrames = 128;

std::string exePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The process's modules as libdw sees them (from /proc/PID/maps), with
// debug information found beside the files or under /usr/lib/debug.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

struct DwflCloser {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};
using DwflPtr = std::unique_ptr<Dwfl, DwflCloser>;

DwflPtr openSelf() {
  DwflPtr dwfl(dwfl_begin(&kCallbacks));
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl.get());
  if (dwfl_linux_proc_report(dwfl.get(), getpid()) != 0 ||
      dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    return nullptr;
  }
  return dwfl;
}

// Fills function, file and line of `frame` for the return address `addr`.
void describe(Dwfl* dwfl, uintptr_t addr, const std::string& exe, Json& frame) {
  // A return address points after the call; the call itself is one byte
  // earlier, which keeps the line right when the call ends a block.
  Dwarf_Addr pc = addr - 1;
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, pc);
  if (mod == nullptr) return;
  const char* file = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  if (const char* name = dwfl_module_addrname(mod, pc)) {
    // Drop a symbol version ("__libc_start_main@@GLIBC_2.34").
    std::string sym(name);
    frame["function"] = demangle(sym.substr(0, sym.find('@')).c_str());
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
    int lineno = 0;
    if (const char* src =
            dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      frame["filename"] = src;
      frame["abs_path"] = src;
      if (lineno > 0) frame["lineno"] = lineno;
    }
  }
  if (file != nullptr) {
    frame["package"] = file;
    frame["in_app"] = exe == file;
  }
}

struct Image {
  std::string file;
  uintptr_t addr = 0;
  uintptr_t size = 0;
  std::vector<uint8_t> build_id;
};

size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The NT_GNU_BUILD_ID descriptor in a loaded PT_NOTE segment, or empty.
std::vector<uint8_t> findBuildId(const uint8_t* p, size_t size, size_t align) {
  align = align == 8 ? 8 : 4;
  size_t off = 0;
  while (off + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) nh;
    std::memcpy(&nh, p + off, sizeof nh);
    size_t name_off = off + sizeof nh;
    size_t desc_off = name_off + alignUp(nh.n_namesz, align);
    size_t next = desc_off + alignUp(nh.n_descsz, align);
    if (desc_off + nh.n_descsz > size) break;
    if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
        std::memcmp(p + name_off, "GNU", 4) == 0) {
      return {p + desc_off, p + desc_off + nh.n_descsz};
    }
    off = next;
  }
  return {};
}

struct ImageWalk {
  std::vector<Image> images;
  std::string exe;
  bool first = true;
};

// Runs under the dynamic linker's lock: it must not throw.
int collectImage(dl_phdr_info* info, size_t, void* data) noexcept {
  auto* walk = static_cast<ImageWalk*>(data);
  bool is_main = walk->first;
  walk->first = false;
  try {
    Image img;
    img.file = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (img.file.empty()) {
      if (!is_main) return 0;
      img.file = walk->exe;
    }
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type == PT_LOAD) {
        lo = std::min<uintptr_t>(lo, ph.p_vaddr);
        hi = std::max<uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
      } else if (ph.p_type == PT_NOTE && img.build_id.empty()) {
        img.build_id = findBuildId(
            reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
            ph.p_memsz, ph.p_align);
      }
    }
    // Without a build id the server cannot match the image to debug files.
    if (lo >= hi || img.build_id.empty()) return 0;
    img.addr = info->dlpi_addr + lo;
    img.size = hi - lo;
    walk->images.push_back(std::move(img));
  } catch (...) {
    return 1;  // out of memory: stop, keep what was found
  }
  return 0;
}

}  // namespace

[[gnu::noinline]] std::vector<uintptr_t> captureStack(int skip) {
  void* buf[kMaxFrames];
  int n = backtrace(buf, kMaxFrames);
  // Our caller's frame is the one returning to where we were called from.
  // Counting frames instead would go wrong when backtrace itself is wrapped
  // (sanitizers intercept it, adding a frame of their own).
  void* caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (buf[i] == caller) {
      first = i;
      break;
    }
  }
  std::vector<uintptr_t> out;
  for (int i = first + skip; i < n; ++i) {
    if (buf[i] != nullptr) out.push_back(reinterpret_cast<uintptr_t>(buf[i]));
  }
  return out;
}

Json symbolize(const std::vector<uintptr_t>& addrs) {
  DwflPtr dwfl = openSelf();
  std::string exe = exePath();
  Json frames = Json::array();
  for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
    Json frame{{"instruction_addr", HexAddress(*it)}};
    if (dwfl) describe(dwfl.get(), *it, exe, frame);
    frames.push_back(std::move(frame));
  }
  // Every address is a return address, the innermost one included (it is
  // where the capture call returns to), so the server should step each one
  // back into its call instruction.
  return Json{{"frames", std::move(frames)},
              {"instruction_addr_adjustment", "all"}};
}

Json debugImages() {
  ImageWalk walk;
  walk.exe = exePath();
  dl_iterate_phdr(collectImage, &walk);
  Json images = Json::array();
  for (const Image& img : walk.images) {
    images.push_back(Json{{"type", "elf"},
                          {"code_id", HexEncode(img.build_id)},
                          {"debug_id", debugIdFromBuildId(img.build_id)},
                          {"image_addr", HexAddress(img.addr)},
                          {"image_size", img.size},
                          {"code_file", img.file}});
  }
  return images;
}

std::string debugIdFromBuildId(std::span<const uint8_t> build_id) {
  uint8_t g[16] = {};
  std::copy_n(build_id.begin(), std::min<size_t>(16, build_id.size()), g);
  // A GUID's first three fields are stored little-endian.
  std::reverse(g, g + 4);
  std::reverse(g + 4, g + 6);
  std::reverse(g + 6, g + 8);
  std::string h = HexEncode(g);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace corvane::sentryx
