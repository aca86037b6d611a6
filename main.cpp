// corvane: keeps the TLS certificate and key files of a host in step with a
// central certificate service.
//
// main() is the start-up sequence, one function per step, in order, each a
// call into the module that owns it: cli (the options), config, sentryx (error
// reporting), logging, run (the process lifecycle: hardening, signals,
// shutdown steps, fault guard, run mode, exit statuses, the state file's
// path) and agent (the Agent and its cycle). Until the logger exists (step 5)
// failures are plain lines on standard error and end the process at once;
// nothing has been opened that needs cleaning up, and nothing may be written
// to standard output, which belongs to the log.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/agent/notify.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/version.hpp"
#include "internal/cli/options.hpp"
#include "internal/config/config.hpp"
#include "internal/crash/crash.hpp"
#include "internal/inspect/check.hpp"
#include "internal/inspect/plan.hpp"
#include "internal/inspect/status.hpp"
#include "internal/logging/logging.hpp"
#include "internal/run/lifecycle.hpp"
#include "internal/run/mode.hpp"
#include "internal/run/process.hpp"
#include "internal/run/state_lock.hpp"
#include "internal/run/state_path.hpp"
#include "internal/sentryx/sentryx.hpp"
#include "internal/stacktrace/stacktrace.hpp"

namespace corvane {
namespace {

// Steps 1 and 2: the options, which must name a configuration file. Help
// and version requests and option errors end the process here.
cli::Options parseCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "corvane";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cli::ParseResult parsed = cli::ParseOptions(args);
  switch (parsed.kind) {
    case cli::ParseResult::Kind::kHelp:
      run::ExitWith(cli::Usage(program), run::kExitOK);
    case cli::ParseResult::Kind::kError:
      run::ExitWith(parsed.error + "\n" + cli::Usage(program), run::kExitUsage);
    case cli::ParseResult::Kind::kRun:
      break;
  }
  if (parsed.options.version) {
    run::ExitPrinting(
        cli::VersionText(Version(), stacktrace::ExecutableBuildId()));
  }
  if (parsed.options.config.empty()) {
    run::ExitWith("error: --config is required\n", run::kExitUsage);
  }
  return parsed.options;
}

// Step 3. A combined validation error prints one problem per line. Keys the
// file holds that no setting has are only collected here: there is no log
// to warn in yet.
config::Config loadConfig(const std::string& path,
                          std::vector<std::string>& unknown_keys) {
  Result<config::Config> cfg = config::Load(path, &unknown_keys);
  if (!cfg) {
    run::ExitWith("failed to load config: " + cfg.error().message() + "\n",
                  run::kExitFailure);
  }
  return std::move(*cfg);
}

// -check reads the configuration itself, to tell every problem of it
// rather than the first, and contacts nothing unless asked to: no error
// reporter, no log, no lock, no agent.
[[noreturn]] void answerCheck(const cli::Options& opts) {
  const Context ctx;
  const auto findings = inspect::CheckConfiguration(
      ctx, opts.config,
      opts.check == cli::Check::kOnline ? inspect::Reach::kOnline
                                        : inspect::Reach::kOffline);
  std::string out;
  for (const inspect::Finding& f : findings) {
    out += inspect::FormatFinding(f, opts.json);
  }
  out += inspect::FormatSummary(findings, opts.json);
  run::ExitPrinting(out, inspect::CheckStatus(findings));
}

// An -entry must name an entry of the configuration: a typo would
// otherwise answer for nothing and look like success.
void insistOnKnownEntries(const cli::Options& opts, const config::Config& cfg) {
  for (const std::string& name : opts.entries) {
    bool known = false;
    for (const config::SSLConfig& e : cfg.SSL) known = known || e.Name == name;
    if (!known) {
      run::ExitWith("unknown entry " + Quote(name) + "\n", run::kExitUsage);
    }
  }
}

// -status reads the state directory and the deployed files as they are,
// beside a running agent: no lock, nothing written, no log.
[[noreturn]] void answerStatus(const cli::Options& opts,
                               const config::Config& cfg) {
  insistOnKnownEntries(opts, cfg);
  const auto now = static_cast<int64_t>(std::time(nullptr));
  const inspect::StatusReport report = inspect::ReadStatus(
      cfg, run::StateFilePath(cfg.Sentry.Environment), opts.entries, now);
  if (!report.fatal.empty()) {
    run::ExitWith("cannot read state: " + report.fatal + "\n",
                  inspect::StatusExit(report));
  }
  run::ExitPrinting(inspect::FormatStatus(report, now, opts.json),
                    inspect::StatusExit(report));
}

// -plan runs the cycle's decisions with effects that only record: it asks
// the service, and changes, keeps and reports nothing. No lock either: it
// may run beside the agent, and then tells what the agent's next cycle
// would do, as far as the service still answers the same.
[[noreturn]] void answerPlan(const cli::Options& opts,
                             const config::Config& cfg) {
  insistOnKnownEntries(opts, cfg);
  const Context ctx;
  auto plan = inspect::MakePlan(
      ctx, cfg, run::StateFilePath(cfg.Sentry.Environment), opts.entries);
  if (!plan) {
    run::ExitWith("cannot plan: " + plan.error().message() + "\n",
                  run::kExitFailure);
  }
  run::ExitPrinting(inspect::FormatPlan(*plan, opts.json),
                    inspect::PlanExit(*plan));
}

// -once -entry NAME: the cycle of the named entries only (every entry of a
// name). The others, their records and memories are left as they are; the
// metrics file is not written, since figures of some entries would read as
// the whole host's.
config::Config restrictTo(config::Config cfg, const cli::Options& opts) {
  if (opts.entries.empty()) return cfg;
  insistOnKnownEntries(opts, cfg);
  std::erase_if(cfg.SSL, [&](const config::SSLConfig& e) {
    return std::find(opts.entries.begin(), opts.entries.end(), e.Name) ==
           opts.entries.end();
  });
  cfg.MetricsFile.clear();
  cfg.applyDefaults();  // counts and links the namesakes again
  return cfg;
}

// Step 4: error reporting. It needs the configuration and must be running
// before the logger so that nothing logged goes unreported. Its cleanup
// (flush up to 5 seconds, then close) is shutdown step 1.
void initErrorReporting(const config::Config& cfg, run::ShutdownSteps& steps) {
  Result<std::function<void()>> cleanup = sentryx::Init(cfg.Sentry);
  if (!cleanup) {
    run::ExitWith("failed to init sentry: " + cleanup.error().message() + "\n",
                  run::kExitFailure);
  }
  steps.Arm(std::move(*cleanup));
}

// Step 5: the process-wide logger; from here on standard output is the log,
// and the first thing it tells is what step 3 ignored.
logging::Logger installLogger(const std::vector<std::string>& unknown_keys) {
  logging::Logger logger = logging::New();
  logging::SetDefault(logger);
  agent::WarnUnknownKeys(logger, unknown_keys);
  return logger;
}

// Step 6 is run::StateFilePath, from the environment after defaults.

// Between the signals and the agent: the state directory's lock, held
// until the process ends, before the agent reads anything there. A second
// long-running agent gives up at once; a one-shot run waits for the holder
// up to server.timeout (a signal ends the wait). A lock that cannot even
// be tried (a read-only directory, say) does not stop the agent: saving
// the state would fail there too, and that is reported by every cycle.
UniqueFd lockStateDir(const config::Config& cfg, const logging::Logger& logger,
                      const std::string& state_path, bool once,
                      const Context& ctx, run::ShutdownSteps& steps) {
  const std::string path = run::LockPathFor(state_path);
  const std::chrono::nanoseconds wait(once ? cfg.Server.Timeout.ns : 0);
  auto lock = run::LockStateDir(path, wait, ctx);
  if (lock) return std::move(*lock);
  if (run::LockInUse(lock.error())) {
    logger.Error("state directory in use", {{"path", path}});
    run::Abandon(steps, "start-up abandoned (see the log)\n");
  }
  logger.Warn("state directory not locked",
              {{"path", path}, {"err", lock.error()}});
  return UniqueFd();
}

// Steps 7 to 10, the run phase: signals, the agent, the fault guard, one
// cycle or the poll loop, and the shutdown steps in reverse order of
// arming. Returns the exit status. A fatal signal anywhere in it leaves a
// crash report next to the state file, sent once the next start has its
// agent.
int runPhase(const config::Config& cfg, const std::string& config_path,
             const logging::Logger& logger, const std::string& state_path,
             bool once, agent::CycleUrgency urgency,
             run::ShutdownSteps& steps) {
  crash::InstallCrashHandler(logger, state_path);
  Context ctx;  // outlives the signal thread, which cancels it
  // SIGHUP asks the continuous loop for a cycle; a one-shot run has no
  // further cycle to give, so there it is absorbed.
  agent::CycleTrigger on_demand;
  auto signals =
      run::SignalSubscription::Start(ctx, once ? nullptr : &on_demand);
  if (!signals) {
    run::Abandon(steps, "failed to subscribe to signals: " +
                            signals.error().message() + "\n");
  }
  steps.Arm([&signals] { (*signals)->Release(); });
  // Once told to stop, a log line no longer waits for a stalled reader, and
  // an error report no longer waits for a silent server.
  logging::SetCancelFd(ctx.fd());
  sentryx::GiveUpSendsWhen(&ctx);
  const UniqueFd lock = lockStateDir(cfg, logger, state_path, once, ctx, steps);

  std::unique_ptr<agent::Agent> agent =
      agent::Agent::New(cfg, logger, state_path);
  if (!agent) run::Abandon(steps, "start-up abandoned (see the log)\n");
  // Start-up is done: a unit of Type=notify counts as started from here.
  agent::notify::Ready();
  // The previous run's report is read inside the fault guard: whatever a
  // hostile file there provokes, start-up is not left without it.
  const int status = run::RunGuarded(
      logger,
      [&] {
        crash::ReportPreviousCrash(logger, state_path);
        return run::RunMode(*agent, ctx, once, on_demand, config_path, logger,
                            urgency);
      },
      [&steps] { steps.RunAll(); });
  agent::notify::Stopping();
  steps.RunAll();
  // The context ends with this function.
  sentryx::GiveUpSendsWhen(nullptr);
  logging::SetCancelFd(-1);
  return status;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  run::HardenProcess();
  const cli::Options opts = parseCommandLine(argc, argv);
  if (opts.check != cli::Check::kOff) answerCheck(opts);
  std::vector<std::string> unknown_keys;
  const config::Config loaded = loadConfig(opts.config, unknown_keys);
  if (opts.status) answerStatus(opts, loaded);
  if (opts.plan) answerPlan(opts, loaded);
  const config::Config cfg = restrictTo(loaded, opts);
  run::ShutdownSteps steps;
  initErrorReporting(cfg, steps);
  const logging::Logger logger = installLogger(unknown_keys);
  const std::string state_path = run::StateFilePath(cfg.Sentry.Environment);
  return runPhase(
      cfg, opts.config, logger, state_path, opts.once,
      opts.force ? agent::CycleUrgency::kForce : agent::CycleUrgency::kNone,
      steps);
}
