#include "internal/fsatomic/fileutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The unsafe-transition rule, walked as root through a tree where uid
// 65534 stands for a service user owning a directory on the path.
TEST(OpenDirSafely, RefusesTransitionsOutOfAnotherUsersDirectory) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user";
  testsupport::TempDir tmp;
  const std::string user = tmp.Join("user");
  const auto own = [](const std::string& p, uid_t uid) {
    ASSERT_EQ(lchown(p.c_str(), uid, uid), 0) << p;
  };
  ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((user + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((user + "/rootsub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (user + "/ulink").c_str()), 0);
  ASSERT_EQ(symlink("/", (user + "/rlink").c_str()), 0);
  ASSERT_EQ(symlink("sub", (user + "/rootlink").c_str()), 0);
  ASSERT_EQ(
      symlink((user + "/sub").c_str(), tmp.Join("root-owned-link").c_str()), 0);
  for (const char* p : {"", "/sub", "/ulink", "/rlink"}) own(user + p, 65534);

  const struct {
    std::string dir;
    std::string err;  // empty: opened
  } cases[] = {
      {user + "/sub", ""},
      {user + "/ulink", ""},
      {tmp.Join("root-owned-link"), ""},  // root's links may lead anywhere
      {user + "/new/deeper", ""},
      {user + "/rootsub", "unsafe path " + user +
                              "/rootsub: directory owned by uid 0 in a "
                              "directory owned by uid 65534"},
      {user + "/rlink/tmp", "unsafe path " + user +
                                "/rlink: symbolic link owned by uid 65534 "
                                "leads to a directory owned by uid 0"},
      {user + "/rootlink", "unsafe path " + user +
                               "/rootlink: symbolic link owned by uid 0 in a "
                               "directory owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto fd = OpenDirSafely(c.dir, 0755);
    if (c.err.empty()) {
      EXPECT_TRUE(fd) << fd.error().message();
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), c.err);
      EXPECT_EQ(fd.error().kind(), kUnsafePathKind);
    }
  }
  // Directories made inside the user's directory are the user's, so the
  // next walk meets no transition there.
  struct stat st;
  ASSERT_EQ(stat((user + "/new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace corvane::fsatomic
