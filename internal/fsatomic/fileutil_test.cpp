#include "internal/fsatomic/fileutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/testsupport/permissions.hpp"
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

// A directory others can write is theirs, whoever owns it: a group-writable
// web root of root's, one with a write ACL entry, a world-writable one.
// Beyond it only root's entries count and no link is followed; in a sticky
// one (such as /tmp) a link only when root or the directory's owner made it.
TEST(OpenDirSafely, DirectoriesOthersCanWriteAreTheirs) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user";
  testsupport::TempDir tmp;
  const auto dir = [&](const std::string& rel, mode_t mode, uid_t uid,
                       gid_t gid = 0) {
    const std::string p = tmp.Join(rel);
    ASSERT_EQ(mkdir(p.c_str(), mode), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
    ASSERT_EQ(chown(p.c_str(), uid, gid), 0) << p;
  };
  const auto link = [&](const std::string& target, const std::string& rel,
                        uid_t uid) {
    ASSERT_EQ(symlink(target.c_str(), tmp.Join(rel).c_str()), 0) << rel;
    ASSERT_EQ(lchown(tmp.Join(rel).c_str(), uid, uid), 0) << rel;
  };
  dir("elsewhere", 0755, 0);
  dir("group", 0775, 0, 65534);
  dir("group/root", 0755, 0);
  dir("group/user", 0755, 65534);
  link(tmp.Join("elsewhere"), "group/rootlink", 0);
  dir("acl", 0755, 0);
  dir("acl/root", 0755, 0);
  link(tmp.Join("elsewhere"), "acl/userlink", 65534);
  const bool acl = testsupport::GrantWriteACL(tmp.Join("acl"), 65534);
  dir("sticky", 01777, 0);
  link(tmp.Join("elsewhere"), "sticky/userlink", 65534);
  link(tmp.Join("elsewhere"), "sticky/rootlink", 0);
  dir("sticky/user", 0755, 65534);
  dir("sticky/user/sub", 0755, 65534);

  const struct {
    std::string rel;
    std::string err;  // after "unsafe path ROOT/"; empty: opened
  } cases[] = {
      {"group/root", ""},
      {"group/new", ""},
      {"group/user",
       "group/user: directory owned by uid 65534 in a "
       "directory others can write"},
      {"group/rootlink",
       "group/rootlink: symbolic link owned by uid 0 in a "
       "directory others can write"},
      {"acl/root", ""},
      {"acl/userlink",
       "acl/userlink: symbolic link owned by uid 65534 in a "
       "directory others can write"},
      {"sticky/rootlink", ""},
      {"sticky/user/sub", ""},
      {"sticky/userlink",
       "sticky/userlink: symbolic link owned by uid 65534 "
       "in a sticky directory owned by uid 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    if (c.rel.starts_with("acl/") && !acl) continue;
    auto fd = OpenDirSafely(tmp.Join(c.rel), 0755);
    if (c.err.empty()) {
      EXPECT_TRUE(fd) << fd.error().message();
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "unsafe path " + tmp.Join(c.err));
      EXPECT_EQ(fd.error().kind(), kUnsafePathKind);
    }
  }
  // Made in a directory others can write, a directory stays root's: the
  // only owner the next walk accepts there.
  struct stat st;
  ASSERT_EQ(stat(tmp.Join("group/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Credentials and programs are taken only from files nobody else can have
// chosen.
TEST(OpenTrustedFile, OnlyFilesOfRootOrTheProcessThatOthersCannotWrite) {
  testsupport::TempDir tmp;
  const auto file = [&](const std::string& rel, mode_t mode) {
    testsupport::WriteFile(tmp.Join(rel), "x", static_cast<int>(mode));
  };
  file("ok", 0644);
  file("group-writable", 0664);
  ASSERT_EQ(symlink(tmp.Join("ok").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  const std::string root = tmp.path() + "/";
  const struct {
    std::string rel, err;  // err: empty when accepted
  } cases[] = {
      {"ok", ""},
      {"group-writable",
       root + "group-writable is writable by group or others (mode 0664)"},
      {"link", "open " + root + "link: Too many levels of symbolic links"},
      {"fifo", root + "fifo is not a regular file (FIFO)"},
      {"missing", "open " + root + "missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto f = OpenTrustedFile(tmp.Join(c.rel));
    if (c.err.empty()) {
      EXPECT_TRUE(f) << f.error().message();
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.err);
    }
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown(tmp.Join("ok").c_str(), 65534, 65534), 0);
    auto theirs = OpenTrustedFile(tmp.Join("ok"));
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().message(), root + "ok is owned by uid 65534");
  }
}

}  // namespace
}  // namespace corvane::fsatomic
