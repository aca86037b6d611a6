// Step 10 of start-up, the run mode: one poll cycle (-once) or the poll
// loop, and the exit status each ends with. Main thread only.
#pragma once

#include <string>

#include "internal/agent/agent.hpp"
#include "internal/agent/trigger.hpp"
#include "internal/base/context.hpp"
#include "internal/logging/logging.hpp"

namespace corvane::run {

// With `once`: one `agent.PollOnce` with `urgency` (CycleUrgency::kForce
// for -force). Without: `agent.Run` with `on_demand`
// until `ctx` is cancelled, then INFO "agent stopped"; a request on
// `on_demand` reads the configuration at `config_path` again before its
// cycle (Agent::Run). Returns kExitOK for
// such an orderly end; the caller runs the shutdown steps. Any other end
// writes ERROR "poll failed" (a one-shot cycle with an error) or "agent
// stopped with error" (the loop returned anything but the cancellation
// error itself, compared by identity) with `err`, and ends the process with
// kExitFailure through ExitSkippingShutdown: the shutdown steps do not run.
int RunMode(agent::Agent& agent, const Context& ctx, bool once,
            agent::CycleTrigger& on_demand, const std::string& config_path,
            const logging::Logger& logger,
            agent::CycleUrgency urgency = agent::CycleUrgency::kNone);

}  // namespace corvane::run
