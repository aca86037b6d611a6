/*
 * Checks the state file from both ends: the exact text Encode produces, and what Load accepts,
 * rejects or treats as empty. Between them, Save is run on real directories to check content,
 * modes, leftover temporary files and the order of directory syncs. Expected errors are compared
 * as text, since their wording is part of the interface described in the header. The last test
 * needs root, because it makes saves fail through file ownership.
 */
#include "internal/state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/fsatomic/dirsyncs_test_helper.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/testsupport/permissions.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::state {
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
using SerialMap = std::map<std::string, std::string>;

// Fills the state through Set, as a caller would, so the tests need not touch the map to build
// their input.
State stateOf(SerialMap m) {
  State s = State::New();
  for (const auto& [name, serial] : m) s.Set(name, serial);
  return s;
}

// Compares the whole text, so indentation, commas and the final newline count too. With no entries
// the closing brace stays on the same line, because Encode adds the line break before it only when
// the map holds something.
TEST(State, EncodesTheFileFormat) {
  const struct {
    SerialMap serials;
    const char* want;
  } cases[] = {
      {{{"web", "01"}},
       "{\n  \"serial_by_name\": {\n    \"web\": \"01\"\n  }\n}\n"},
      {{}, "{\n  \"serial_by_name\": {}\n}\n"},
      // Ascending byte order: upper case before lower, UTF-8 last.
      {{{"b", "2"}, {"\xc3\xa9", "4"}, {"a", "1"}, {"B", "3"}},
       "{\n  \"serial_by_name\": {\n    \"B\": \"3\",\n    \"a\": \"1\",\n"
       "    \"b\": \"2\",\n    \"\xc3\xa9\": \"4\"\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(stateOf(c.serials).Encode(), c.want);
  }
}

TEST(State, EscapesStrings) {
  const struct {
    std::string raw;
    std::string want;  // the JSON literal
  } cases[] = {
      {"a&b", R"("a\u0026b")"},
      {"<x>", R"("\u003cx\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string file = stateOf({{"n", c.raw}}).Encode();
    EXPECT_NE(file.find("\"n\": " + c.want + "\n"), std::string::npos) << file;
  }
}

TEST(State, SaveAndLoadRoundTrip) {
  TempDir tmp;
  // Pins the umask so that the 0755 expected for the created directories does not depend on the
  // environment the test runs in.
  ScopedUmask mask(022);
  const std::string path = tmp.Join("var/lib/state.json");
  // Names and serials that need escaping or hold non-ASCII bytes, so the hand-written encoder is
  // checked against the JSON parser that Load uses.
  const SerialMap serials = {{"a&b", "<1>"},
                             {"tab\tname", "\u2028"},
                             {"\xc3\xa9t\xc3\xa9", "0A:FF"},
                             {"quote\"", "back\\slash"}};
  State s = stateOf(serials);
  s.Set("bad\xff", "x");  // invalid UTF-8 is stored as U+FFFD
  // No certificate files were written here, so there is no directory sync owed before the save.
  fsatomic::DirSyncs none;
  ASSERT_TRUE(s.Save(path, none));
  auto loaded = State::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  SerialMap want = serials;
  // The single byte 0xff comes back as the three bytes EF BF BD, the UTF-8 form of U+FFFD, so
  // after a reload the entry is no longer found under the name it was set with.
  want["bad\xef\xbf\xbd"] = "x";
  EXPECT_EQ(loaded->SerialByName, want);
  EXPECT_EQ(loaded->Get("a&b"), "<1>");
  EXPECT_EQ(loaded->Get("missing"), std::nullopt);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(tmp.Join("var/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The short prefix ".tmp-" also catches a temporary file that does not belong to the state file.
  EXPECT_TRUE(ListWithPrefix(tmp.Join("var/lib"), ".tmp-").empty());
}

// Certificate files written before a save have their directories synced
// first, so the record of a serial is never durable ahead of its files.
TEST(State, SaveFirstSyncsTheDirectoriesOfWrittenFiles) {
  TempDir tmp;
  fsatomic::DirSyncs files;
  // Passing `files` leaves the sync of the certificate's directory owed there instead of finished
  // by the write itself.
  ASSERT_TRUE(fsatomic::WriteFileAtomic(tmp.Join("certs/web.pem"), "pem", 0600,
                                        std::nullopt, &files));
  // Without this check the last expectation would also hold if the write had recorded nothing.
  ASSERT_FALSE(fsatomic::DirSyncsTestPeer::Owed(files).empty());
  ASSERT_TRUE(stateOf({{"web", "01"}}).Save(tmp.Join("state.json"), files));
  EXPECT_TRUE(fsatomic::DirSyncsTestPeer::Owed(files).empty());
}

TEST(State, SaveReplacesFileModeAndContent) {
  TempDir tmp;
  const std::string path = tmp.Join("state.json");
  // The old file is wrong in both content and mode. Save never reads it, so text that Load would
  // refuse does not block a save, and the new mode comes from the replacement file, not from the
  // old one.
  WriteFile(path, "garbage", 0600);
  fsatomic::DirSyncs none;
  ASSERT_TRUE(stateOf({{"web", "01"}}).Save(path, none));
  EXPECT_EQ(ReadFile(path), stateOf({{"web", "01"}}).Encode());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// When two members match, the exact spelling wins: with both "SERIAL_BY_NAME" and "serial_by_name"
// present, findMember returns the latter and the result is {"b": "2"}. An empty file is an error
// while "null" is an empty state, because only the second is a JSON value.
TEST(State, LoadIsLenient) {
  const struct {
    const char* content;
    SerialMap want;
    const char* err;  // start of the decode error after the path, or null
  } cases[] = {
      {R"({"serial_by_name": {"web": "01"}})", {{"web", "01"}}, nullptr},
      {R"({"serial_by_name": null})", {}, nullptr},
      {"{}", {}, nullptr},
      {"null", {}, nullptr},
      {" \n{\"serial_by_name\":{}}\n\n", {}, nullptr},
      {R"({"other": [1], "serial_by_name": {"a": "1"}})",
       {{"a", "1"}},
       nullptr},
      {R"({"Serial_By_NAME": {"a": "1"}})", {{"a", "1"}}, nullptr},
      {R"({"SERIAL_BY_NAME": {"a": "1"}, "serial_by_name": {"b": "2"}})",
       {{"b", "2"}},
       nullptr},
      {R"({"serial_by_name": {"a\u0026b": "\u003c1\u003e"}})",
       {{"a&b", "<1>"}},
       nullptr},
      {"", {}, "parse error"},
      {"[]", {}, "cannot decode array into the state object"},
      {"\"x\"", {}, "cannot decode string into the state object"},
      {R"({"serial_by_name": []})",
       {},
       "serial_by_name: cannot decode array into a map of serials"},
      {R"({"serial_by_name": {"a": 1}})",
       {},
       "serial_by_name: serial of \"a\" is number, want a string"},
      {R"({"serial_by_name": {"a": null}})",
       {},
       "serial_by_name: serial of \"a\" is null, want a string"},
      {R"({"serial_by_name": {}} {})", {}, "parse error"},
      {R"({"serial_by_name": {)", {}, "parse error"},
  };
  TempDir tmp;
  const std::string path = tmp.Join("state.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    auto r = State::Load(path);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->SerialByName, c.want);
    } else {
      ASSERT_FALSE(r);
      const std::string prefix = "decode state file " + path + ": " + c.err;
      // Only the start is compared, since a parse error goes on with a position and reason that
      // the table does not spell out. A message shorter than the prefix simply fails the
      // comparison.
      EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
    }
  }
}

TEST(State, MissingFileLoadsEmptyAndCreatesNothing) {
  TempDir tmp;
  // The directory is missing as well as the file. Load opens it without a creation mode, gets
  // ENOENT and returns a new state, so "sub" must still be absent afterwards.
  auto r = State::Load(tmp.Join("sub/state.json"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->SerialByName.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("sub")));
}

TEST(State, UnreadableFileIsAReadError) {
  TempDir tmp;
  const std::string path = tmp.Join("state.json");
  // A directory in the file's place exists, so it must not pass for a missing file and load as an
  // empty state.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  auto r = State::Load(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read state file " + path + ": read " + path + ": Is a directory");
}

// Run as nobody: ROOT/locked belongs to root, ROOT/mine to nobody; both hold
// a previous state.json, and ROOT/mine/dir.json is a directory.
TEST(State, SaveFailureKeepsPreviousFile) {
  // Giving files to another user and then acting as that user both require root.
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as nobody";
  // The cases fail at successive steps of a save: creating the directory, creating the temporary
  // file, and renaming it onto the target.
  const struct {
    const char* path;
    const char* want;  // ROOT is the test directory, N the random suffix
  } cases[] = {
      {"locked/sub/state.json",
       "mkdir state dir ROOT/locked/sub: mkdir ROOT/locked/sub: "
       "Permission denied"},
      {"locked/state.json",
       "create temp state: open ROOT/locked/.tmp-state-N: Permission denied"},
      {"mine/dir.json",
       "rename temp state -> ROOT/mine/dir.json: rename "
       "ROOT/mine/.tmp-state-N ROOT/mine/dir.json: Is a directory"},
  };
  // The old serial is "01" and the failing save carries "02", so a file that was replaced after
  // all would show.
  const std::string previous = stateOf({{"web", "01"}}).Encode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir tmp;
    // Lets nobody walk through the test directory; otherwise the saves could fail there instead of
    // at the step under test.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    WriteFile(tmp.Join("locked/state.json"), previous);
    WriteFile(tmp.Join("mine/state.json"), previous);
    // Makes dir.json a directory, onto which a regular file cannot be renamed.
    WriteFile(tmp.Join("mine/dir.json/inner"), "x");
    // "locked" is left out on purpose: it stays with root, which is what denies nobody the right
    // to create entries in it.
    for (const char* p : {"mine", "mine/state.json", "mine/dir.json"}) {
      ASSERT_EQ(chown(tmp.Join(p).c_str(), kNobodyUID, kNobodyGID), 0);
    }
    const std::string path = tmp.Join(c.path);
    const std::string got = RunAsNobody([&] {
      fsatomic::DirSyncs none;
      auto saved = stateOf({{"web", "02"}}).Save(path, none);
      // An unexpected success becomes the text "no error", which matches no case and so fails the
      // comparison below.
      return saved ? std::string("no error") : saved.error().message();
    });
    // Replaces the test directory and the random suffix with ROOT and N, so that the message can
    // be compared with fixed text.
    EXPECT_EQ(ScrubPaths(got, tmp.path(), ".tmp-state-"), c.want);
    // Both directories are checked in each case, so a stray file is noticed even in the one the
    // save was not aimed at.
    for (const char* dir : {"locked", "mine"}) {
      EXPECT_EQ(ReadFile(tmp.Join(dir) + "/state.json"), previous);
      EXPECT_TRUE(ListWithPrefix(tmp.Join(dir), ".tmp-").empty());
    }
  }
}

}  // namespace
}  // namespace corvane::state
