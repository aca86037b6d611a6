/*
 * Turns text and numbers into the fixed forms used in messages and JSON, and trims or splits text.
 * DecodeRune is the shared base: Quote, AppendJSONString and TrimSpace walk their input with it
 * and advance by the length it reports, so they agree on where a character ends and which bytes
 * are malformed. AppendHex likewise supplies the digits for the escapes and for HexEncode. The
 * functions keep no state between calls; the trims, NextLine and WithoutJSONErrorTag give views
 * into the caller's text, which must outlive them.
 */
#include "internal/base/format.hpp"

namespace corvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Unicode White_Space.
bool isSpaceRune(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

int32_t DecodeRune(std::string_view s, size_t& len) {
  // Set before any check, so that each failing return leaves a length of 1 and a caller's loop
  // moves on by one byte. Empty input gets 1 as well, so callers test for the end first.
  len = 1;
  if (s.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int need;
  int32_t cp;
  int32_t min;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so all
  // of them fall through to the error return.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < static_cast<size_t>(need) + 1) return -1;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum of 0x800,
  // and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return cp;
}

bool IsPrintRune(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp < 0x600) return true;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD ||
      cp == 0x70F || cp == 0x180E || cp == 0x1680) {
    return false;
  }
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
      cp == 0x3000) {
    return false;
  }
  if ((cp >= 0xD800 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
      cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  // The mask drops the plane number and the lowest bit, so one test covers the last two code
  // points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    const int32_t cp = DecodeRune(s.substr(i), len);
    if (cp < 0) {
      // Only one byte is escaped here because len is 1 after a failure; a cut-off E2 82 therefore
      // comes out as two escapes, \xe2\x82.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintRune(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // U+0085 takes the four-digit form, not \x85, so a \x escape of 0x80 or above always
          // means a raw byte that was not valid UTF-8.
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(cp), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(cp), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, EscapeHTML html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {  // the common case, without decoding
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (html == EscapeHTML::kYes &&
                              (c == '<' || c == '>' || c == '&'))) {
        out += "\\u";
        AppendHex(out, c, 4);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len;
    const int32_t cp = DecodeRune(s.substr(i), len);
    if (cp < 0) {
      out += "\\ufffd";  // one per byte that starts no valid sequence
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(cp), 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const size_t nl = text.find('\n');
  line = text.substr(0, nl);
  // A line feed at the very end leaves `text` empty, so "a\n" yields the single line "a" and no
  // empty line after it.
  text =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  // Runes are decoded forward from the start, exactly as Quote and the JSON
  // writer do, so "is white space" never depends on where a scan happened
  // to start inside malformed bytes.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 1;
    // A malformed sequence decodes to -1, which lies in no white-space range, so the trim stops
    // there.
    if (!isSpaceRune(DecodeRune(s.substr(begin), len))) break;
    begin += len;
  }
  if (begin == s.size()) return s.substr(0, 0);
  // A byte below 0x80 always decodes alone. So when the text ends in ASCII
  // white space after an ASCII byte that is not, that byte ends the last
  // rune that is not white space, and the bytes between need no decoding:
  // a PEM text of many KiB is then trimmed in a few steps.
  size_t end = s.size();
  // The test for a byte below 0x80 matters: 0xA0 on its own would match as U+00A0, yet it may be
  // the last byte of another character, as in C3 A0. `end` stays above `begin`, since the byte at
  // `begin` starts something that is not white space.
  while (end > begin && isSpaceRune(static_cast<unsigned char>(s[end - 1])) &&
         static_cast<unsigned char>(s[end - 1]) < 0x80) {
    --end;
  }
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return s.substr(begin, end - begin);
  }
  // Otherwise one forward pass from the first rune decides.
  end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len = 1;
    if (!isSpaceRune(DecodeRune(s.substr(i), len))) end = i + len;
    i += len;
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return s.substr(0, 0);
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// `digits` may be at most 16, as a larger count would shift a 64-bit value by 64 or more; 0
// appends nothing.
void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters) {
  const char* set = letters == HexCase::kUpper ? kHexUpper : kHex;
  for (int i = digits - 1; i >= 0; --i) out += set[(v >> (4 * i)) & 0xF];
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) AppendHex(out, b, 2);
  return out;
}

size_t FormatHexAddress(uintptr_t v, char (&buf)[kHexAddressMax]) {
  char digits[2 * sizeof v];
  size_t n = 0;
  // Digits are collected lowest first and copied out in reverse. The body runs once even for zero,
  // which gives "0x0".
  do {
    digits[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  size_t len = 0;
  buf[len++] = '0';
  buf[len++] = 'x';
  while (n > 0) buf[len++] = digits[--n];
  return len;
}

std::string HexAddress(uintptr_t v) {
  char buf[kHexAddressMax];
  // The length argument is evaluated before the string's constructor runs, so `buf` is filled by
  // the time it is copied.
  return std::string(buf, FormatHexAddress(v, buf));
}

std::string_view WithoutJSONErrorTag(std::string_view what) {
  if (what.starts_with('[')) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return what;
}

std::string JSONErrorWithoutInput(std::string_view what) {
  what = WithoutJSONErrorTag(what);
  if (const size_t echo = what.find("; last read: '");
      echo != std::string_view::npos) {
    std::string out(what.substr(0, echo));
    // Searches from the back because the echoed input may itself contain this text. Skipping the
    // closing quote turns "bad; last read: 'ab'; expected ']'" into "bad; expected ']'".
    const size_t expected = what.rfind("'; expected ");
    if (expected != std::string_view::npos && expected >= echo) {
      out += what.substr(expected + 1);
    }
    return out;
  }
  if (const size_t echo = what.find(" parsing '");
      echo != std::string_view::npos) {
    return std::string(what.substr(0, echo));
  }
  return std::string(what);
}

std::string QuoteCapped(std::string_view s, size_t cap) {
  if (s.size() <= cap) return Quote(s);
  // Back to the first byte of the sequence the cut falls into (at most
  // three bytes back), so that no half character is shown as escaped bytes.
  size_t cut = cap;
  // `s[cut]` is the first byte left out, and it exists because `s` is longer than `cap`. With a
  // cap of 4, "abc" followed by E2 82 AC has 0x82 there, so the cut moves back to 3 and the result
  // is "abc"... (6 bytes).
  for (int i = 0;
       i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++i) {
    --cut;
  }
  return Quote(s.substr(0, cut)) + "... (" + std::to_string(s.size()) +
         " bytes)";
}

// Elements are joined without quoting, so {"a b"} and {"a", "b"} both give "[a b]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace corvane
