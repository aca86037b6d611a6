// The distribution's identity from an os-release file, as the error
// reporter's "os" context shows it. Reading never fails: a missing or
// unreadable file, or one that is not an os-release file, gives empty
// fields; lines of 64 KiB or more end the reading. Only a regular file of
// at most 1 MiB is read (base/fileio.hpp): anything else (a FIFO, a
// device, a huge file) gives empty fields at once.
#pragma once

#include <string>
#include <string_view>

namespace corvane::sentryx {

struct OSRelease {
  std::string id;
  std::string version_id;
  std::string pretty_name;
};

// Reads ID, VERSION_ID and PRETTY_NAME from an os-release file.
OSRelease readOSRelease(const std::string& path = "/etc/os-release");
// Removes every ' and " from both ends of `text`.
std::string trimOSReleaseValue(std::string_view text);

}  // namespace corvane::sentryx
