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

TEST(MkdirAll, ExistingDirectoryIsFineAFileIsNot) {
  testsupport::TempDir tmp;
  EXPECT_TRUE(MkdirAll(tmp.path(), 0755));
  testsupport::WriteFile(tmp.Join("file"), "x");
  auto made = MkdirAll(tmp.Join("file/sub"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "mkdir " + tmp.Join("file") + ": Not a directory");
}

TEST(ReadFile, KeepsErrnoOfAMissingFile) {
  testsupport::TempDir tmp;
  auto r = ReadFile(tmp.Join("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
  EXPECT_EQ(r.error().message(),
            "open " + tmp.Join("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::fsatomic
