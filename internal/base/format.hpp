// Text helpers for the fixed message formats of the program, and the one
// home of the small text helpers every module shares (white-space trims, hex
// digits, ASCII lower case, the JSON library's error text). None of them
// depends on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The %q form: `s` in double quotes. A quote and a backslash get a
// backslash; \a \b \f \n \r \t \v stand for those controls; other control
// bytes below 0x20 and 0x7F become \xNN; every byte that is not part of valid
// UTF-8 becomes \xNN; printable characters, non-ASCII ones included, stay as
// they are; non-printable Unicode characters (C1 controls, format and
// separator characters, private use, non-characters) become \uNNNN or
// \UNNNNNNNN. Hex digits are lower case.
std::string Quote(std::string_view s);

// Quote for text from outside the process (a service's answer, a peer's
// certificate) that goes into errors, the log and the error reports: at
// most `cap` bytes of `s` are quoted (cut back to the start of a UTF-8
// sequence), followed by "... (N bytes)" with the full length when `s` was
// longer. Keeps a hostile peer from growing every log line and report.
inline constexpr size_t kQuoteCap = 256;
std::string QuoteCapped(std::string_view s, size_t cap = kQuoteCap);

// The %v form of a list of strings: the elements separated by single blanks
// inside square brackets, e.g. "[reload nginx]".
std::string FormatList(const std::vector<std::string>& items);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// sets `len` to the bytes used; on an invalid or truncated sequence (also
// overlong forms and surrogates) returns -1 with `len` = 1.
int32_t DecodeRune(std::string_view s, size_t& len);

// Whether the printable-character rule of Quote keeps code point `cp` as is.
bool IsPrintRune(int32_t cp);

// Appends `s` as a JSON string literal, quotes included: a quote and a
// backslash get a backslash; \n, \r and \t stand for those controls, the
// other controls below 0x20 are \u00xx (lower-case hex); U+2028 and U+2029
// are \u2028 and \u2029 (line terminators to JavaScript); each byte that
// starts no valid UTF-8 sequence becomes \ufffd, so the output is always
// valid UTF-8. With EscapeHTML::kYes, <, > and & become \u003c, \u003e and
// \u0026 as well.
enum class EscapeHTML { kNo, kYes };
void AppendJSONString(std::string& out, std::string_view s, EscapeHTML html);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `c` with A-Z lowered; every other byte, non-ASCII ones included, as is.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// `s` with A-Z lowered, byte by byte.
std::string LowerASCII(std::string_view s);

// `s` without leading and trailing white space, as a view into `s`; nothing
// inside changes. White space is the Unicode White_Space set: \t \n \v \f
// \r, the blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000 (what a hand-edited file or a pasted PEM block
// carries around its text). `s` is decoded forward from its first byte as
// DecodeRune does, so a byte that is not part of valid UTF-8 is never white
// space: the trim stops at it and it stays.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing blanks, tabs, carriage returns and line
// feeds, as a view into `s`: the white space of protocol text (HTTP's
// optional white space around a header value or a list element, and the
// line end a header or a library message carries). Only those four bytes
// count; for text a person wrote, TrimSpace.
std::string_view TrimASCIISpace(std::string_view s);

// Takes the next line off the front of `text` into `line`: the text up to
// the first line feed (without it), or all that is left when there is
// none. `text` keeps what follows the line feed. False, with `line` left
// as it was, once `text` is empty. A carriage return stays in the line.
bool NextLine(std::string_view& text, std::string_view& line);

// Appends the low `digits` hex digits of `v`, most significant first and
// zero-padded: AppendHex(out, 0xa, 4) appends "000a".
enum class HexCase { kLower, kUpper };
void AppendHex(std::string& out, uint64_t v, int digits,
               HexCase letters = HexCase::kLower);

// Two lower-case hex digits per byte, in order: {0x0a, 0xff} gives "0aff".
std::string HexEncode(std::span<const unsigned char> bytes);

// Room for the longest FormatHexAddress output: "0x" and 16 digits.
inline constexpr size_t kHexAddressMax = 2 + 2 * sizeof(uintptr_t);

// Writes `v` as "0x" followed by its lower-case hex digits without leading
// zeros ("0x0" for zero) to `buf`, without a terminating NUL, and returns
// the number of bytes written. It touches nothing but `buf` (no allocation,
// no locale, no errno), so the fatal-signal handler uses it too.
size_t FormatHexAddress(uintptr_t v, char (&buf)[kHexAddressMax]);

// FormatHexAddress as a string: "0x7f3a2c001000".
std::string HexAddress(uintptr_t v);

// The JSON library's exception text without its leading tag:
// "[json.exception.parse_error.101] parse error at line 1, ..." gives
// "parse error at line 1, ...". A text without such a tag is returned as is.
std::string_view WithoutJSONErrorTag(std::string_view what);

// The JSON library's exception text without its tag and without the input
// it echoes: the library appends what it last read ("; last read: '...'")
// or the text of a number it could not take ("... parsing '<number>'"),
// which for a cut detail answer is most of a private key, and for a file
// read through a planted link the start of someone else's file. The
// position and the reason stay.
std::string JSONErrorWithoutInput(std::string_view what);

}  // namespace corvane
