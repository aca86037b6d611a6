#include "internal/sentryx/osrelease.hpp"

#include <cstdio>
#include <memory>

namespace corvane::sentryx {
namespace {

// Lines this long or longer end the reading: os-release lines are short, and
// a file that is not one must not make us buffer it whole.
constexpr size_t kMaxLine = 65536;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Reads one line (without its line feed) into `line`. Returns false at the
// end of the file with nothing read, or when the line reached kMaxLine bytes.
bool readLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
    if (line.size() >= kMaxLine) return false;
  }
  return any;
}

}  // namespace

std::string trimOSReleaseValue(std::string_view text) {
  size_t begin = text.find_first_not_of("\"'");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of("\"'");
  return std::string(text.substr(begin, end - begin + 1));
}

OSRelease readOSRelease(const std::string& path) {
  OSRelease out;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "re"));
  if (!f) return out;
  std::string line;
  while (readLine(f.get(), line)) {
    if (line.ends_with('\r')) line.pop_back();
    std::string_view l = line;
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
