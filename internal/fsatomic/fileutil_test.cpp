#include "internal/fsatomic/fileutil.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::fsatomic {
namespace {

TEST(DirName, MatchesThePathsDirectory) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"state.json", "."},
      {"/state.json", "/"},
      {"/var/lib/x.json", "/var/lib"},
      {"temp/state.json", "temp"},
      {"/a//b", "/a"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.want);
  }
}

TEST(OpenDirSafely, ExistingDirectoryIsFineAFileIsNot) {
  testsupport::TempDir tmp;
  EXPECT_TRUE(OpenDirSafely(tmp.path(), 0755));
  testsupport::WriteFile(tmp.Join("file"), "x");
  auto made = OpenDirSafely(tmp.Join("file/sub"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "mkdir " + tmp.Join("file") + ": Not a directory");
}

}  // namespace
}  // namespace corvane::fsatomic
