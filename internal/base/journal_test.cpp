#include "internal/base/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane {
namespace {

// The stream a unit's output would be: JOURNAL_STREAM names it exactly,
// and anything else, or a value that is not "DEVICE:INODE", is not it.
TEST(IsJournalStream, OnlyTheDescriptorTheVariableNames) {
  int stream[2], other[2];
  ASSERT_EQ(pipe2(stream, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
  struct stat st {};
  ASSERT_EQ(fstat(stream[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  const struct {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {std::nullopt, false},
      {dev + ":" + ino, true},
      {dev + ":" + ino + "0", false},
      {"0:" + ino, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + ":1", false},
      {" " + dev + ":" + ino, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      setenv("JOURNAL_STREAM", c.value->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(IsJournalStream(stream[1]), c.want);
    EXPECT_FALSE(IsJournalStream(other[1]));
  }
  unsetenv("JOURNAL_STREAM");
  for (int fd : {stream[0], stream[1], other[0], other[1]}) close(fd);
}

TEST(WithPriority, EveryLineCarriesIt) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"one\n", "<3>one\n"},
      {"failed: a\nb\n", "<3>failed: a\n<3>b\n"},
      {"no newline", "<3>no newline"},
      {"\n\n", "<3>\n<3>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithPriority(c.in, Priority::kErr), c.want);
  }
  EXPECT_EQ(WithPriority("x\n", Priority::kDebug), "<7>x\n");
}

}  // namespace
}  // namespace corvane
