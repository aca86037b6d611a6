#include "internal/base/context.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace corvane {

Context::Context() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without the descriptor no wait could ever be interrupted; there is no
  // sensible way to run on.
  if (!fd_.valid()) std::abort();
}

Context::~Context() = default;

void Context::Cancel() {
  canceled_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // The counter can only overflow after 2^64-1 writes; a failed write
  // therefore cannot leave the descriptor unreadable.
  RetryEintr([&] { return write(fd_.get(), &one, sizeof one); });
}

Status Context::Err() const {
  if (Canceled()) return Fail(Error::Canceled());
  return {};
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  // The flag is set before the eventfd is written, so a wake by the eventfd
  // finds it set.
  for (;;) {
    if (Canceled()) return true;
    if (!WaitReadableUntil({fd_.get()}, deadline)) return false;
  }
}

bool WaitReadableUntil(std::initializer_list<int> fds,
                       std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = deadline - steady_clock::now();
  if (left <= nanoseconds::zero()) return false;
  const auto secs = duration_cast<seconds>(left);
  struct timespec ts;
  ts.tv_sec = secs.count();
  ts.tv_nsec = duration_cast<nanoseconds>(left - secs).count();
  // poll skips an entry whose descriptor is negative.
  std::vector<struct pollfd> p;
  p.reserve(fds.size());
  for (const int fd : fds) p.push_back({fd, POLLIN, 0});
  // Readiness, the timeout and EINTR all end the wait alike.
  ppoll(p.data(), p.size(), &ts, nullptr);
  return true;
}

}  // namespace corvane
