#include "internal/agent/ticker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, HoldsOneTickAndKeepsTheRhythm) {
  const Ticker::Clock::time_point t0{1000s};
  Ticker t(t0, 100ms);
  EXPECT_EQ(t.Due(),
            t0 + 100ms);  // the first tick comes one period after start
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

// The jitter moves every tick from the one before; a wait never goes below
// zero, and the rhythm after a long cycle is kept as without jitter.
TEST(Ticker, JitterMovesEachTickAndNeverGoesBack) {
  const Ticker::Clock::time_point t0{1000s};
  std::vector<std::chrono::nanoseconds> draws = {30ms, -250ms, 0ms, 10ms};
  size_t next = 0;
  Ticker t(t0, 100ms, [&] { return draws.at(next++); });
  EXPECT_EQ(t.Due(), t0 + 130ms);
  EXPECT_TRUE(t.Take(t0 + 130ms));
  // -250 ms against a 100 ms period: a wait of zero, due at once.
  EXPECT_EQ(t.Due(), t0 + 130ms);
  EXPECT_TRUE(t.Take(t0 + 131ms));
  EXPECT_EQ(t.Due(), t0 + 230ms);
  // A cycle until 500 ms: one tick held, the missed ones dropped, and the
  // next one period plus its jitter after the last one that fell due.
  EXPECT_TRUE(t.Take(t0 + 500ms));
  EXPECT_EQ(t.Due(), t0 + 540ms);
  EXPECT_FALSE(t.Take(t0 + 539ms));
  EXPECT_EQ(next, draws.size());
}

}  // namespace
}  // namespace corvane::agent
