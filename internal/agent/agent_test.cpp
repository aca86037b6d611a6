#include "internal/agent/agent.hpp"

#include <gtest/gtest.h>

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, HoldsOneTickAndKeepsTheRhythm) {
  const Ticker::Clock::time_point t0{1000s};
  Ticker t(t0, 100ms);
  EXPECT_EQ(t.Due(), t0 + 100ms);  // the first tick comes one period after start
  EXPECT_FALSE(t.Take(t0 + 99ms));
  EXPECT_TRUE(t.Take(t0 + 100ms));
  EXPECT_EQ(t.Due(), t0 + 200ms);
  // A cycle from 100 ms to 350 ms: the tick of 200 ms is held, that of 300 ms
  // dropped; the next cycle starts at once, then the rhythm resumes.
  EXPECT_LE(t.Due(), t0 + 350ms);
  EXPECT_TRUE(t.Take(t0 + 350ms));
  EXPECT_EQ(t.Due(), t0 + 400ms);
  EXPECT_FALSE(t.Take(t0 + 360ms));
  EXPECT_TRUE(t.Take(t0 + 400ms));
  EXPECT_FALSE(t.Take(t0 + 400ms));
}

}  // namespace
}  // namespace corvane::agent
