#include "internal/run/mode.hpp"

#include "internal/run/process.hpp"

namespace corvane::run {

int RunMode(agent::Agent& agent, const Context& ctx, bool once,
            agent::CycleTrigger& on_demand, const std::string& config_path,
            const logging::Logger& logger, agent::CycleUrgency urgency) {
  if (once) {
    if (Status polled = agent.PollOnce(ctx, urgency); !polled) {
      logger.Error("poll failed", {{"err", polled.error()}});
      ExitSkippingShutdown(kExitFailure);
    }
    return kExitOK;
  }
  // Run ends only through the cancellation, which is compared by identity:
  // anything else, even an error wrapping it, is unexpected.
  if (Status ran = agent.Run(ctx, &on_demand, config_path);
      !ran && !ran.error().Is(Error::Canceled())) {
    logger.Error("agent stopped with error", {{"err", ran.error()}});
    ExitSkippingShutdown(kExitFailure);
  }
  logger.Info("agent stopped");
  return kExitOK;
}

}  // namespace corvane::run
