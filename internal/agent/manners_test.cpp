#include "internal/agent/manners.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Clock = Manners::Clock;

const Error kRefused("GET u: status=503 body=\"\"", kind::kHTTPStatus);
const Error kDown("GET u: connection refused", kind::kHTTPTransport);

// Off, nothing is ever held back or stretched, whatever the service says.
TEST(Manners, OffChangesNothing) {
  Manners m;
  m.Configure(0s, 10s);
  const Clock::time_point t0{1000s};
  for (int i = 0; i < 5; ++i) {
    m.Heard(&kRefused, 3600, t0);
    m.CycleDone(t0);
  }
  EXPECT_TRUE(m.Admit(t0 + 1s));
  EXPECT_FALSE(m.NotBefore());
  EXPECT_EQ(m.BackoffSeconds(), 0);
}

// The k-th failed cycle in a row waits between poll_interval and
// min(backoff_max, poll_interval * 2^k); the draw decides where. A cycle
// with one answer ends it; a cycle that asked nothing leaves the count.
TEST(Manners, FailedCyclesStretchTheWaitUpToTheMaximum) {
  std::vector<uint64_t> spreads;  // what each draw was asked for
  bool top = true;                // draw the longest wait, else the shortest
  Manners m([&](uint64_t n) {
    spreads.push_back(n);
    return top ? n - 1 : 0;
  });
  m.Configure(100s, 10s);
  const Clock::time_point t0{1000s};
  const double want[] = {20, 40, 80, 100, 100};
  for (double w : want) {
    m.Heard(&kDown, std::nullopt, t0);
    m.Heard(&kRefused, std::nullopt, t0);
    m.CycleDone(t0);
    EXPECT_EQ(m.BackoffSeconds(), w);
    EXPECT_EQ(m.NotBefore(), t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(w)));
  }
  EXPECT_EQ(m.FailedCycles(), 5);
  top = false;
  m.CycleDone(t0);  // no request: still backing off
  EXPECT_EQ(m.FailedCycles(), 5);
  EXPECT_EQ(m.BackoffSeconds(), 10);
  m.Heard(&kDown, std::nullopt, t0);
  m.Heard(nullptr, std::nullopt, t0);
  m.CycleDone(t0);
  EXPECT_EQ(m.FailedCycles(), 0);
  EXPECT_EQ(m.BackoffSeconds(), 0);
  EXPECT_FALSE(m.NotBefore());
  // A failure that never reached the service does not count.
  m.Heard(&Error::Canceled(), std::nullopt, t0);
  m.CycleDone(t0);
  EXPECT_EQ(m.FailedCycles(), 0);
  EXPECT_EQ(spreads.front(), 10'000'000'001u);  // [0, 10 s] in ns
}

// Retry-After holds every request until then (never longer than
// backoff_max) and the next cycle waits for it; a reload lifts it.
TEST(Manners, RetryAfterHoldsRequestsUntilThen) {
  Manners m([](uint64_t) { return 0; });
  m.Configure(1h, 10s);
  const Clock::time_point t0{1000s};
  ASSERT_TRUE(m.Admit(t0));
  m.Heard(&kRefused, 30, t0);
  Status held = m.Admit(t0 + 1s);
  ASSERT_FALSE(held);
  EXPECT_TRUE(
      held.error().message().starts_with("service asks to retry after "))
      << held.error().message();
  m.CycleDone(t0 + 1s);
  EXPECT_EQ(m.NotBefore(), t0 + 30s);
  EXPECT_EQ(m.BackoffSeconds(), 29);
  EXPECT_FALSE(m.Admit(t0 + 29s));
  EXPECT_TRUE(m.Admit(t0 + 30s));

  m.Heard(&kRefused, 7 * 24 * 3600, t0 + 30s);  // a week: capped at 1 h
  EXPECT_FALSE(m.Admit(t0 + 30s + 59min));
  EXPECT_TRUE(m.Admit(t0 + 30s + 1h));
  m.ForgetPause();
  EXPECT_TRUE(m.Admit(t0 + 31s));
}

}  // namespace
}  // namespace corvane::agent
