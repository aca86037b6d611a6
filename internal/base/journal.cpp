#include "internal/base/journal.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace corvane {

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view value(env);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uintmax_t dev = 0, ino = 0;
  const auto parse = [](std::string_view s, uintmax_t& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  if (!parse(value.substr(0, colon), dev) ||
      !parse(value.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev &&
         static_cast<uintmax_t>(st.st_ino) == ino;
}

std::string WithPriority(std::string_view text, Priority priority) {
  const std::string prefix =
      "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace corvane
