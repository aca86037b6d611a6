/*
 * Writes small os-release files into a temporary directory, reads them back with readOSRelease and
 * compares the three fields, then checks quote trimming on its own and the JSON context that
 * osContext builds from such fields. The tests share no data, so their order does not matter.
 */
#include "internal/sentryx/osrelease.hpp"

#include <gtest/gtest.h>

#include "internal/sentryx/event.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::sentryx {
namespace {

TEST(OSRelease, ReadsIdVersionAndPrettyName) {
  // The last two cases sit on either side of kMaxLine: "NAME=" plus 65530 bytes is 65535 and the
  // reading goes on, while one byte more stops the loop, so VERSION_ID stays empty but the ID read
  // before it is kept.
  struct Case {
    std::string name;
    std::string content;
    // Filled in member order: id, version_id, pretty_name.
    OSRelease want;
  } cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
       "GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
       {"debian", "12", "Debian GNU/Linux 12 (bookworm)"}},
      {"single quotes and mixed ends",
       "ID='alpine'\nVERSION_ID=\"3.19'\nPRETTY_NAME='x\"\n",
       {"alpine", "3.19", "x"}},
      {"prefix must start the line and match case",
       "VARIANT_ID=x\n ID=spaced\nid=lower\nVERSION_ID=1\n",
       {"", "1", ""}},
      {"later lines override, CRLF endings",
       "ID=a\r\nID=b\r\nPRETTY_NAME=\"P\"\r\n",
       {"b", "", "P"}},
      {"last line without a line feed", "ID=arch", {"arch", "", ""}},
      {"nothing is unescaped or trimmed inside",
       "PRETTY_NAME=\"a \\\"b\\\" c\" \nVERSION_ID= 2 \n",
       {"", " 2 ", "a \\\"b\\\" c\" "}},
      {"empty values", "ID=\nVERSION_ID=\"\"\n", {"", "", ""}},
      {"a line of 65535 bytes is read",
       "ID=x\nNAME=" + std::string(65530, 'n') + "\nVERSION_ID=9\n",
       {"x", "9", ""}},
      {"a line of 65536 bytes ends the reading",
       "ID=x\nNAME=" + std::string(65531, 'n') + "\nVERSION_ID=9\n",
       {"x", "", ""}},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(dir.Join("os-release"), c.content);
    OSRelease got = readOSRelease(dir.Join("os-release"));
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.version_id, c.want.version_id);
    EXPECT_EQ(got.pretty_name, c.want.pretty_name);
  }
}

TEST(OSRelease, MissingFileGivesEmptyValues) {
  testsupport::TempDir dir;
  OSRelease got = readOSRelease(dir.Join("absent"));
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(got.id + got.version_id + got.pretty_name, "");
  EXPECT_EQ(osContext(got), Json({{"name", "linux"}}));
}

TEST(OSRelease, TrimRemovesQuotesFromBothEndsOnly) {
  struct Case {
    // A space at either end shields the quote next to it from trimming, and text made of quotes
    // alone trims to nothing.
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},    {"\"dq\"", "dq"},       {"'sq'", "sq"},
      {"\"mixed'", "mixed"}, {"'\"x\"'", "x"},       {"a\"b", "a\"b"},
      {"\"\"", ""},          {" \"x\" ", " \"x\" "}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimOSReleaseValue(c.in), c.want);
  }
}

TEST(OSRelease, ContextUsesPrettyNameTwiceAndOmitsEmptyFields) {
  EXPECT_EQ(
      osContext({"debian", "12", "Debian GNU/Linux 12 (bookworm)"}).dump(),
      R"j({"name":"linux","distribution_name":"debian","distribution_version":"12",)j"
      R"j("distribution_pretty_name":"Debian GNU/Linux 12 (bookworm)",)j"
      R"j("version":"Debian GNU/Linux 12 (bookworm)"})j");
  // "version" follows pretty_name alone: a version_id of 3 gives distribution_version and no
  // "version".
  EXPECT_EQ(osContext({"", "3", ""}).dump(),
            R"({"name":"linux","distribution_version":"3"})");
}

}  // namespace
}  // namespace corvane::sentryx
