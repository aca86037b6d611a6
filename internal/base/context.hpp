// The cancellation context: a token created once at start-up and passed to
// every blocking operation (HTTP transfers, child processes, the wait between
// poll cycles). It can be cancelled once, from any thread; after that,
// operations that watch it end promptly with Error::Canceled().
//
// fd() is an eventfd that becomes readable (and stays readable) when the
// context is cancelled, so that poll(2)-based loops can watch it beside their
// own descriptors. Nobody ever reads from it.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>

#include "internal/base/error.hpp"
#include "internal/base/fileio.hpp"

namespace corvane {

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context. Idempotent, thread-safe and async-signal-safe.
  void Cancel();
  bool Canceled() const { return canceled_.load(std::memory_order_acquire); }
  // Error::Canceled() once cancelled.
  Status Err() const;
  int fd() const { return fd_.get(); }

  // Blocks until `deadline` or the cancellation, whichever comes first.
  // Returns true when the context was cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> canceled_{false};
};

// One wait of a loop that watches eventfds (the context's, a trigger's)
// beside the clock: blocks until one of `fds` is readable (a negative entry
// is skipped), a signal interrupts, or `deadline` passes. Returns false at
// once, without blocking, when `deadline` has passed already; otherwise
// true, whatever ended the wait, so the caller looks at its own flags again
// before the next wait (readiness alone says nothing about which flag).
bool WaitReadableUntil(std::initializer_list<int> fds,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace corvane
