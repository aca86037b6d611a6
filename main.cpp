// corvane: keeps the TLS certificate and key files of a host in step with a
// central certificate service.
//
// main() is the start-up sequence, one function per step, in order. Until
// the logger exists (step 5) failures are plain lines on standard error and
// end the process at once; nothing has been opened that needs cleaning up,
// and nothing may be written to standard output, which belongs to the log.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/options.hpp"
#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"

namespace corvane {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;  // configuration or run failed
constexpr int kExitUsage = 2;    // bad command line

[[noreturn]] void exitWith(std::string_view text, int status) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(status);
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

// Step 4, error reporting, goes here: it needs the configuration and must
// be running before the logger so that nothing logged goes unreported.

// Step 5: the process-wide logger; from here on standard output is the log.
logging::Logger installLogger() {
  logging::Logger logger = logging::New();
  logging::SetDefault(logger);
  return logger;
}

// Step 6 is cli::StateFilePath, from the environment after defaults.

// Steps 7 to 10, the run phase: signals, the agent, the fault guard, one
// cycle or the poll loop, and the shutdown. Returns the exit status.
int run(const config::Config& /*cfg*/, const logging::Logger& /*logger*/,
        const std::string& /*state_path*/, bool /*once*/) {
  return kExitOK;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const cli::Options opts = parseCommandLine(argc, argv);
  const config::Config cfg = loadConfig(opts.config);
  const logging::Logger logger = installLogger();
  const std::string state_path = cli::StateFilePath(cfg.Sentry.Environment);
  return run(cfg, logger, state_path, opts.once);
}
