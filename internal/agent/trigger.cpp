#include "internal/agent/trigger.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace corvane::agent {
namespace {

// Reads the counter back to zero; true when a request was pending.
bool consume(int fd) {
  uint64_t n = 0;
  const ssize_t r = RetryEintr([&] { return read(fd, &n, sizeof n); });
  return r == static_cast<ssize_t>(sizeof n) && n > 0;
}

}  // namespace

CycleTrigger::CycleTrigger() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Like the context's: without it no request could reach the wait.
  if (!fd_.valid()) std::abort();
}

void CycleTrigger::Fire() {
  const uint64_t one = 1;
  RetryEintr([&] { return write(fd_.get(), &one, sizeof one); });
}

Wake WaitForCycle(const Context& ctx,
                  std::chrono::steady_clock::time_point deadline,
                  CycleTrigger* trigger) {
  for (;;) {
    if (ctx.Canceled()) return Wake::kCanceled;
    if (trigger != nullptr && consume(trigger->fd())) return Wake::kDemand;
    if (!WaitReadableUntil({ctx.fd(), trigger ? trigger->fd() : -1},
                           deadline)) {
      return Wake::kDue;
    }
  }
}

}  // namespace corvane::agent
