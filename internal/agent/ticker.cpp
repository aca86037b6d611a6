#include "internal/agent/ticker.hpp"

#include <algorithm>
#include <utility>

namespace corvane::agent {

Ticker::Ticker(Clock::time_point start, std::chrono::nanoseconds period,
               Jitter jitter)
    : period_(std::max(period, std::chrono::nanoseconds(1))),
      jitter_(std::move(jitter)) {
  next_ = after(start);
}

Ticker::Clock::time_point Ticker::after(Clock::time_point from) const {
  const auto moved = jitter_ ? jitter_() : std::chrono::nanoseconds(0);
  // A wait is never below zero, whatever the jitter.
  return from + std::max(period_ + moved, std::chrono::nanoseconds(0));
}

Ticker::Clock::time_point Ticker::Due() const {
  return held_ ? Clock::time_point() : next_;
}

void Ticker::advance(Clock::time_point now) {
  if (now < next_) return;
  held_ = true;
  // Every tick due up to `now` beyond the held one is dropped.
  const auto missed = (now - next_) / period_;
  next_ = after(next_ + missed * period_);
}

bool Ticker::Take(Clock::time_point now) {
  advance(now);
  return std::exchange(held_, false);
}

}  // namespace corvane::agent
