// Manners toward the certificate service, on with server.backoff_max > 0.
// Off, the agent asks the service for every entry of every cycle, as it
// always did.
//
// On:
//  - an answer 429 or 503 with Retry-After makes the agent leave the
//    service alone until then (at most backoff_max): later requests of the
//    cycle fail at once with "service asks to retry after TIME", and the
//    next cycle waits for that time;
//  - after k consecutive cycles in which every request to the service
//    failed (no answer, or a status outside 2xx), the wait before the next
//    cycle is a random time between poll_interval and
//    min(backoff_max, poll_interval * 2^k); the first cycle with a request
//    that succeeds ends it. A cycle that sent no request leaves the count
//    as it is.
//  - a reload (SIGHUP) contacts the service even while a Retry-After holds.
// The cycle asks Admit before each request and tells Heard after it; the
// loop takes NotBefore into its wait. Time and randomness are passed in, so
// the schedule can be checked without a clock. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace corvane::agent {

class Manners {
 public:
  using Clock = std::chrono::steady_clock;
  // A uniform draw from [0, n).
  using Draw = std::function<uint64_t(uint64_t)>;

  explicit Manners(Draw draw = nullptr);

  // The settings: backoff_max (0: off) and the poll interval the waits
  // stretch. Turning it off forgets the count and any pause.
  void Configure(std::chrono::nanoseconds backoff_max,
                 std::chrono::nanoseconds poll_interval);
  bool On() const { return max_.count() > 0; }

  // Before a request at `now`: an error while the service asked to be left
  // alone, "service asks to retry after TIME" (RFC 3339, local time).
  Status Admit(Clock::time_point now) const;
  // After a request at `now`: `err` is its failure (null on success) and
  // `retry_after` the seconds a 429 or 503 answer asked to wait.
  void Heard(const Error* err, std::optional<int64_t> retry_after,
             Clock::time_point now);
  // An operator's reload: this cycle contacts the service whatever it
  // asked.
  void ForgetPause() { pause_until_.reset(); }
  // After a cycle that ended at `now`: counts it and draws the next wait.
  void CycleDone(Clock::time_point now);

  // When the next cycle may start, while backing off.
  std::optional<Clock::time_point> NotBefore() const { return not_before_; }
  // The wait chosen after the last cycle while backing off, in seconds; 0
  // when not.
  double BackoffSeconds() const;
  // Consecutive cycles in which every request failed.
  int FailedCycles() const { return failed_cycles_; }

 private:
  // The random wait after `failed_cycles_` failed cycles.
  std::chrono::nanoseconds stretch() const;

  Draw draw_;
  std::chrono::nanoseconds max_{0};
  std::chrono::nanoseconds poll_{0};
  int failed_cycles_ = 0;
  // This cycle's requests so far.
  int succeeded_ = 0;
  int failed_ = 0;
  std::optional<Clock::time_point> pause_until_;
  std::string pause_text_;  // pause_until_ as wall-clock text
  std::optional<Clock::time_point> not_before_;
  std::chrono::nanoseconds wait_{0};
};

}  // namespace corvane::agent
