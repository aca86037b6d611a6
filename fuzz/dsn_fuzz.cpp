// The DSN parser on arbitrary text: an "invalid DSN: ..." error, or a Dsn whose
// parts keep their documented forms and whose URL and auth header hold no
// blanks or control characters (they go into a request line and a header).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/sentryx/dsn.hpp"

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

bool noControls(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string detail = "input: " + corvane::fuzz::Printable(text);
  const auto dsn = corvane::sentryx::parseDsn(text);
  if (!dsn) {
    FUZZ_CHECK(dsn.error().message().starts_with("invalid DSN: "), detail);
    return 0;
  }
  const auto& d = *dsn;
  const std::string parts =
      detail + "\nscheme=" + d.scheme +
      " host=" + corvane::fuzz::Printable(d.host) + " port=" + d.port +
      " path=" + corvane::fuzz::Printable(d.path) + " project=" + d.project_id;
  FUZZ_CHECK(d.scheme == "http" || d.scheme == "https", parts);
  FUZZ_CHECK(!d.public_key.empty(), parts);
  FUZZ_CHECK(!d.host.empty(), parts);
  FUZZ_CHECK(
      d.port.empty() || (digits(d.port) && d.port.size() <= 5 &&
                         std::stoi(d.port) >= 1 && std::stoi(d.port) <= 65535),
      parts);
  FUZZ_CHECK(d.path.empty() || (d.path.front() == '/' && d.path.back() != '/'),
             parts);
  FUZZ_CHECK(digits(d.project_id), parts);
  FUZZ_CHECK(noControls(d.envelopeURL()), parts);
  FUZZ_CHECK(d.authHeader().find_first_of("\r\n") == std::string::npos, parts);
  return 0;
}
