#include "internal/sentryx/osrelease.hpp"

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"

namespace corvane::sentryx {
namespace {

// Lines this long or longer end the reading: os-release lines are short.
constexpr size_t kMaxLine = 65536;
// A real os-release file is well under a KiB; whatever is larger is not
// one, and is not read into memory.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

std::string trimOSReleaseValue(std::string_view text) {
  size_t begin = text.find_first_not_of("\"'");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of("\"'");
  return std::string(text.substr(begin, end - begin + 1));
}

OSRelease readOSRelease(const std::string& path) {
  OSRelease out;
  auto text = ReadRegularFile(path, kMaxFileBytes);
  if (!text) return out;
  std::string_view rest = *text, l;
  while (NextLine(rest, l) && l.size() < kMaxLine) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.starts_with("ID=")) {
      out.id = trimOSReleaseValue(l.substr(3));
    } else if (l.starts_with("VERSION_ID=")) {
      out.version_id = trimOSReleaseValue(l.substr(11));
    } else if (l.starts_with("PRETTY_NAME=")) {
      out.pretty_name = trimOSReleaseValue(l.substr(12));
    }
  }
  return out;
}

}  // namespace corvane::sentryx
