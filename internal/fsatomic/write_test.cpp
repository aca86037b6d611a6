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

// Identical content is never rewritten: same inode, same mtime, no
// temporary file in the directory. Only an access other than the one asked
// for is set on the file in place, and noted for the caller to tell.
TEST(WriteFileAtomic, IdenticalContentIsNotRewrittenButTakesTheAccessAsked) {
  TempDir tmp;
  const std::string path = tmp.Join("key.pem");
  ASSERT_TRUE(WriteFileAtomic(path, "secret", 0600, std::nullopt, nullptr));
  // Old times on the file and its directory show any write, creation or
  // removal, however coarse the clock.
  setOldMtime(path);
  setOldMtime(tmp.path());
  const struct stat before = statOf(path);
  const std::optional<Ownership> other =
      IsRoot() ? std::optional(Ownership{kNobodyUID, kNobodyGID})
               : std::nullopt;
  const struct {
    uint32_t mode;
    std::optional<Ownership> own;
    bool noted;
  } cases[] = {
      {0600, std::nullopt, false},
      {0600, Ownership{before.st_uid, before.st_gid}, false},
      {0640, other, true},
      {0640, other, false},  // already done
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteNotes notes;
    auto r = WriteFileAtomic(path, "secret", c.mode, c.own, nullptr, &notes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->digest, SHA256Hex("secret"));
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    if (c.own) {
      EXPECT_EQ(after.st_uid, static_cast<uid_t>(c.own->UID));
    }
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(statOf(tmp.path()).st_mtim.tv_sec, 1000000000);
    EXPECT_TRUE(notes.created_dirs.empty());
    ASSERT_EQ(notes.access_updated.size(), c.noted ? 1u : 0u);
    if (c.noted) {
      const AccessUpdate& u = notes.access_updated[0];
      EXPECT_EQ(u.path, path);
      EXPECT_EQ(u.mode, 0640u);
      EXPECT_EQ(u.uid, static_cast<int64_t>(after.st_uid));
      EXPECT_EQ(u.gid, static_cast<int64_t>(after.st_gid));
    }
  }
  EXPECT_EQ(ReadFile(path), "secret");
}

// What UpdateAccess leaves alone: nothing there, and anything but a regular
// file, a symbolic link to one included (its target is not the agent's to
// change through a name others may have set).
TEST(UpdateAccess, ChangesOnlyARegularFileThatDiffers) {
  TempDir tmp;
  ScopedUmask mask(022);
  WriteFile(tmp.Join("f.pem"), "x");
  ASSERT_EQ(symlink(tmp.Join("f.pem").c_str(), tmp.Join("link.pem").c_str()),
            0);
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0644), 0);
  const std::string untouched[] = {
      tmp.Join("missing/f.pem"), tmp.Join("missing.pem"), tmp.Join("link.pem"),
      tmp.Join("fifo"), tmp.Join("f.pem/below")};
  for (const std::string& path : untouched) {
    SCOPED_TRACE(path);
    auto r = UpdateAccess(path, 0600, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(statOf(tmp.Join("f.pem")).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(tmp.Join("fifo")).st_mode & 07777, 0644u);

  auto r = UpdateAccess(tmp.Join("f.pem"), 0400, Ownership{-1, -1});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->mode, 0400u);
  EXPECT_EQ(statOf(tmp.Join("f.pem")).st_mode & 07777, 0400u);
  r = UpdateAccess(tmp.Join("f.pem"), 0400, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Created directories are noted, outermost first, for the caller to tell;
// one that already exists is not.
TEST(WriteFileAtomic, CreatesMissingDirectoriesWith0755) {
  TempDir tmp;
  ScopedUmask mask(022);
  WriteNotes notes;
  ASSERT_TRUE(WriteFilesAtomic(
      {{tmp.Join("a/b/c/cert.pem"), "x"}, {tmp.Join("a/b/c/key.pem"), "y"}},
      0600, std::nullopt, nullptr, &notes));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    const struct stat st = statOf(tmp.Join(dir));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(notes.created_dirs,
            (std::vector<std::string>{tmp.Join("a"), tmp.Join("a/b"),
                                      tmp.Join("a/b/c")}));
  notes = {};
  ASSERT_TRUE(WriteFileAtomic(tmp.Join("a/b/c/other.pem"), "z", 0600,
                              std::nullopt, nullptr, &notes));
  EXPECT_TRUE(notes.created_dirs.empty());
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
  ScopedUmask mask(022);  // the target's mode is not the one asked for
  const std::string target = tmp.Join("real.pem");
  const std::string link = tmp.Join("link.pem");
  WriteFile(target, "same");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  // Identical content behind the link: nothing to do, the link stays, and
  // the file it leads to keeps its access whatever was asked.
  const mode_t target_mode = statOf(target).st_mode;
  WriteNotes notes;
  auto r = WriteFileAtomic(link, "same", 0600, std::nullopt, nullptr, &notes);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_EQ(statOf(target).st_mode, target_mode);
  EXPECT_TRUE(notes.access_updated.empty());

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
