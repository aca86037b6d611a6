// The command line and the start-up failures of the built binary: what
// reaches standard error, the exit status, and that standard output stays
// empty until the logger exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProcess;

// Compared byte for byte with standard error, so the tabs and the spaces before each flag count.
// The "./corvane" in its first line is the argv0 that runCorvane passes; the two have to change
// together.
constexpr char kUsage[] =
    "Usage of ./corvane:\n"
    "  -check\n"
    "    \tCheck the configuration and what it names, change nothing and "
    "exit (-check=online also asks the service)\n"
    "  -config string\n"
    "    \tPath to YAML config file (required)\n"
    "  -entry string\n"
    "    \tLimit -once, -plan and -status to the entry of this name "
    "(repeatable)\n"
    "  -force\n"
    "    \tWith -once, deploy as if no serial were recorded and act on the "
    "units\n"
    "  -json\n"
    "    \tWrite the answer of -check, -plan or -status as JSON lines\n"
    "  -once\n"
    "    \tRun a single poll iteration and exit\n"
    "  -plan\n"
    "    \tShow what one cycle would do, do none of it, and exit\n"
    "  -status\n"
    "    \tShow what is deployed and whether it is healthy, and exit\n"
    "  -version\n"
    "    \tPrint the version and build id and exit\n";

// Runs the built binary under a fixed argv0, so that the program name in the usage text does not
// depend on where the build put the binary.
ProcessResult runCorvane(std::vector<std::string> args) {
  return RunProcess({.program = CORVANE_BINARY,
                     .args = std::move(args),
                     .argv0 = "./corvane"});
}

TEST(CommandLine, FailuresBeforeTheConfigurationIsRead) {
  // A std::string, because the table joins it to literals with +, which two character arrays do
  // not support.
  const std::string usage = kUsage;
  struct Case {
    std::vector<std::string> args;
    int status;
    // The whole of standard error, not a part of it: a bare message for a missing --config, the
    // message followed by the usage for a parse error, the usage alone for help.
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
    // Brackets keep the argument boundaries visible in a failure: {"-config", "x"} traces as
    // "[-config] [x] ", and the case without arguments as an empty string.
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    const ProcessResult r = runCorvane(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// -version names the project version and the build id the binary's debug
// information goes by, on standard output, without reading a configuration.
TEST(CommandLine, VersionNamesTheBuild) {
  // The expected id comes from the ELF notes of the same binary, so a rebuild needs no change
  // here. Without a working readelf the assertion below stops the test and prints what it wrote.
  const ProcessResult elf =
      RunProcess({.program = "readelf", .args = {"-n", CORVANE_BINARY}});
  const size_t at = elf.out.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << elf.out << elf.err;
  // 10 is the length of "Build ID: ". With the label at offset 4 and the line's end at 54, the id
  // starts at 14 and is 54 - 4 - 10 = 40 characters long.
  const std::string id =
      elf.out.substr(at + 10, elf.out.find('\n', at) - at - 10);
  for (const char* form : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(form);
    // The path does not exist, so an attempt to load it would show up as an error and a non-zero
    // status.
    const ProcessResult r = runCorvane({form, "-config", "/nonexistent.yaml"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("corvane ") + CORVANE_VERSION + " (build id " +
                         id + ")\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, MissingConfigFileIsOneLineNamingThePath) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("absent.yaml");
  const ProcessResult r = runCorvane({"--config", path});
  EXPECT_EQ(r.exit_code, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("failed to load config: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  // The first newline must also be the last character, hence exactly one line. Empty output would
  // satisfy this comparison too (npos on both sides), but the prefix test above rules it out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.out, "");
}

// A configuration or state path that is no regular file fails start-up at
// once, naming what it is, instead of blocking on a FIFO or filling memory
// from a device.
TEST(CommandLine, ConfigOrStateThatIsNoRegularFileFailsStartUp) {
  testsupport::TempDir dir;
  // Opening a FIFO for reading blocks until a writer opens it, and none ever does here.
  ASSERT_EQ(mkfifo(dir.Join("fifo.yaml").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Join("temp").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.Join("temp/state.json").c_str(), 0600), 0);
  const std::string good = dir.Join("corvane.yaml");
  // Complete enough to pass validation, so that the third case gets past the configuration and on
  // to the state file.
  testsupport::WriteFile(
      good,
      "server: {base_url: \"http://127.0.0.1:9\"}\n"
      "sentry: {environment: development}\n"
      "ssl: [{name: web, path: {full: /nonexistent/web.pem}}]\n");
  const struct {
    std::string config;
    // Also selects the check below: with 1 the message is all of standard error, with 2 it is
    // searched for in the log on standard output.
    int status;
    std::string want;  // in standard error, or in the log for the state
  } cases[] = {
      {dir.Join("fifo.yaml"), 1,
       "failed to load config: read " + dir.Join("fifo.yaml") +
           ": not a regular file (FIFO)\n"},
      {"/dev/zero", 1,
       "failed to load config: read /dev/zero: not a regular file (character "
       "device)\n"},
      {good, 2,
       "read state file temp/state.json: read temp/state.json: not a regular "
       "file (FIFO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // The working directory makes the relative temp/state.json resolve to the FIFO made above. The
    // two variables are removed so that the host's environment cannot influence the run, and the
    // time limit bounds one that blocks.
    const ProcessResult r =
        RunProcess({.program = CORVANE_BINARY,
                    .args = {"-config", c.config, "-once"},
                    .unset_env = {"SENTRY_DSN", "SENTRY_ENVIRONMENT"},
                    .cwd = dir.path()},
                   std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.want);
    } else {
      EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    }
  }
}

TEST(CommandLine, ConfigOptionFormsAreEquivalent) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("corvane.yaml");
  // Valid YAML that lacks the required settings: the two validation errors expected below prove
  // that this very file was read, whereas a wrong path would give a read error.
  testsupport::WriteFile(path, "poll_interval: 60\n");
  // In the last form the second --config replaces /elsewhere.yaml, and the lone "-" ends parsing,
  // so -config=x has no effect.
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
