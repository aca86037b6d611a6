// Stack traces of the capture site and the list of loaded images, in the
// shapes Sentry expects for native events, so that the server can show
// frames and match them against uploaded debug files.
//
// Function, file and line are looked up in the process's own debug
// information through libdw where it is present; frames without it keep
// their address only. libdw is loaded on the first symbolize() (libdw.hpp),
// not at start-up; when it cannot be loaded every frame keeps its address
// only. Apart from that first load (under the dynamic loader's lock),
// nothing here blocks on other threads; each call opens and closes its own
// libdw session.
//
// This module is the only one that uses libdw. Its callers: the error
// reporter (the stack of a capture site) and the crash report (the images
// at install time, the frames at the next start).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::stacktrace {

using Json = nlohmann::ordered_json;

// Return addresses of the calling thread's stack, innermost first, leaving
// out captureStack itself and the `skip` frames above it.
std::vector<uintptr_t> captureStack(int skip);

// One image (the executable, a shared library, the vDSO) loaded in this
// process: `file` is the path it is mapped from (/proc/self/maps, symbolic
// links resolved), or the loader's name for an image without one (the
// vDSO); [addr, addr + size) covers its loaded segments.
struct LoadedImage {
  std::string file;
  uintptr_t addr = 0;
  uintptr_t size = 0;
  std::vector<uint8_t> build_id;  // empty without a GNU build id
  bool is_main = false;           // the executable
};

// The images loaded now, the executable first: one walk of the loader's
// list and one read of /proc/self/maps. An event that needs both its frames
// and its image list takes one such snapshot for both, so that the two
// agree and the work is done once.
std::vector<LoadedImage> loadedImages();

// The GNU build id of the running executable in lower-case hex, the name
// its debug information goes by (/usr/lib/debug/.build-id/); "" when it
// has none. One walk of the loader's list, no file read.
std::string ExecutableBuildId();

// A Sentry `stacktrace` object for `addrs` (innermost first, as captured):
// {"frames":[...oldest first...],"instruction_addr_adjustment":"all"}.
// Each frame has "instruction_addr" ("0x..."), and where known "function"
// (demangled), "filename"/"abs_path" (relative to the source tree for our
// own code), "lineno", "package" (the file of the image in `images` that
// holds it, named exactly as its "code_file" in debugImages) and "in_app"
// (true for the main executable's frames except its start-up code, see
// isStartFrame). Without `images`, takes a snapshot of its own.
Json symbolize(const std::vector<uintptr_t>& addrs,
               const std::vector<LoadedImage>& images);
Json symbolize(const std::vector<uintptr_t>& addrs);

// `debug_meta.images` for each of `images` (or a snapshot taken now) that
// has a GNU build id: {"type":"elf","code_id","debug_id","image_addr",
// "image_size","code_file"}, in the snapshot's order (the executable
// first); "code_file" is the image's `file`.
Json debugImages(const std::vector<LoadedImage>& images);
Json debugImages();

// True for the C runtime's start-up frames (_start, __libc_start_main,
// __libc_start_call_main), which are never the application's code even
// where they are linked into the executable.
bool isStartFrame(std::string_view function);

// The Sentry debug id of an ELF build id: its first 16 bytes (zero-padded)
// read as a little-endian GUID, formatted 8-4-4-4-12 in lower case.
std::string debugIdFromBuildId(std::span<const uint8_t> build_id);

// Room for a debug id: 32 hex digits and 4 dashes.
inline constexpr size_t kDebugIdSize = 36;
// debugIdFromBuildId written to `buf` (no NUL). Touches nothing but `buf`
// (no allocation, no locale), so the fatal-signal handler uses it too.
void FormatDebugId(std::span<const uint8_t> build_id,
                   char (&buf)[kDebugIdSize]);

// The descriptor of the GNU build id note among the `size` bytes of notes
// at `notes` (a loaded PT_NOTE segment with alignment `align`), or empty.
// It only reads those bytes: the fatal-signal handler's set-up uses it.
std::span<const uint8_t> BuildIdNote(const uint8_t* notes, size_t size,
                                     size_t align);

}  // namespace corvane::stacktrace
