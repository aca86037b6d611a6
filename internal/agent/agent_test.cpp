#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/trigger.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

TEST(WaitForCycle, CancellationThenDemandThenClock) {
  const auto past = std::chrono::steady_clock::now() - 1s;
  const auto far = std::chrono::steady_clock::now() + 60s;
  CycleTrigger trigger;
  EXPECT_EQ(WaitForCycle(Context(), past, &trigger), Wake::kDue);
  EXPECT_EQ(WaitForCycle(Context(), past, nullptr), Wake::kDue);
  // Requests made before the wait (as during a cycle) make one cycle.
  trigger.Fire();
  trigger.Fire();
  EXPECT_EQ(WaitForCycle(Context(), far, &trigger), Wake::kDemand);
  EXPECT_EQ(WaitForCycle(Context(), past, &trigger), Wake::kDue);
  // A request during the wait ends it.
  std::thread fire([&] {
    std::this_thread::sleep_for(20ms);
    trigger.Fire();
  });
  EXPECT_EQ(WaitForCycle(Context(), far, &trigger), Wake::kDemand);
  fire.join();
  // The cancellation wins over a pending request.
  Context canceled;
  canceled.Cancel();
  trigger.Fire();
  EXPECT_EQ(WaitForCycle(canceled, far, &trigger), Wake::kCanceled);
}

}  // namespace
}  // namespace corvane::agent
