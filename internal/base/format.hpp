// Text helpers for the fixed message formats of the program.
#pragma once

#include <cstdint>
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
// valid UTF-8. With `escape_html`, <, > and & become \u003c, \u003e and
// \u0026 as well.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace corvane
