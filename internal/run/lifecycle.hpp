// The run module: the process lifecycle around the Agent. main composes the
// start-up sequence from it and from the agent module; this module owns
//   - lifecycle.hpp (here): the ordered shutdown steps, the subscription of
//     SIGINT, SIGTERM and SIGHUP, and the fault guard;
//   - process.hpp: the hardening before anything is opened, the exit
//     statuses and the ways the process ends early;
//   - mode.hpp: one cycle or the poll loop, and the status each ends with;
//   - state_path.hpp: where the state file (and so the crash report) lives.
// The Agent, its cycle and the wait between cycles stay in internal/agent.
// That includes the CycleTrigger a SIGHUP fires: the trigger is what the
// poll loop waits on beside its ticker and the watchdog, so it is the
// Agent's; this module only holds the signal side and fires it. The crash
// report glue (install the handler, report the previous crash) is called
// from main through its own header.
//
// All of it is used from the main thread; only the signal subscription has
// a thread of its own, whose sole effect is cancelling the context or
// firing the trigger.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/agent/trigger.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fileio.hpp"
#include "internal/logging/logging.hpp"

namespace corvane::run {

// Steps armed in order and run newest first, each at most once.
class ShutdownSteps {
 public:
  void Arm(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll();

 private:
  std::vector<std::function<void()>> steps_;
};

// Ties SIGINT and SIGTERM to a context, and SIGHUP to a cycle on demand.
// Start blocks the three signals in the calling thread, so that every
// thread it starts later inherits the block, and starts one delivery thread
// that takes them from a signalfd: the first SIGINT or SIGTERM cancels the
// context, later ones are absorbed; every SIGHUP fires `on_demand`, or is
// absorbed when that is null (a one-shot run). Release stops the thread
// and unblocks the signals in the calling thread, so that from then on they
// have their default effect (a signal still pending ends the process at
// once). Release must be called from the thread that called Start; the
// destructor releases if that has not happened.
class SignalSubscription {
 public:
  static Result<std::unique_ptr<SignalSubscription>> Start(
      Context& ctx, agent::CycleTrigger* on_demand = nullptr);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  void Release();

 private:
  SignalSubscription(Context& ctx, agent::CycleTrigger* on_demand,
                     UniqueFd sigfd, UniqueFd stopfd, sigset_t old_mask);
  void deliver();

  Context& ctx_;
  agent::CycleTrigger* on_demand_;
  UniqueFd sigfd_;
  UniqueFd stopfd_;
  sigset_t old_mask_;
  std::thread thread_;
  bool released_ = false;
};

// The fault guard around the run mode. Returns what `body` returns. When an
// exception escapes `body` (a fault no code path expects), the guard writes
// ERROR "panic" with `value` (the exception's what()), reports it with
// sentryx::CapturePanic, pauses `pause`, runs `release` (the remaining
// shutdown steps), writes "panic: VALUE" on standard error and returns
// kExitAbandoned (2).
int RunGuarded(
    const logging::Logger& log, const std::function<int()>& body,
    const std::function<void()>& release,
    std::chrono::milliseconds pause = std::chrono::milliseconds(250));

}  // namespace corvane::run
