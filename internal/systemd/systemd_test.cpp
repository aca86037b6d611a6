/*
 * Checks the command runner against real sh children, and the systemctl wrappers against a
 * recording fake placed on PATH. Failed runs are compared by their full error text; since that
 * text carries the captured output, some scripts exit non-zero just to make their output visible.
 * The tests change state shared by the whole process, namely environment variables and the working
 * directory, and put it back afterwards, so they cannot run side by side in threads of one
 * process.
 */
#include "internal/systemd/systemd.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/testsupport/fake_systemctl.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::systemd {
namespace {

using testsupport::FakeSystemctl;
using testsupport::TempDir;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the string getenv returned. An unset variable
    // leaves old_ empty, unlike one set to an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Blocks SIGTERM in the calling thread, as the agent's main thread does.
class ScopedBlockTerm {
 public:
  ScopedBlockTerm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Puts back the whole saved mask instead of unblocking SIGTERM, so a caller that already had it
  // blocked keeps it so. The mask is per thread, so the object must be destroyed on the thread
  // that made it.
  ~ScopedBlockTerm() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

TEST(Run, ResultAndCombinedOutput) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // empty: success
    std::string_view kind = kind::kExit;
  };
  const Case cases[] = {
      {"sh", {"-c", "exit 0"}, ""},
      {"sh",
       {"-c", "echo out1; echo err1 >&2; echo out2; exit 3"},
       "sh [-c echo out1; echo err1 >&2; echo out2; exit 3] failed: exit "
       "status 3 "
       "(output=\"out1\\nerr1\\nout2\\n\")"},
      // Standard input is the null device, not the agent's own.
      {"sh",
       {"-c", "readlink /proc/self/fd/0; exit 1"},
       "sh [-c readlink /proc/self/fd/0; exit 1] failed: exit status 1 "
       "(output=\"/dev/null\\n\")"},
      // The child starts with SIGTERM unblocked and at its default action,
      // although the calling thread blocks it.
      {"sh",
       {"-c", "printf 'a\\tb'; kill -TERM $$; sleep 5"},
       "sh [-c printf 'a\\tb'; kill -TERM $$; sleep 5] failed: signal: "
       "terminated "
       "(output=\"a\\tb\")"},
      {"corvane-no-such-program",
       {"x"},
       "corvane-no-such-program [x] failed: exec: \"corvane-no-such-program\": "
       "executable file not found in $PATH (output=\"\")",
       kind::kExec},
  };
  // A signal mask is inherited through fork and exec. If run passed this one on, the TERM the
  // script sends itself would stay pending, sleep 5 would finish and the case would end in
  // success.
  ScopedBlockTerm blocked;
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.program : c.args.back());
    Status st = run(ctx, c.program, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(st.error().kind(), c.kind);
    }
  }
}

TEST(Run, RelativePathHitIsRefused) {
  TempDir dir;
  testsupport::WriteFile(dir.Join("abs/tool"), "#!/bin/sh\nexit 0\n", 0755);
  testsupport::WriteFile(dir.Join("cwd/rel/tool"), "#!/bin/sh\nexit 0\n", 0755);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Join("cwd"));
  Context ctx;
  Status absolute_first, relative_first;
  {
    ScopedEnv path("PATH", dir.Join("abs") + ":rel");
    absolute_first = run(ctx, "tool", {});
  }
  {
    // The same entries in the other order: the relative hit must be an error, not a reason to go
    // on to abs/tool.
    ScopedEnv path("PATH", "rel:" + dir.Join("abs"));
    relative_first = run(ctx, "tool", {});
  }
  // Goes back before any assertion, since a failed ASSERT returns at once and would leave later
  // tests in the temporary directory.
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(absolute_first.has_value());
  ASSERT_FALSE(relative_first.has_value());
  EXPECT_EQ(
      relative_first.error().message(),
      "tool [] failed: exec: \"tool\": cannot run executable found relative to "
      "current directory (output=\"\")");
}

// The child gets what systemctl needs and nothing of the agent's own: no
// DSN of the error reporter, no proxy credentials, no notification socket.
TEST(Run, ChildSeesOnlyThePathLanguageAndSystemdVariables) {
  ScopedEnv dsn("SENTRY_DSN", "https://key@sentry.example/1");
  ScopedEnv proxy("https_proxy", "http://user:pw@proxy:3128");
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv lc("LC_TIME", "C");
  ScopedEnv level("SYSTEMD_LOG_LEVEL", "debug");
  Context ctx;
  const std::string path = std::getenv("PATH");
  // The exit 1 makes run return an error, the only place where its Status shows the output; sort
  // gives the lines a fixed order.
  Status st = run(ctx, "sh", {"-c", "env | sort; exit 1"});
  ASSERT_FALSE(st.has_value());
  std::string msg = st.error().message();
  // The text starts right after the opening quote and its lines adjoin, so this also proves that
  // no other variable sorts before PWD, which the shell sets itself.
  EXPECT_NE(
      msg.find("(output=\"LANG=C.UTF-8\\nLC_TIME=C\\nPATH=" + path + "\\nPWD="),
      std::string::npos)
      << msg;
  EXPECT_NE(msg.find("\\nSYSTEMD_LOG_LEVEL=debug\\n"), std::string::npos)
      << msg;
  for (const char* gone : {"SENTRY_DSN", "https_proxy", "NOTIFY_SOCKET"}) {
    EXPECT_EQ(msg.find(gone), std::string::npos) << msg;
  }

  // An operator's command gets the program path and the language only.
  st = run(ctx, "sh", {"-c", "env | sort; exit 1"}, {}, ChildEnv::kMinimal);
  ASSERT_FALSE(st.has_value());
  msg = st.error().message();
  EXPECT_NE(msg.find("(output=\"LANG=C.UTF-8\\nPATH=" + path + "\\nPWD="),
            std::string::npos)
      << msg;
  for (const char* gone : {"SENTRY_DSN", "https_proxy", "NOTIFY_SOCKET",
                           "LC_TIME", "SYSTEMD_LOG_LEVEL"}) {
    EXPECT_EQ(msg.find(gone), std::string::npos) << msg;
  }
}

// A hit on PATH that someone else could have put there or changed is never
// run: the system's own copy is, or nothing.
TEST(Run, ProgramsOthersCouldPlantAreNotRun) {
  TempDir dir;
  const std::string open_dir = dir.Join("open");
  const std::string marker = dir.Join("planted-ran");
  const std::string plant = "#!/bin/sh\ntouch '" + marker + "'\n";
  testsupport::WriteFile(open_dir + "/true", plant, 0755);
  testsupport::WriteFile(open_dir + "/corvane-tool", plant, 0755);
  // chmod is not subject to the umask, which could have taken the write bits for others off a mode
  // given at creation.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  testsupport::WriteFile(dir.Join("theirs/true"), plant, 0755);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir.Join("theirs/true").c_str(), 65534, 65534), 0);
  }
  const struct {
    std::string name, path_first, program, err;  // err: "" when it succeeds
  } cases[] = {
      {"in a directory others can write, a system copy exists", open_dir,
       "true", ""},
      {"in a directory others can write, no system copy", open_dir,
       "corvane-tool",
       "corvane-tool [] failed: exec: \"corvane-tool\": not safe to run: " +
           open_dir +
           "/corvane-tool is in a directory others can write "
           "(output=\"\")"},
      {"owned by another user", dir.Join("theirs"), "true", ""},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root there was no chown: the file still belongs to the user running the test, so run
    // would start it.
    if (c.path_first == dir.Join("theirs") && !root) continue;
    // The system directories follow so that a planted script could find touch; without them it
    // might run and leave no marker.
    ScopedEnv path("PATH", c.path_first + ":/usr/bin:/bin");
    Status st = run(ctx, c.program, {});
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(st.error().kind(), kind::kExec);
    }
    // Success alone does not tell which copy of true ran; the missing marker does.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(Run, CancellationKillsTheChildPromptly) {
  TempDir dir;
  const std::string marker = dir.Join("started");
  Context ctx;
  // Waits for the script's marker, so the cancellation meets a running child. The echo comes
  // before the touch, so the output is already written by then and the expected text is exact.
  std::thread canceller([&] {
    struct stat st;
    while (stat(marker.c_str(), &st) != 0) std::this_thread::yield();
    ctx.Cancel();
  });
  const auto begin = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's own process. Otherwise killing the shell alone would leave
  // sleep behind, holding the output open.
  Status st = run(ctx, "sh",
                  {"-c", "echo started; touch " + marker + "; exec sleep 30"});
  const auto took = std::chrono::steady_clock::now() - begin;
  // Joined before the first ASSERT: returning early with a joinable thread would call
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().message(),
      "sh [-c echo started; touch " + marker +
          "; exec sleep 30] failed: signal: killed (output=\"started\\n\")");
  EXPECT_LT(took, testsupport::Scaled(std::chrono::seconds(5)));

  // Once cancelled, nothing is started at all.
  Status again = run(ctx, "sh", {"-c", "touch " + dir.Join("ran")});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Contains(Error::Canceled()));
  EXPECT_EQ(again.error().message(),
            "sh [-c touch " + dir.Join("ran") +
                "] failed: context canceled (output=\"\")");
  struct stat st_ran;
  EXPECT_NE(stat(dir.Join("ran").c_str(), &st_ran), 0);
}

// Makes pidfd_open fail with ENOSYS in the calling thread and the programs
// it starts, as on kernels before 5.3. False when seccomp is not available.
bool refusePidfdOpen() {
  // Loads the syscall number and compares it. For pidfd_open the jump skips 0 instructions and
  // lands on the ENOSYS return; for any other number it skips 1 and lands on ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // no_new_privs has to be set first, since the kernel refuses a filter from an unprivileged
  // thread without it. Neither setting can be undone, so call this on a thread that ends with the
  // test.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A child that closes its output and then hangs is past the output loop:
// the cancellation must still reach it, with or without pidfd_open.
TEST(Run, CancellationKillsAChildThatClosedItsOutput) {
  for (const bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "with pidfd_open" : "without pidfd_open");
    TempDir dir;
    const std::string marker = dir.Join("closed");
    const std::string script =
        "exec >/dev/null 2>&1; touch " + marker + "; exec sleep 30";
    Context ctx;
    // filtered starts as true so that the case with pidfd_open goes on to run. finished is polled
    // while the runner works and so must be atomic; st and took are plain and are read only after
    // the join.
    std::atomic<bool> filtered = true, finished = false;
    Status st;
    auto took = std::chrono::steady_clock::duration::zero();
    // The filter binds only the thread that installs it.
    std::thread runner([&] {
      if (!pidfd) filtered = refusePidfdOpen();
      if (filtered) {
        const auto begin = std::chrono::steady_clock::now();
        st = run(ctx, "sh", {"-c", script});
        took = std::chrono::steady_clock::now() - begin;
      }
      // Set whether or not run was called, so the loop below ends even when no filter could be
      // installed or the marker was not made.
      finished = true;
    });
    struct stat sb;
    while (!finished && stat(marker.c_str(), &sb) != 0)
      std::this_thread::yield();
    ctx.Cancel();
    runner.join();
    if (!filtered) GTEST_SKIP() << "seccomp is not available";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "sh [-c " + script + "] failed: signal: killed (output=\"\")");
    EXPECT_LT(took, testsupport::Scaled(std::chrono::seconds(5)));
  }
}

// A command past its time limit is killed with its whole process group,
// also what it left running in the background (which holds the output
// open) and a command that closed its output and hangs on; the error says
// so, with what it wrote. Within the limit nothing changes.
TEST(Run, TimeLimitKillsTheProcessGroup) {
  TempDir dir;
  const std::string pid_file = dir.Join("bg.pid");
  const TimeLimit limit{.after = std::chrono::milliseconds(300),
                        .text = "300ms"};
  struct Case {
    const char* name;
    // Writes the background child's pid to pid_file for the check after the kill. In the first
    // case that child inherits the output, so waiting for end of file would take 30 seconds if
    // only the shell were killed.
    std::string script;
    std::string output;
  } cases[] = {
      {"output held open by a background child",
       "sleep 30 & echo $! > " + pid_file + "; echo started; sleep 30",
       "started\n"},
      {"output closed",
       "sleep 30 >/dev/null 2>&1 & echo $! > " + pid_file +
           "; echo started; exec >/dev/null 2>&1; sleep 30",
       "started\n"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = std::chrono::steady_clock::now();
    Status st = run(ctx, "sh", {"-c", c.script}, limit);
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              testsupport::Scaled(std::chrono::seconds(5)));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "sh [-c " + c.script +
                                        "] failed: timed out after 300ms "
                                        "(output=" +
                                        Quote(c.output) + ")");
    // The background child went with the group (reaped by init soon).
    const pid_t bg = std::stoi(testsupport::ReadFile(pid_file));
    const auto until = std::chrono::steady_clock::now() +
                       testsupport::Scaled(std::chrono::seconds(5));
    // Signal 0 only tests for existence. A killed child counts as existing until it is reaped, so
    // the first probe may still succeed; polling every 10 ms allows for that, up to the scaled 5
    // seconds.
    while (kill(bg, 0) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(kill(bg, 0), 0) << "pid " << bg;
  }
  EXPECT_TRUE(run(ctx, "sh", {"-c", "sleep 0.05"}, limit).has_value());
}

TEST(Systemctl, ReloadRestartAndFallback) {
  TempDir dir;
  FakeSystemctl fake(dir);
  ScopedEnv path("PATH", fake.PathValue());
  Context ctx;

  EXPECT_TRUE(Reload(ctx, "a.service").has_value());
  EXPECT_TRUE(Restart(ctx, "a.service").has_value());
  // Stays in force for the rest of the test: the call list below shows a restart after reload
  // b.service both times.
  fake.FailOn("reload b.service");
  EXPECT_TRUE(ReloadOrRestart(ctx, "b.service").has_value());
  fake.FailOn("restart b.service");
  // Now both steps fail, and the error returned is the one from restart; that of reload is
  // dropped.
  Status both = ReloadOrRestart(ctx, "b.service");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "systemctl [restart b.service] failed: exit status 1 "
            "(output=\"Job for b.service failed.\\n\")");
  // A reload that works must not be followed by a restart, so c.service appears once in the calls.
  EXPECT_TRUE(ReloadOrRestart(ctx, "c.service").has_value());
  EXPECT_TRUE(TryReloadOrRestart(ctx, "d.service").has_value());
  EXPECT_TRUE(TryRestart(ctx, "d.service").has_value());
  EXPECT_EQ(fake.Calls(),
            (std::vector<std::string>{
                "reload a.service", "restart a.service", "reload b.service",
                "restart b.service", "reload b.service", "restart b.service",
                "reload c.service", "try-reload-or-restart d.service",
                "try-restart d.service"}));
}

}  // namespace
}  // namespace corvane::systemd
