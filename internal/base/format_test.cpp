#include "internal/base/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

TEST(Quote, EscapesLikeTheMessageFormats) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"trunc \xe2\x82", R"("trunc \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"c1 \xc2\x85", R"("c1 \u0085")"},
      {"shy \xc2\xad nbsp \xc2\xa0", R"("shy \u00ad nbsp \u00a0")"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", R"("ls \u2028 ps \u2029")"},
      {"zw \xe2\x80\x8b bidi \xe2\x80\xae iso \xe2\x81\xa6 bom \xef\xbb\xbf",
       R"("zw \u200b bidi \u202e iso \u2066 bom \ufeff")"},
      {"nonchar \xef\xbf\xbf", R"("nonchar \uffff")"},
      {"tag \xf3\xa0\x80\x81", R"("tag \U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b\r\n", "a b"},
      {"\r\nline1\r\nline2\r\n", "line1\r\nline2"},  // inside stays
      // NBSP, NEL, ogham, en quad to hair space, line and paragraph
      // separators, narrow NBSP, medium math space, ideographic space.
      {"\u00a0\u0085\u1680\u2000\u200a x \u2028\u2029\u202f\u205f\u3000", "x"},
      // Not white space: zero-width space, BOM, the controls 0x1C to 0x1F.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\x1cx\x1f", "\x1cx\x1f"},
      // An invalid byte is never white space; the trim stops at it.
      {"\xff \xc2", "\xff \xc2"},
      {" \xe2\x80 ", "\xe2\x80"},  // a truncated U+2000
      {"x\xe2\x80\x80", "x"},      // the complete one goes
      {"x\x80\xc2\xa0", "x\x80"},  // stray continuation, then NBSP
      {"\xc0\xa0x", "\xc0\xa0x"},  // overlong form of a blank
      // The end behind ASCII blanks: a rune of several bytes, white space
      // or not, or a cut-off one.
      {"x\u00a0 \r\n", "x"},
      {"\u00e9 \n", "\u00e9"},
      {"x\xe2\x80 \n", "x\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimASCIISpace, RemovesBlanksTabsAndLineEndsAtBothEndsOnly) {
  EXPECT_EQ(TrimASCIISpace(""), "");
  EXPECT_EQ(TrimASCIISpace(" \t\r\n"), "");
  EXPECT_EQ(TrimASCIISpace("\t 60 \r\n"), "60");
  EXPECT_EQ(TrimASCIISpace("a, b\r\n"), "a, b");  // inside stays
  // White space to TrimSpace, but not here: vertical tab, form feed, NBSP.
  EXPECT_EQ(TrimASCIISpace("\v x \f"), "\v x \f");
  EXPECT_EQ(TrimASCIISpace("\u00a0x"), "\u00a0x");
}

TEST(NextLine, SplitsAtLineFeedsKeepingTheRest) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},          // the last line needs no line feed
      {"a\n\nb\n", {"a", "", "b"}},  // an empty line inside is a line
      {"a\r\nb", {"a\r", "b"}},      // a carriage return stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    std::string_view rest = c.in;
    std::vector<std::string> got;
    for (std::string_view line; NextLine(rest, line);) got.emplace_back(line);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(rest.empty());
  }
}

TEST(LowerASCII, LowersOnlyAsciiLetters) {
  EXPECT_EQ(LowerASCII("HTTPS://Host-Z_@[\xc3\x84]"),
            "https://host-z_@[\xc3\x84]");
  EXPECT_EQ(LowerASCII(""), "");
  EXPECT_EQ(LowerASCII('A'), 'a');
  EXPECT_EQ(LowerASCII('['), '[');
  EXPECT_TRUE(EqualFoldASCII("Reload_Or_RESTART", "reload_or_restart"));
  EXPECT_FALSE(EqualFoldASCII("reload", "reloa"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));
}

TEST(Hex, DigitsBytesAndAddresses) {
  std::string out;
  AppendHex(out, 0xa, 4);
  AppendHex(out, 0xabcdef, 2);  // only the low digits
  AppendHex(out, 0x3f, 2, HexCase::kUpper);
  AppendHex(out, 0xe0001, 8);
  EXPECT_EQ(out, "000aef3F000e0001");

  const unsigned char bytes[] = {0x00, 0x0a, 0xff, 0x7f};
  EXPECT_EQ(HexEncode(bytes), "000aff7f");
  EXPECT_EQ(HexEncode({}), "");

  struct Case {
    uintptr_t v;
    std::string want;
  } cases[] = {
      {0, "0x0"},
      {0xf, "0xf"},
      {0x7f3a2c001000, "0x7f3a2c001000"},
      {UINTPTR_MAX, "0xffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexAddress(c.v), c.want);
    char buf[kHexAddressMax];
    EXPECT_EQ(std::string_view(buf, FormatHexAddress(c.v, buf)), c.want);
  }
}

TEST(WithoutJSONErrorTag, DropsOnlyTheLeadingTag) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[json.exception.parse_error.101] parse error at line 1, column 2: x",
       "parse error at line 1, column 2: x"},
      {"[json.exception.type_error.302] type must be string",
       "type must be string"},
      {"no tag [here] at all", "no tag [here] at all"},
      {"[unclosed tag", "[unclosed tag"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithoutJSONErrorTag(c.in), c.want);
  }
}

TEST(FormatList, JoinsWithBlanksInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"reload", "nginx"}), "[reload nginx]");
}

}  // namespace
}  // namespace corvane
