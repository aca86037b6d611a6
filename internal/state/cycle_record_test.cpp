#include "internal/state/cycle_record.hpp"

#include <gtest/gtest.h>

#include "internal/testsupport/permissions.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::state {
namespace {

using testsupport::TempDir;

// What a cycle reports survives a save and a load; a failure of one entry
// of a name is not undone by a later namesake's success, and entries no
// cycle reported for long are forgotten.
TEST(CycleRecord, KeepsEachNamesLastSuccessAndError) {
  TempDir dir;
  const std::string path = CycleRecord::PathFor(dir.Join("state.json"));
  EXPECT_EQ(path, dir.Join("status.json"));
  CycleRecord rec;
  rec.CycleStarted(100);
  rec.Succeeded("a");
  rec.Succeeded("b");
  rec.Succeeded("gone");
  rec.CycleStarted(200);
  rec.Failed("a", "boom");
  rec.Succeeded("a");
  rec.Succeeded("b");
  rec.ForgetUnreportedSince(150);
  ASSERT_TRUE(rec.Save(path));
  EXPECT_TRUE(testsupport::ListWithPrefix(dir.path(), ".tmp").empty());

  auto loaded = CycleRecord::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->CycleAt(), 200);
  const auto* a = loaded->Entry("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)["ok_at"], 100);
  EXPECT_EQ((*a)["err"], "boom");
  EXPECT_EQ((*a)["err_at"], 200);
  EXPECT_EQ((*loaded->Entry("b"))["ok_at"], 200);
  EXPECT_EQ(loaded->Entry("gone"), nullptr);
}

TEST(CycleRecord, LoadOfAMissingOrDamagedFile) {
  TempDir dir;
  auto missing = CycleRecord::Load(dir.Join("status.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->CycleAt(), 0);
  testsupport::WriteFile(dir.Join("status.json"), "{\"entries\": [");
  auto damaged = CycleRecord::Load(dir.Join("status.json"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "decode status record " +
                                           dir.Join("status.json") +
                                           ": not a status record");
}

}  // namespace
}  // namespace corvane::state
