#include "internal/run/state_path.hpp"

#include <gtest/gtest.h>

namespace corvane::run {
namespace {

TEST(StateFilePath, OnlyExactDevelopmentIsRelative) {
  struct Case {
    std::optional<std::string> environment;
    const char* want;
  } cases[] = {
      {"development", "temp/state.json"},
      {"production", "/var/lib/corvane/state.json"},
      {"Development", "/var/lib/corvane/state.json"},
      {" development", "/var/lib/corvane/state.json"},
      {"development\n", "/var/lib/corvane/state.json"},
      {"", "/var/lib/corvane/state.json"},
      {std::nullopt, "/var/lib/corvane/state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.value_or("<absent>"));
    EXPECT_EQ(StateFilePath(c.environment), c.want);
  }
}

}  // namespace
}  // namespace corvane::run
