#include "internal/stacktrace/stacktrace.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/stacktrace/libdw.hpp"

namespace corvane::stacktrace {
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

struct DwflCloser {
  const Libdw* dw;
  void operator()(Dwfl* d) const { dw->dwfl_end(d); }
};
using DwflPtr = std::unique_ptr<Dwfl, DwflCloser>;

// A libdw session over this process's modules, or null without one.
DwflPtr openSelf(const Libdw& dw) {
  DwflPtr dwfl(dw.dwfl_begin(&dw.callbacks), DwflCloser{&dw});
  if (!dwfl) return DwflPtr(nullptr, DwflCloser{&dw});
  dw.dwfl_report_begin(dwfl.get());
  if (dw.dwfl_linux_proc_report(dwfl.get(), getpid()) != 0 ||
      dw.dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    dwfl.reset();
  }
  return dwfl;
}

// Fills function, file and line of `frame` for the return address `addr`.
void describe(const Libdw& dw, Dwfl* dwfl, uintptr_t addr, Json& frame) {
  // A return address points after the call; the call itself is one byte
  // earlier, which keeps the line right when the call ends a block.
  Dwarf_Addr pc = addr - 1;
  Dwfl_Module* mod = dw.dwfl_addrmodule(dwfl, pc);
  if (mod == nullptr) return;
  if (const char* name = dw.dwfl_module_addrname(mod, pc)) {
    // Drop a symbol version ("__libc_start_main@@GLIBC_2.34").
    std::string sym(name);
    frame["function"] = demangle(sym.substr(0, sym.find('@')).c_str());
  }
  if (Dwfl_Line* line = dw.dwfl_module_getsrc(mod, pc)) {
    int lineno = 0;
    if (const char* src = dw.dwfl_lineinfo(line, nullptr, &lineno, nullptr,
                                           nullptr, nullptr)) {
      frame["filename"] = src;
      frame["abs_path"] = src;
      if (lineno > 0) frame["lineno"] = lineno;
    }
  }
}

size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

std::vector<uint8_t> findBuildId(const uint8_t* p, size_t size, size_t align) {
  const std::span<const uint8_t> id = BuildIdNote(p, size, align);
  return {id.begin(), id.end()};
}

struct ImageWalk {
  std::vector<LoadedImage> images;
  std::string exe;
  bool first = true;
};

// Runs under the dynamic linker's lock: it must not throw.
int collectImage(dl_phdr_info* info, size_t, void* data) noexcept {
  auto* walk = static_cast<ImageWalk*>(data);
  bool is_main = walk->first;
  walk->first = false;
  try {
    LoadedImage img;
    img.file = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (img.file.empty()) {
      if (!is_main) return 0;
      img.file = walk->exe;
    }
    img.is_main = is_main;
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
    // Kept without a build id too: its frames still name it as their package.
    if (lo >= hi) return 0;
    img.addr = info->dlpi_addr + lo;
    img.size = hi - lo;
    walk->images.push_back(std::move(img));
  } catch (...) {
    return 1;  // out of memory: stop, keep what was found
  }
  return 0;
}

// Names each image after the file mapped at its first address, as the
// kernel names it in /proc/self/maps (symbolic links resolved: the path a
// frame's module has whichever name the loader was given). An image keeps
// the loader's name when the file is unreadable. This runs at every start
// (the crash handler's image list): one pass over the lines, and only the
// images' own lines are copied, not every mapping's path.
void nameFromMappings(std::vector<LoadedImage>& images) {
  constexpr size_t kMaxMapsBytes = size_t{4} << 20;
  auto text = ReadRegularFile("/proc/self/maps", kMaxMapsBytes);
  if (!text) return;
  std::vector<char> named(images.size(), 0);  // not vector<bool>: hot loop
  size_t left = images.size();
  std::string_view rest = *text;
  for (std::string_view line; left > 0 && NextLine(rest, line);) {
    // "lo-hi perms offset dev inode   /path"; only file mappings have a path.
    const size_t slash = line.find(" /");
    const size_t dash = line.find('-');
    const char* end = line.data() + line.size();
    uintptr_t lo = 0, hi = 0;
    if (slash == std::string_view::npos || dash > slash ||
        std::from_chars(line.data(), end, lo, 16).ec != std::errc() ||
        std::from_chars(line.data() + dash + 1, end, hi, 16).ec !=
            std::errc()) {
      continue;
    }
    for (size_t i = 0; i < images.size(); ++i) {
      if (named[i] || images[i].addr < lo || images[i].addr >= hi) continue;
      std::string_view file = line.substr(slash + 1);
      // A file replaced since it was mapped (an upgrade of the package).
      constexpr std::string_view kDeleted = " (deleted)";
      if (file.ends_with(kDeleted)) file.remove_suffix(kDeleted.size());
      images[i].file = std::string(file);
      named[i] = 1;
      --left;
    }
  }
}

// Sets "package" and "in_app" of a frame at `addr` from the image holding
// it. Start-up code is never the application's, even where it is linked
// into the executable (_start).
void attribute(const std::vector<LoadedImage>& images, uintptr_t addr,
               Json& frame) {
  for (const LoadedImage& img : images) {
    if (addr > img.addr && addr - img.addr <= img.size) {
      frame["package"] = img.file;
      frame["in_app"] =
          img.is_main && !isStartFrame(frame.value("function", ""));
      return;
    }
  }
}

}  // namespace

bool isStartFrame(std::string_view function) {
  return function == "_start" || function.starts_with("__libc_start");
}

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

std::vector<LoadedImage> loadedImages() {
  ImageWalk walk;
  walk.exe = exePath();
  dl_iterate_phdr(collectImage, &walk);
  nameFromMappings(walk.images);
  return std::move(walk.images);
}

namespace {

// The first object the loader lists is the executable.
int executableBuildId(dl_phdr_info* info, size_t, void* data) noexcept {
  auto* id = static_cast<std::string*>(data);
  try {
    for (int i = 0; i < info->dlpi_phnum && id->empty(); ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_NOTE) continue;
      *id = HexEncode(findBuildId(
          reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
          ph.p_memsz, ph.p_align));
    }
  } catch (...) {
    id->clear();  // out of memory: no id rather than part of one
  }
  return 1;
}

}  // namespace

std::string ExecutableBuildId() {
  std::string id;
  dl_iterate_phdr(executableBuildId, &id);
  return id;
}

Json symbolize(const std::vector<uintptr_t>& addrs) {
  return symbolize(addrs, loadedImages());
}

Json symbolize(const std::vector<uintptr_t>& addrs,
               const std::vector<LoadedImage>& images) {
  // Loaded only for a stack there is to describe.
  const Libdw* dw = addrs.empty() ? nullptr : LoadLibdw();
  Json frames = Json::array();
  {
    DwflPtr dwfl = dw ? openSelf(*dw) : DwflPtr(nullptr, DwflCloser{dw});
    for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
      Json frame{{"instruction_addr", HexAddress(*it)}};
      if (dwfl) describe(*dw, dwfl.get(), *it, frame);
      attribute(images, *it, frame);
      frames.push_back(std::move(frame));
    }
  }
  // The session read the debug information into the heap (tens of MiB,
  // decompressed), all freed with it; but the allocator keeps freed pages
  // below live ones, and a long-running agent would carry them for good
  // after its first report. Hand them back.
  if (dw != nullptr) malloc_trim(0);
  // Every address is a return address, the innermost one included (it is
  // where the capture call returns to), so the server should step each one
  // back into its call instruction.
  return Json{{"frames", std::move(frames)},
              {"instruction_addr_adjustment", "all"}};
}

Json debugImages() { return debugImages(loadedImages()); }

Json debugImages(const std::vector<LoadedImage>& loaded) {
  Json images = Json::array();
  for (const LoadedImage& img : loaded) {
    // Without a build id the server cannot match the image to debug files.
    if (img.build_id.empty()) continue;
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
  char buf[kDebugIdSize];
  FormatDebugId(build_id, buf);
  return std::string(buf, sizeof buf);
}

void FormatDebugId(std::span<const uint8_t> build_id,
                   char (&buf)[kDebugIdSize]) {
  constexpr char kDigits[] = "0123456789abcdef";
  uint8_t g[16] = {};
  std::copy_n(build_id.begin(), std::min<size_t>(16, build_id.size()), g);
  // A GUID's first three fields are stored little-endian.
  std::reverse(g, g + 4);
  std::reverse(g + 4, g + 6);
  std::reverse(g + 6, g + 8);
  size_t n = 0;
  for (size_t i = 0; i < sizeof g; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
    buf[n++] = kDigits[g[i] >> 4];
    buf[n++] = kDigits[g[i] & 0xF];
  }
}

std::span<const uint8_t> BuildIdNote(const uint8_t* p, size_t size,
                                     size_t align) {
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
      return {p + desc_off, nh.n_descsz};
    }
    off = next;
  }
  return {};
}

}  // namespace corvane::stacktrace
