/*
 * Checks how PEM texts become the files of an entry and how those files reach the disk. The
 * joining and trimming are tested on plain strings; the other tests call writeFiles without a
 * writer, so planning, staging and replacing all run against real temporary directories. Results
 * are judged from the disk: content, mode, inode and the names left in the directory. The
 * fixture's entry has no paths, so a test sets them before it writes, and its record of owed
 * directory syncs carries over from one call to the next.
 */
#include "internal/agent/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/fsatomic/dirsyncs_test_helper.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// An empty part adds no blank line: C, nothing and K give two lines, not three. Parts that are
// only whitespace count as empty too, since joinPEM trims before it tests.
TEST(JoinPEM, Table) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  const Case cases[] = {
      {{"C", "", "K"}, "C\nK\n"},
      {{"\n\nC\r\n", "  A\n", "\tK"}, "C\nA\nK\n"},
      {{"C1\r\nC2", "K"}, "C1\r\nC2\nK\n"},  // CR LF inside stays
      {{"", " \n", ""}, ""},
      // Unicode spaces at the edges go (NBSP, ideographic space, NEL);
      // a lone invalid byte is not a space.
      {{"\u00a0C\u3000", "\u0085K\xff"}, "C\nK\xff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joinPEM(c.parts), c.want);
  }
  EXPECT_EQ(
      normalizePEM("\r\n -----BEGIN X-----\r\nabc\r\n-----END X-----\r\n\r\n"),
      "-----BEGIN X-----\r\nabc\r\n-----END X-----");
  EXPECT_EQ(normalizePEM(" \t\u2003 "), "");
}

class WriteFilesTest : public ::testing::Test {
 protected:
  config::SSLConfig Entry() const {
    config::SSLConfig e;
    e.Name = "web";
    e.Access.Permissions.Mode = 0640;
    return e;
  }
  TempDir dir;
  Accounts accounts{"/etc/passwd", "/etc/group"};
  // The texts differ in their outer line feeds (both ends, none, one at the end), so the expected
  // contents hold only if each is trimmed and then ended once.
  api::CertDetail detail{"web", true,       "",      "01",
                         "",    "\nCERT\n", "CHAIN", "KEY\n"};
  fsatomic::DirSyncs syncs;
};

TEST_F(WriteFilesTest, Layouts) {
  struct Case {
    std::string name;
    std::string full, cert, key;
    bool key_first;
    std::vector<std::pair<std::string, std::string>>
        files;  // rel path, content
  };
  const Case cases[] = {
      {"bundle", "b.pem", "", "", false, {{"b.pem", "CERT\nCHAIN\nKEY\n"}}},
      {"key first", "b.pem", "", "", true, {{"b.pem", "KEY\nCERT\nCHAIN\n"}}},
      {"split",
       "",
       "c.pem",
       "k.pem",
       false,
       {{"c.pem", "CERT\nCHAIN\n"}, {"k.pem", "KEY\n"}}},
      {"full wins",
       "b.pem",
       "c.pem",
       "k.pem",
       false,
       {{"b.pem", "CERT\nCHAIN\nKEY\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case: with a shared one, c.pem and k.pem from the split case would
    // make the last case count three files instead of one.
    TempDir out;
    config::SSLConfig e = Entry();
    e.KeyFirst = c.key_first;
    if (!c.full.empty()) e.Path.Full = out.Join("sub/" + c.full);
    if (!c.cert.empty()) e.Path.Cert = out.Join("sub/" + c.cert);
    if (!c.key.empty()) e.Path.Key = out.Join("sub/" + c.key);
    auto changed = writeFiles(accounts, e, detail, syncs);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_TRUE(*changed);
    // The directory's sync is left to the save of the state.
    EXPECT_EQ(fsatomic::DirSyncsTestPeer::Owed(syncs),
              std::vector<std::string>{out.Join("sub")});
    // The next case expects its own directory alone to be owed, so this case's debt is settled
    // first.
    syncs.SyncAll();
    size_t n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(out.Join("sub"))) {
      (void)entry;
      ++n;
    }
    EXPECT_EQ(n, c.files.size());  // nothing else, no temporary file
    for (const auto& [rel, content] : c.files) {
      EXPECT_EQ(ReadFile(out.Join("sub/" + rel)), content);
      struct stat st;
      ASSERT_EQ(stat(out.Join("sub/" + rel).c_str(), &st), 0);
      // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // The same material again: bytes and mode already match, so no file may be reported as
    // changed.
    changed = writeFiles(accounts, e, detail, syncs);
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(*changed);
  }
}

TEST_F(WriteFilesTest, SplitRewritesOnlyTheOutdatedFile) {
  config::SSLConfig e = Entry();
  e.Path.Cert = dir.Join("c.pem");
  e.Path.Key = dir.Join("k.pem");
  WriteFile(e.Path.Cert, "CERT\nCHAIN\n", 0640);
  WriteFile(e.Path.Key, "OLD\n", 0640);
  struct stat before;
  ASSERT_EQ(stat(e.Path.Cert.c_str(), &before), 0);
  // The split layout appends the line feed to the key itself instead of using joinPEM, which would
  // drop an empty part and give an empty file.
  detail.Key = "";
  auto changed = writeFiles(accounts, e, detail, syncs);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadFile(e.Path.Key), "\n");  // an empty key is a lone line feed
  struct stat after;
  ASSERT_EQ(stat(e.Path.Cert.c_str(), &after), 0);
  // A replacement arrives by rename and brings a new inode, so an equal inode shows the matching
  // certificate file was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The key file cannot be prepared (its directory is a file, or the owner
// cannot be applied): the certificate file, prepared first, must not have
// replaced the old one, and no temporary file stays behind.
TEST_F(WriteFilesTest, SplitPairFailingAtTheKeyLeavesBothOldFiles) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user";
  const struct {
    const char* name;
    std::string key;
    std::string err;
  } cases[] = {
      {"directory is a file", dir.Join("blocker/k.pem"),
       "mkdir " + dir.Join("blocker") + ": mkdir " + dir.Join("blocker") +
           ": Not a directory"},
      {"unsafe directory", dir.Join("link/k.pem"),
       "unsafe path " + dir.Join("link") +
           ": symbolic link owned by uid 65534 leads to a directory owned by "
           "uid 0"},
  };
  WriteFile(dir.Join("blocker"), "not a directory");
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);  // as a service user's
  ASSERT_EQ(symlink("/", dir.Join("link").c_str()), 0);
  // lchown changes the link itself; chown would follow it and give the root directory to uid
  // 65534.
  ASSERT_EQ(lchown(dir.Join("link").c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::SSLConfig e = Entry();
    e.Path.Cert = dir.Join("c.pem");
    e.Path.Key = c.key;
    // Differs from the planned CERT and CHAIN text, so a certificate replaced too early would
    // show.
    WriteFile(e.Path.Cert, "OLD CERT\n", 0640);
    auto got = writeFiles(accounts, e, detail, syncs);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(ReadFile(e.Path.Cert), "OLD CERT\n");
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(f.path().filename().string().starts_with(".tmp-"))
          << f.path();
    }
  }
}

// These errors arise in planFiles, before the writer is called, so not even a temporary file may
// appear.
TEST_F(WriteFilesTest, FailuresWriteNothing) {
  struct Case {
    std::string name;
    config::SSLConfig entry;
    std::string err;
  };
  config::SSLConfig no_key = Entry();
  no_key.Path.Cert = dir.Join("c.pem");
  config::SSLConfig bad_owner = Entry();
  bad_owner.Path.Full = dir.Join("b.pem");
  bad_owner.Access.Owner = "corvane-no-such-user";
  config::SSLConfig bad_group = bad_owner;
  // The copy brings the unknown user along; clearing it leaves the group as the only name that
  // cannot be resolved.
  bad_group.Access.Owner = "";
  bad_group.Access.Group = "corvane-no-such-group";
  const Case cases[] = {
      {"paths", no_key,
       "path.cert and path.key are required when path.full is not set"},
      {"owner", bad_owner,
       "lookup user \"corvane-no-such-user\": user: unknown user "
       "corvane-no-such-user"},
      {"group", bad_group,
       "lookup group \"corvane-no-such-group\": group: unknown group "
       "corvane-no-such-group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = writeFiles(accounts, c.entry, detail, syncs);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace corvane::agent
