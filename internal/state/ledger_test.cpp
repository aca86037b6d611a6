/*
 * Runs the ledger against real files: records are put, saved, loaded back and compared, then
 * damaged files are loaded and unusable ones renamed out of the way. The first three tests each
 * own a temporary directory, so none depends on what another left behind; the last compares path
 * strings and touches no file.
 */
#include "internal/state/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testsupport/permissions.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::state {
namespace {

using nlohmann::json;
using testsupport::ListWithPrefix;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(Ledger, SectionsSurviveASaveAndLoadAndOnlyChangesDirtyIt) {
  TempDir dir;
  // "sub" does not exist yet, so Save has to create the directory as well as the file.
  const std::string path = dir.Join("sub/ledger.json");
  Ledger l;
  l.Put("web", "expiry", json{{"warned", 1700000000}});
  l.Put("web", "unknown_to_us", json{{"kept", true}});
  l.Put("mail", "expiry", json{{"warned", 1}});
  ASSERT_TRUE(l.Dirty());
  fsatomic::DirSyncs syncs;
  ASSERT_TRUE(l.Save(path, syncs)) << "save";
  EXPECT_FALSE(l.Dirty());
  EXPECT_TRUE(ListWithPrefix(dir.Join("sub"), ".tmp-ledger-").empty());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so equality
  // also proves that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto back = Ledger::Load(path);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded text covers all entries and sections at once; sorted keys make equal
  // contents give equal bytes.
  EXPECT_EQ(back->Encode(), l.Encode());
  // "mail" was put after "web" yet comes first: the order is by name, not by insertion.
  EXPECT_EQ(back->Names(), (std::vector<std::string>{"mail", "web"}));
  ASSERT_NE(back->Get("web", "unknown_to_us"), nullptr);
  EXPECT_EQ(*back->Get("web", "unknown_to_us"), (json{{"kept", true}}));

  // Putting the same value again, or erasing what is absent, changes
  // nothing; null erases, and an entry without sections goes.
  back->Put("web", "expiry", json{{"warned", 1700000000}});
  // Both no-ops must run before the first real change: the dirty mark stays set until a save, so
  // afterwards they would prove nothing.
  back->Erase("web", "absent");
  EXPECT_FALSE(back->Dirty());
  back->Put("mail", "expiry", nullptr);
  EXPECT_TRUE(back->Dirty());
  EXPECT_EQ(back->Get("mail", "expiry"), nullptr);
  EXPECT_EQ(back->Names(), (std::vector<std::string>{"web"}));
}

TEST(Ledger, MissingIsEmptyAndBadFilesFailWithoutQuotingThem) {
  TempDir dir;
  auto missing = Ledger::Load(dir.Join("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Names().empty());

  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "not a JSON document"},
      {"{\"entries\": {\"web\": SECRET-KEY-LINE", "not a JSON document"},
      {"[1, 2]", "top level is array, want an object"},
      {"{\"entries\": 3}", "entries: not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.Join("ledger.json");
    WriteFile(path, c.text);
    auto l = Ledger::Load(path);
    ASSERT_FALSE(l);
    // The whole message is compared, so the test fails if SECRET-KEY-LINE from the second case
    // ever reaches the error text.
    EXPECT_EQ(l.error().message(), "decode ledger " + path + ": " + c.want);
  }
  // Records that are not objects are not ours to read, and are dropped.
  WriteFile(dir.Join("ledger.json"),
            "{\"version\": 9, \"entries\": {\"a\": 1, \"b\": {\"s\": 2}}}");
  // Version 9 does not stop the load: "a" holds a number and is dropped, while "b" holds an object
  // and stays.
  auto odd = Ledger::Load(dir.Join("ledger.json"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Names(), (std::vector<std::string>{"b"}));
}

TEST(Ledger, MoveAsideKeepsEveryCopyAndIgnoresAMissingFile) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  WriteFile(path, "one");
  auto first = MoveAside(path, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, dir.Join("state.json.corrupt-19700101T000000Z"));
  WriteFile(path, "two");
  // The same time forces a name collision; the second copy gets "-1" instead of overwriting the
  // first.
  auto second = MoveAside(path, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir.Join("state.json.corrupt-19700101T000000Z-1"));
  EXPECT_EQ(ReadFile(*first), "one");
  EXPECT_EQ(ReadFile(*second), "two");
  auto none = MoveAside(path, 0);
  ASSERT_TRUE(none);
  // With nothing left at the path the call succeeds, and the empty string says that no file was
  // moved.
  EXPECT_EQ(*none, "");
}

TEST(Ledger, PathIsBesideTheStateFile) {
  EXPECT_EQ(Ledger::PathFor("/var/lib/corvane/state.json"),
            "/var/lib/corvane/ledger.json");
  EXPECT_EQ(Ledger::PathFor("temp/state.json"), "temp/ledger.json");
  EXPECT_EQ(Ledger::PathFor("state.json"), "ledger.json");
}

}  // namespace
}  // namespace corvane::state
