// %q quoting (corvane::Quote): every output is one double-quoted line of
// valid UTF-8 without control characters, and reading it back as a quoted
// string literal gives exactly the input bytes (invalid UTF-8 included,
// since such bytes are written as \xNN).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/base/format.hpp"

namespace {

using corvane::DecodeRune;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // Quote writes lower-case hex only
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads `n` hex digits at `s[i]`.
std::optional<uint32_t> hexRun(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = hexDigit(s[i + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The bytes a Go-style double-quoted literal stands for, or nullopt when
// `q` is not one (unknown escape, raw control character, bad code point,
// missing quotes, a quote inside).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (c != '\\') {
      size_t len = 0;
      if (DecodeRune(q.substr(i), len) < 0) return std::nullopt;
      out.append(q.substr(i, len));
      i += len;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (const size_t k = kSimple.find(e); k != std::string_view::npos) {
      out += kMeaning[k];
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    const auto v = hexRun(q, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUTF8(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = corvane::Quote(in);
  const std::string detail = "input:  " + corvane::fuzz::Printable(in) +
                             "\nquoted: " + corvane::fuzz::Printable(q);
  const auto back = unquote(q);
  FUZZ_CHECK(back.has_value(), detail);
  FUZZ_CHECK(*back == in, detail);
  // Characters that stay as they are must be printable ones; everything else
  // was escaped.
  for (size_t i = 1, len = 0; i + 1 < q.size(); i += len) {
    const int32_t cp = DecodeRune(std::string_view(q).substr(i), len);
    FUZZ_CHECK(cp >= 0 && (cp < 0x80 || corvane::IsPrintRune(cp)), detail);
  }
  return 0;
}
