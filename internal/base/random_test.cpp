#include "internal/base/random.hpp"

#include <gtest/gtest.h>

#include <array>

namespace corvane {
namespace {

TEST(RandomBelow, StaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::array<int, 10> seen{};
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = RandomBelow(seen.size());
    ASSERT_LT(v, seen.size());
    ++seen[v];
  }
  // 200 expected per value; a stuck or biased source misses this widely.
  for (int count : seen) {
    EXPECT_GT(count, 100);
    EXPECT_LT(count, 300);
  }
  // The whole 64-bit range: the top bit is set about half of the time.
  int high = 0;
  for (int i = 0; i < 200; ++i) high += RandomBelow(~uint64_t{0}) >> 63;
  EXPECT_GT(high, 50);
  EXPECT_LT(high, 150);
}

}  // namespace
}  // namespace corvane
