// The poll ticker: when Run's next cycle falls due. Ticks fall due at
// start + k * period. At most one tick is held while nobody waits; ticks that
// fall due while one is held are dropped, so a long cycle is followed by
// exactly one immediate cycle and then the regular rhythm resumes. Time is
// passed in, so the schedule can be checked without a clock.
//
// A `jitter` source, when given, moves every tick by what it returns from
// the one before (never earlier than that one): the schedule then wanders
// from its start, so hosts started together drift apart.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::agent {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  using Jitter = std::function<std::chrono::nanoseconds()>;
  Ticker(Clock::time_point start, std::chrono::nanoseconds period,
         Jitter jitter = nullptr);

  // When the next tick can be taken: at once if one is held.
  Clock::time_point Due() const;
  // Takes the tick that is due at `now`, if any.
  bool Take(Clock::time_point now);

 private:
  // Moves ticks that fell due up to `now` into the (one-slot) hold.
  void advance(Clock::time_point now);

  // The next tick after `from`: one period on, moved by the jitter.
  Clock::time_point after(Clock::time_point from) const;

  Clock::time_point next_;
  std::chrono::nanoseconds period_;
  Jitter jitter_;
  bool held_ = false;
};

}  // namespace corvane::agent
