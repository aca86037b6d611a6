// The child-process helper that the end-to-end tests stand on.
#include "internal/testsupport/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::testsupport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The script travels as one argument after -c, so its quotes, redirections and traps are read by
// the shell alone.
ProcessOptions shell(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(RunProcess, SeparateStreamsEnvironmentAndDirectory) {
  TempDir dir;
  // The 300000 bytes exceed a pipe's usual 64 KiB, so head blocks until stderr is drained while
  // the child still runs.
  ProcessOptions opts = shell(
      "echo \"$CORVANE_X ${HOME-unset}\"; pwd; echo oops >&2;"
      "head -c 300000 /dev/zero >&2; exit 3");
  opts.env = {{"CORVANE_X", "x y"}};
  // ${HOME-unset} falls back only for an absent variable; one merely set to empty would print
  // nothing.
  opts.unset_env = {"HOME"};
  opts.cwd = dir.path();
  const ProcessResult r = RunProcess(opts);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, "x y unset\n" + dir.path() + "\n");
  EXPECT_EQ(r.err.substr(0, 5), "oops\n");
  EXPECT_EQ(r.err.size(), 5u + 300000u);
}

TEST(Child, AwaitsOutputThenTakesASignal) {
  Child c;
  // The shell runs its trap between commands, hence the short naps.
  ASSERT_TRUE(
      c.Start(shell("trap 'echo got TERM; exit 7' TERM; echo ready;"
                    "while :; do sleep 0.05; done")));
  // The trap is set before "ready" is echoed; a SIGTERM sent earlier could kill the shell by
  // default action instead of giving exit code 7.
  ASSERT_TRUE(c.WaitForOutput("ready\n")) << c.err();
  c.Signal(SIGTERM);
  const ProcessResult r = c.Wait();
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "ready\ngot TERM\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Child, WaitForOutputGivesUpWhenTheChildEnds) {
  Child c;
  ASSERT_TRUE(c.Start(shell("echo no; echo nothing >&2")));
  EXPECT_FALSE(c.WaitForOutput("yes"));
  // Stderr stays searchable after the wait on stdout has failed because the child ended.
  EXPECT_TRUE(c.WaitForStderr("nothing"));
  EXPECT_EQ(c.Wait().exit_code, 0);
}

TEST(RunProcess, TimeoutKillsTheGroupAndFails) {
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r;
  testing::TestPartResultArray failures;
  {
    // The timeout is reported as a test failure, caught here if raised on this thread. The scope
    // must close before the assertions below, or their own failures would land in the array too.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &failures);
    // The grandchild holds the output pipe too: only a group kill ends it.
    r = RunProcess(shell("sleep 60 & sleep 60"), 200ms);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              HasSubstr("still running"));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  {
    Child c;  // the destructor ends a child still running, without failing
    ASSERT_TRUE(c.Start(shell("sleep 60")));
  }
  // Waiting out either 60 s sleep, in RunProcess or in the destructor, would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(4s));
}

}  // namespace
}  // namespace corvane::testsupport
