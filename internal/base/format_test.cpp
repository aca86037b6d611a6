#include "internal/base/format.hpp"

#include <gtest/gtest.h>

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
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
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

TEST(FormatList, JoinsWithBlanksInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"reload", "nginx"}), "[reload nginx]");
}

}  // namespace
}  // namespace corvane
