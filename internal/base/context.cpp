#include "internal/base/context.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace corvane {

Context::Context() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without the descriptor no wait could ever be interrupted; there is no
  // sensible way to run on.
  if (fd_ < 0) std::abort();
}

Context::~Context() { close(fd_); }

void Context::Cancel() {
  canceled_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // The counter can only overflow after 2^64-1 writes; a failed write
  // therefore cannot leave the descriptor unreadable.
  ssize_t n;
  do {
    n = write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

Status Context::Err() const {
  if (Canceled()) return Fail(Error::Canceled());
  return {};
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  using namespace std::chrono;
  for (;;) {
    if (Canceled()) return true;
    const auto left = deadline - steady_clock::now();
    if (left <= nanoseconds::zero()) return false;
    struct timespec ts;
    const auto secs = duration_cast<seconds>(left);
    ts.tv_sec = secs.count();
    ts.tv_nsec = duration_cast<nanoseconds>(left - secs).count();
    struct pollfd p = {fd_, POLLIN, 0};
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return true;
    // Timeouts and EINTR both loop back to re-check the clock.
  }
}

}  // namespace corvane
