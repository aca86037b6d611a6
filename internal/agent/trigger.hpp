// A cycle on demand: SIGHUP asks the running agent for a poll cycle now
// instead of at the next tick. The request is a flag on an eventfd, so that
// the signal thread can raise it and the main thread can wait for it beside
// the cancellation and the clock. Requests made while a cycle runs are kept
// until the next wait; several requests before that wait make one cycle.
// It lives with the Agent because it is part of the Agent's wait; the
// signal side that fires it is the run module's (run/lifecycle.hpp).
#pragma once

#include <chrono>

#include "internal/base/context.hpp"
#include "internal/base/fileio.hpp"

namespace corvane::agent {

class CycleTrigger {
 public:
  CycleTrigger();

  // Requests a cycle. Thread-safe and async-signal-safe.
  void Fire();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

enum class Wake { kCanceled, kDue, kDemand };

// Waits until `deadline`, the cancellation of `ctx` or a request on
// `trigger` (none when null), whichever comes first. The cancellation is
// looked at first, then the request, then the clock, so a stop never costs
// another cycle. kDemand consumes every request made so far.
Wake WaitForCycle(const Context& ctx,
                  std::chrono::steady_clock::time_point deadline,
                  CycleTrigger* trigger);

}  // namespace corvane::agent
