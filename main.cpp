// corvane: keeps the TLS certificate and key files of a host in step with a
// central certificate service.
//
// main() is the start-up sequence, one function per step, in order. Until
// the logger exists (step 5) failures are plain lines on standard error and
// end the process at once; nothing has been opened that needs cleaning up,
// and nothing may be written to standard output, which belongs to the log.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/agent/lifecycle.hpp"
#include "internal/agent/notify.hpp"
#include "internal/base/context.hpp"
#include "internal/base/redact.hpp"
#include "internal/cli/options.hpp"
#include "internal/config/config.hpp"
#include "internal/crash/crash.hpp"
#include "internal/logging/logging.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;  // configuration or run failed
constexpr int kExitUsage = 2;    // bad command line
constexpr int kExitAbandoned = 2;  // start-up abandoned, or a fault

[[noreturn]] void exitWith(std::string_view text, int status) {
  WriteStderr(text);
  std::exit(status);
}

// Step 0, before anything else is opened. A descriptor 0, 1 or 2 that the
// caller left closed is opened on /dev/null: otherwise the first file the
// agent opens would take its number, and log lines or a child's output
// would be written into it. SIGPIPE is ignored so that a log reader that
// goes away costs log lines, not the cycle in progress (the files written,
// the services not yet told, the state not yet saved). The process is made
// non-dumpable: it holds private keys, so it leaves no core file and other
// processes of the same user cannot attach to it or read its memory.
void hardenProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {  // a lower number was free as well
      dup2(opened, fd);
      close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Steps 1 and 2: the options, which must name a configuration file. Help
// requests and option errors end the process here.
cli::Options parseCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "corvane";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cli::ParseResult parsed = cli::ParseOptions(args);
  switch (parsed.kind) {
    case cli::ParseResult::Kind::kHelp:
      exitWith(cli::Usage(program), kExitOK);
    case cli::ParseResult::Kind::kError:
      exitWith(parsed.error + "\n" + cli::Usage(program), kExitUsage);
    case cli::ParseResult::Kind::kRun:
      break;
  }
  if (parsed.options.config.empty()) {
    exitWith("error: --config is required\n", kExitUsage);
  }
  return parsed.options;
}

// Step 3. A combined validation error prints one problem per line.
config::Config loadConfig(const std::string& path) {
  Result<config::Config> cfg = config::Load(path);
  if (!cfg) {
    exitWith("failed to load config: " + cfg.error().message() + "\n",
             kExitFailure);
  }
  return std::move(*cfg);
}

// Step 4: error reporting. It needs the configuration and must be running
// before the logger so that nothing logged goes unreported. Its cleanup
// (flush up to 5 seconds, then close) is shutdown step 1.
void initErrorReporting(const config::Config& cfg, agent::ShutdownSteps& steps) {
  Result<std::function<void()>> cleanup = sentryx::Init(cfg.Sentry);
  if (!cleanup) {
    exitWith("failed to init sentry: " + cleanup.error().message() + "\n",
             kExitFailure);
  }
  steps.Arm(std::move(*cleanup));
}

// Step 5: the process-wide logger; from here on standard output is the log.
logging::Logger installLogger() {
  logging::Logger logger = logging::New();
  logging::SetDefault(logger);
  return logger;
}

// Step 6 is cli::StateFilePath, from the environment after defaults.

// The exits with status 1 after start-up skip the shutdown steps. The
// error reporter is still given its 5 seconds first: with the asynchronous
// transport the reports of the very failure that ends the run would
// otherwise be lost.
[[noreturn]] void exitSkippingShutdown(int status) {
  sentryx::Flush(std::chrono::seconds(5));
  std::fflush(nullptr);
  std::_Exit(status);
}

// Step 10: one cycle or the poll loop. Returns the status of an orderly end.
int runMode(agent::Agent& agent, const Context& ctx, bool once,
            agent::CycleTrigger& on_demand, const logging::Logger& logger) {
  if (once) {
    if (Status polled = agent.PollOnce(ctx); !polled) {
      logger.Error("poll failed", {{"err", polled.error()}});
      exitSkippingShutdown(kExitFailure);
    }
    return kExitOK;
  }
  // Run ends only through the cancellation, which is compared by identity:
  // anything else, even an error wrapping it, is unexpected.
  if (Status ran = agent.Run(ctx, &on_demand);
      !ran && !ran.error().Is(Error::Canceled())) {
    logger.Error("agent stopped with error", {{"err", ran.error()}});
    exitSkippingShutdown(kExitFailure);
  }
  logger.Info("agent stopped");
  return kExitOK;
}

// Steps 7 to 10, the run phase: signals, the agent, the fault guard, one
// cycle or the poll loop, and the shutdown steps in reverse order of
// arming. Returns the exit status. A fatal signal anywhere in it leaves a
// crash report next to the state file, sent once the next start has its
// agent.
int run(const config::Config& cfg, const logging::Logger& logger,
        const std::string& state_path, bool once, agent::ShutdownSteps& steps) {
  crash::InstallCrashHandler(logger, state_path);
  Context ctx;  // outlives the signal thread, which cancels it
  // SIGHUP asks the continuous loop for a cycle; a one-shot run has no
  // further cycle to give, so there it is absorbed.
  agent::CycleTrigger on_demand;
  auto signals =
      agent::SignalSubscription::Start(ctx, once ? nullptr : &on_demand);
  if (!signals) {
    steps.RunAll();
    exitWith("failed to subscribe to signals: " + signals.error().message() + "\n",
             kExitAbandoned);
  }
  steps.Arm([&signals] { (*signals)->Release(); });
  // Once told to stop, a log line no longer waits for a stalled reader.
  logging::SetCancelFd(ctx.fd());

  std::unique_ptr<agent::Agent> agent = agent::Agent::New(cfg, logger, state_path);
  if (!agent) {
    steps.RunAll();
    exitWith("start-up abandoned (see the log)\n", kExitAbandoned);
  }
  // Start-up is done: a unit of Type=notify counts as started from here.
  agent::notify::Ready();
  // The previous run's report is read inside the fault guard: whatever a
  // hostile file there provokes, start-up is not left without it.
  const int status = agent::RunGuarded(
      logger,
      [&] {
        crash::ReportPreviousCrash(logger, state_path);
        return runMode(*agent, ctx, once, on_demand, logger);
      },
      [&steps] { steps.RunAll(); });
  agent::notify::Stopping();
  steps.RunAll();
  logging::SetCancelFd(-1);  // the context ends with this function
  return status;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  hardenProcess();
  const cli::Options opts = parseCommandLine(argc, argv);
  const config::Config cfg = loadConfig(opts.config);
  agent::ShutdownSteps steps;
  initErrorReporting(cfg, steps);
  const logging::Logger logger = installLogger();
  const std::string state_path = cli::StateFilePath(cfg.Sentry.Environment);
  return run(cfg, logger, state_path, opts.once, steps);
}
