// The command line and the start-up failures of the built binary: what
// reaches standard error, the exit status, and that standard output stays
// empty until the logger exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;

constexpr char kUsage[] =
    "Usage of ./corvane:\n"
    "  -config string\n"
    "    \tPath to YAML config file (required)\n"
    "  -once\n"
    "    \tRun a single poll iteration and exit\n";

ProcessResult runCorvane(std::vector<std::string> args) {
  return RunProcess({.program = CORVANE_BINARY,
                     .args = std::move(args),
                     .argv0 = "./corvane"});
}

TEST(CommandLine, FailuresBeforeTheConfigurationIsRead) {
  const std::string usage = kUsage;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "error: --config is required\n"},
      {{"-config="}, 2, "error: --config is required\n"},
      // Parsing stops at "false" and at "--": the -config after is ignored.
      {{"-once", "false", "-config", "x"}, 2, "error: --config is required\n"},
      {{"-once", "--", "-config", "x"}, 2, "error: --config is required\n"},
      {{"-help"}, 0, usage},
      {{"-config", "/nonexistent/c.yaml", "--h"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x\n" + usage},
      {{"-once=maybe", "-config=x"},
       2,
       "invalid boolean value \"maybe\" for -once: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const ProcessResult r = runCorvane(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, MissingConfigFileIsOneLineNamingThePath) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("absent.yaml");
  const ProcessResult r = runCorvane({"--config", path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("failed to load config: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, ConfigOptionFormsAreEquivalent) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("corvane.yaml");
  testsupport::WriteFile(path, "poll_interval: 60\n");
  const std::vector<std::string> forms[] = {
      {"-config=" + path},
      {"--config", path},
      {"-config", path},
      {"-config", "/elsewhere.yaml", "--config=" + path, "-", "-config=x"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    const ProcessResult r = runCorvane(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "failed to load config: server.base_url is required\n"
              "ssl list must not be empty\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace corvane
