#include "internal/fsatomic/write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/fsatomic/dirsyncs_test_helper.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/testsupport/permissions.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::fsatomic {
namespace {

using testsupport::IsRoot;
using testsupport::kNobodyGID;
using testsupport::kNobodyUID;
using testsupport::ListWithPrefix;
using testsupport::ReadFile;
using testsupport::RunAsNobody;
using testsupport::ScopedUmask;
using testsupport::ScrubPaths;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr char kTempPrefix[] = ".tmp-";

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

void setOldMtime(const std::string& path) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WriteFileAtomic, WritesContentModeAndDigest) {
  TempDir tmp;
  ScopedUmask mask(077);  // the requested mode must win over the umask
  const std::string path = tmp.Join("cert.pem");
  for (const std::string data : {"old", "abc"}) {
    auto r = WriteFileAtomic(path, data, 0640, std::nullopt, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(ReadFile(path), data);
  }
  auto r = WriteFileAtomic(path, "abc", 0640, std::nullopt, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->digest,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
  EXPECT_EQ(SHA256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(ListWithPrefix(tmp.path(), kTempPrefix).empty());
}

TEST(WriteFileAtomic, IdenticalContentTouchesNothing) {
  TempDir tmp;
  const std::string path = tmp.Join("key.pem");
  ASSERT_TRUE(WriteFileAtomic(path, "secret", 0600, std::nullopt, nullptr));
  if (IsRoot()) {
    ASSERT_EQ(chown(path.c_str(), kNobodyUID, kNobodyGID), 0);
  }
  // Old times on the file and its directory show any write, creation or
  // removal, however coarse the clock.
  setOldMtime(path);
  setOldMtime(tmp.path());
  const struct stat before = statOf(path);

  auto r = WriteFileAtomic(path, "secret", 0644, Ownership{0, 0}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->digest, SHA256Hex("secret"));
  const struct stat after = statOf(path);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(statOf(tmp.path()).st_mtim.tv_sec, 1000000000);
}

TEST(WriteFileAtomic, CreatesMissingDirectoriesWith0755) {
  TempDir tmp;
  ScopedUmask mask(022);
  ASSERT_TRUE(WriteFileAtomic(tmp.Join("a/b/c/cert.pem"), "x", 0600,
                              std::nullopt, nullptr));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    const struct stat st = statOf(tmp.Join(dir));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(WriteFileAtomic, AppliesOnlyPermissionBits) {
  const struct {
    uint32_t mode;
    uint32_t want;
  } cases[] = {{04755, 0755}, {02640, 0640}, {01600, 0600}, {07777, 0777}};
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = tmp.Join("f" + std::to_string(c.mode));
    ASSERT_TRUE(WriteFileAtomic(path, "x", c.mode, std::nullopt, nullptr));
    EXPECT_EQ(statOf(path).st_mode & 07777, c.want);
  }
}

TEST(WriteFileAtomic, AppliesOwnership) {
  if (!IsRoot()) GTEST_SKIP() << "changing owners needs root";
  const struct {
    std::optional<Ownership> own;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {std::nullopt, getuid(), getgid()},
      {Ownership{-1, -1}, getuid(), getgid()},
      {Ownership{kNobodyUID, kNobodyGID}, kNobodyUID, kNobodyGID},
      {Ownership{kNobodyUID, -1}, kNobodyUID, getgid()},
      {Ownership{-1, kNobodyGID}, getuid(), kNobodyGID},
  };
  TempDir tmp;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    const std::string path = tmp.Join("f" + std::to_string(i++));
    ASSERT_TRUE(WriteFileAtomic(path, "x", 0640, c.own, nullptr));
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
}

TEST(WriteFileAtomic, SymbolicLinkAtPath) {
  TempDir tmp;
  const std::string target = tmp.Join("real.pem");
  const std::string link = tmp.Join("link.pem");
  WriteFile(target, "same");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  // Identical content behind the link: nothing to do, the link stays.
  auto r = WriteFileAtomic(link, "same", 0644, std::nullopt, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));

  // New content replaces the link itself; its old target is left alone.
  r = WriteFileAtomic(link, "new", 0644, std::nullopt, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  EXPECT_TRUE(S_ISREG(statOf(link).st_mode));
  EXPECT_EQ(ReadFile(link), "new");
  EXPECT_EQ(ReadFile(target), "same");
}

TEST(WriteFileAtomic, LeavesForeignTempFilesAlone) {
  TempDir tmp;
  WriteFile(tmp.Join(".tmp-corvane-123"), "left by a crash");
  ASSERT_TRUE(
      WriteFileAtomic(tmp.Join("cert.pem"), "x", 0644, std::nullopt, nullptr));
  EXPECT_EQ(ListWithPrefix(tmp.path(), kTempPrefix),
            std::vector<std::string>{".tmp-corvane-123"});
  EXPECT_EQ(ReadFile(tmp.Join(".tmp-corvane-123")), "left by a crash");
}

// A tree for the failure cases, run as nobody: ROOT/locked belongs to root,
// ROOT/mine to nobody; both hold cert.pem with "old", and ROOT/mine/dir.pem
// is a directory that no file can be renamed onto.
void makeFailureTree(const TempDir& tmp) {
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  WriteFile(tmp.Join("locked/cert.pem"), "old");
  WriteFile(tmp.Join("mine/cert.pem"), "old");
  WriteFile(tmp.Join("mine/dir.pem/inner"), "x");
  for (const char* p : {"mine", "mine/cert.pem", "mine/dir.pem"}) {
    ASSERT_EQ(chown(tmp.Join(p).c_str(), kNobodyUID, kNobodyGID), 0);
  }
}

TEST(WriteFileAtomic, FailureLeavesTargetAndNoTempFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as nobody";
  const struct {
    const char* path;
    std::optional<Ownership> own;
    const char* want;  // ROOT is the test directory, N the random suffix
  } cases[] = {
      {"locked/sub/cert.pem", std::nullopt,
       "mkdir ROOT/locked/sub: mkdir ROOT/locked/sub: Permission denied"},
      {"locked/cert.pem", std::nullopt,
       "create temp in ROOT/locked: open ROOT/locked/.tmp-corvane-N: "
       "Permission denied"},
      {"mine/cert.pem", Ownership{0, 0},
       "chown temp: chown ROOT/mine/.tmp-corvane-N: Operation not permitted"},
      {"mine/cert.pem", Ownership{int64_t{1} << 32, -1},
       "chown temp: chown ROOT/mine/.tmp-corvane-N: Invalid argument"},
      {"mine/dir.pem", std::nullopt,
       "rename temp -> ROOT/mine/dir.pem: rename ROOT/mine/.tmp-corvane-N "
       "ROOT/mine/dir.pem: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir tmp;
    makeFailureTree(tmp);
    const std::string path = tmp.Join(c.path);
    const std::string got = RunAsNobody([&] {
      auto r = WriteFileAtomic(path, "new", 0644, c.own, nullptr);
      return r ? std::string("no error") : r.error().message();
    });
    EXPECT_EQ(ScrubPaths(got, tmp.path(), ".tmp-corvane-"), c.want);
    EXPECT_EQ(ReadFile(tmp.Join("locked/cert.pem")), "old");
    EXPECT_EQ(ReadFile(tmp.Join("mine/cert.pem")), "old");
    EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("mine/dir.pem")));
    EXPECT_TRUE(ListWithPrefix(tmp.Join("locked"), kTempPrefix).empty());
    EXPECT_TRUE(ListWithPrefix(tmp.Join("mine"), kTempPrefix).empty());
  }
}

// The directory syncs wait in the DirSyncs given: one per directory however
// many files were replaced in it, none for a write that changed nothing.
TEST(WriteFileAtomic, DefersDirectorySyncsToTheDirSyncsGiven) {
  TempDir tmp;
  DirSyncs syncs;
  const std::string a = tmp.Join("a");
  const std::string b = tmp.Join("b");
  for (const std::string& path : {a + "/1.pem", a + "/2.pem", b + "/1.pem"}) {
    ASSERT_TRUE(WriteFileAtomic(path, "pem", 0600, std::nullopt, &syncs))
        << path;
  }
  EXPECT_EQ(DirSyncsTestPeer::Owed(syncs), (std::vector<std::string>{a, b}));
  syncs.SyncAll();
  EXPECT_TRUE(DirSyncsTestPeer::Owed(syncs).empty());

  auto again = WriteFileAtomic(a + "/1.pem", "pem", 0600, std::nullopt, &syncs);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(DirSyncsTestPeer::Owed(syncs).empty());
}

// A directory the writer may not open for reading makes its sync fail; the
// write must still count as done, because the new file is already in place,
// and the failed sync must not be kept for later.
TEST(WriteFileAtomic, DirectorySyncFailureIsNotAnError) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as nobody";
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string dir = tmp.Join("wx-only");
  ASSERT_EQ(mkdir(dir.c_str(), 0300), 0);
  ASSERT_EQ(chown(dir.c_str(), kNobodyUID, kNobodyGID), 0);
  const std::string path = dir + "/cert.pem";
  const std::string got = RunAsNobody([&] {
    DirSyncs syncs;
    auto r = WriteFileAtomic(path, "new", 0644, std::nullopt, &syncs);
    if (!r) return r.error().message();
    syncs.SyncAll();
    if (!DirSyncsTestPeer::Owed(syncs).empty())
      return std::string("still pending");
    return std::string(r->changed ? "changed" : "unchanged");
  });
  EXPECT_EQ(got, "changed");
  EXPECT_EQ(ReadFile(path), "new");
}

}  // namespace
}  // namespace corvane::fsatomic
