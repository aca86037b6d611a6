// Stack traces of the capture site and the list of loaded images, in the
// shapes Sentry expects for native events, so that the server can show
// frames and match them against uploaded debug files.
//
// Function, file and line are looked up in the process's own debug
// information through libdw where it is present; frames without it keep
// their address only. Nothing here allocates from or blocks on other
// threads; each call opens and closes its own libdw session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/sentryx/event.hpp"

namespace corvane::sentryx {

// Return addresses of the calling thread's stack, innermost first, leaving
// out captureStack itself and the `skip` frames above it.
std::vector<uintptr_t> captureStack(int skip);

// A Sentry `stacktrace` object for `addrs` (innermost first, as captured):
// {"frames":[...oldest first...],"instruction_addr_adjustment":"all"}.
// Each frame has "instruction_addr" ("0x..."), and where known "function"
// (demangled), "filename"/"abs_path", "lineno", "package" (the image file)
// and "in_app" (true for the main executable).
Json symbolize(const std::vector<uintptr_t>& addrs);

// `debug_meta.images` for the executable and every loaded library that has a
// GNU build id: {"type":"elf","code_id","debug_id","image_addr",
// "image_size","code_file"}.
Json debugImages();

// The Sentry debug id of an ELF build id: its first 16 bytes (zero-padded)
// read as a little-endian GUID, formatted 8-4-4-4-12 in lower case.
std::string debugIdFromBuildId(std::span<const uint8_t> build_id);

}  // namespace corvane::sentryx
