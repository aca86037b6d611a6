/*
 * Handles the end of the process: shutdown steps, stop signals and escaped exceptions.
 * SignalSubscription::Start blocks the signals, opens a signalfd and an eventfd and starts a
 * thread in deliver, which sleeps in poll on both. Release wakes it through the eventfd, joins it
 * and only then closes the descriptors and unblocks the signals.
 */
#include "internal/run/lifecycle.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "internal/base/redact.hpp"
#include "internal/run/process.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::run {
namespace {

constexpr int kSubscribed[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t subscribedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSubscribed) sigaddset(&set, sig);
  return set;
}

}  // namespace

void ShutdownSteps::RunAll() {
  while (!steps_.empty()) {
    // Taken off the list before it runs, so a step that throws or calls RunAll itself is not run
    // twice. A step armed meanwhile is still picked up.
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Start(
    Context& ctx, agent::CycleTrigger* on_demand) {
  const sigset_t set = subscribedSignals();
  sigset_t old_mask;
  // The block must come before the signalfd: an unblocked signal would take its default action
  // instead of waiting to be read. pthread_sigmask returns the error number and does not set
  // errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &old_mask); err != 0) {
    return Fail(Error::Wrap("block signals", Error::Errno(err)));
  }
  UniqueFd sigfd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // Saved at once, because the eventfd call may overwrite errno.
  const int sigfd_errno = errno;
  UniqueFd stopfd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int stopfd_errno = errno;
  if (!sigfd.valid() || !stopfd.valid()) {
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return Fail(!sigfd.valid()
                    ? Error::Wrap("signalfd", Error::Errno(sigfd_errno))
                    : Error::Wrap("eventfd", Error::Errno(stopfd_errno)));
  }
  std::unique_ptr<SignalSubscription> sub(new SignalSubscription(
      ctx, on_demand, std::move(sigfd), std::move(stopfd), old_mask));
  // Started after the block, so this thread inherits it too.
  sub->thread_ = std::thread([s = sub.get()] { s->deliver(); });
  return sub;
}

SignalSubscription::SignalSubscription(Context& ctx,
                                       agent::CycleTrigger* on_demand,
                                       UniqueFd sigfd, UniqueFd stopfd,
                                       sigset_t old_mask)
    : ctx_(ctx),
      on_demand_(on_demand),
      sigfd_(std::move(sigfd)),
      stopfd_(std::move(stopfd)),
      old_mask_(old_mask) {}

SignalSubscription::~SignalSubscription() { Release(); }

void SignalSubscription::deliver() {
  for (;;) {
    struct pollfd fds[2] = {{sigfd_.get(), POLLIN, 0},
                            {stopfd_.get(), POLLIN, 0}};
    if (RetryEintr([&] { return poll(fds, 2, -1); }) < 0) return;
    // Checked before the signalfd, so a signal that arrives together with the stop stays pending
    // until Release unblocks it.
    if (fds[1].revents != 0) return;
    // Read every queued signal: the first termination signal cancels, the
    // rest change nothing; a SIGHUP asks for a cycle.
    struct signalfd_siginfo info;
    // The descriptor is non-blocking, so the loop ends once nothing is queued. Equal signals merge
    // while pending: two quick SIGHUPs may fire only one cycle.
    while (RetryEintr([&] { return read(sigfd_.get(), &info, sizeof info); }) ==
           static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGHUP) {
        ctx_.Cancel();
      } else if (on_demand_ != nullptr) {
        on_demand_->Fire();
      }
    }
  }
}

void SignalSubscription::Release() {
  if (released_) return;
  released_ = true;
  const uint64_t one = 1;
  // Must come before the join, since deliver polls without a timeout and would otherwise never
  // return.
  RetryEintr([&] { return write(stopfd_.get(), &one, sizeof one); });
  thread_.join();
  sigfd_ = UniqueFd();
  stopfd_ = UniqueFd();
  // Only our signals: whatever else the caller had blocked stays so.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : kSubscribed) {
    if (!sigismember(&old_mask_, sig)) sigaddset(&unblock, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

int RunGuarded(const logging::Logger& log, const std::function<int()>& body,
               const std::function<void()>& release,
               std::chrono::milliseconds pause) {
  std::string value;
  try {
    return body();
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown exception";
  }
  // Logging and capture run before release(), while the remaining shutdown steps are still
  // outstanding.
  log.Error("panic", {{"value", value}});
  sentryx::CapturePanic(value);
  std::this_thread::sleep_for(pause);
  release();
  WriteStderr("panic: " + value + "\n", Priority::kErr);
  return kExitAbandoned;
}

}  // namespace corvane::run
