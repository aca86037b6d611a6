// Child processes for tests: run the built binary (or any program) with
// arguments, extra environment variables and a working directory, and
// capture its standard output and standard error separately.
//
//   // A short run, all at once:
//   ProcessResult r = RunProcess({.program = CORVANE_BINARY,
//                                 .args = {"-config", path}});
//   EXPECT_EQ(r.exit_code, 1);
//   EXPECT_EQ(r.err, "failed to load config: ...\n");
//
//   // A long-running process, awaited by its output instead of sleeps:
//   Child c;
//   ASSERT_TRUE(c.Start({.program = CORVANE_BINARY, .args = {...},
//                        .env = {{"PATH", dir + ":" + path}}}));
//   ASSERT_TRUE(c.WaitForOutput("\"msg\":\"starting corvane\"")) << c.err();
//   c.Signal(SIGTERM);
//   ProcessResult r = c.Wait();
//
// Every child is started in a process group of its own whose id is its pid,
// with the default disposition for every signal and nothing blocked, with
// standard input from /dev/null. A child that outlives its time limit is
// killed with SIGKILL together with its group (so that grandchildren holding
// the output pipes go too) and the test fails; the Child destructor does the
// same without failing. The child is always waited for, and it is reaped only
// after its last signal has been sent, so its pid is never reused under us.
//
// Memory checking: with the environment variable CORVANE_VALGRIND set to
// anything but "" or "0", every program named `corvane` (by the last
// component of its path) runs under valgrind memcheck, which ends it with
// status 99 on any memory error or definitely or indirectly lost block
// (suppressions: tests/valgrind.supp). Its report fails the test, with the
// errors in the message; standard error holds only the program's own
// output. Programs the child starts are not traced. A run with its own
// `argv0` is not wrapped: valgrind names the program by the path it was
// started with.
// Every time limit of this helper is multiplied by kValgrindSlowdown then;
// tests scale their own limits with Scaled().
//
// Threads: output is drained by a thread of each Child, so a child never
// blocks on a full pipe. The Child's methods are meant to be called from one
// test thread; out() and err() may be called at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::testsupport {

// The default time limit of every wait below: generous, because a test that
// reaches it has failed anyway, and sanitizer builds are slow.
inline constexpr std::chrono::milliseconds kProcessTimeout{30'000};

// How much longer everything takes when the binary runs under valgrind,
// and when the tests and the binary are built with the sanitizers.
inline constexpr int kValgrindSlowdown = 5;
inline constexpr int kSanitizerSlowdown = 3;

// Whether CORVANE_VALGRIND asks for the binary to run under valgrind.
bool UnderValgrind();
// `limit`, multiplied by kValgrindSlowdown under valgrind and by
// kSanitizerSlowdown in a sanitizer build: every wall-clock ceiling of a test
// goes through it, so that slow builds do not fail on time alone.
std::chrono::milliseconds Scaled(std::chrono::milliseconds limit);

struct ProcessOptions {
  // Path of the program. A name without a slash is looked up in the PATH of
  // the test process (not in `env`).
  std::string program{};
  std::vector<std::string> args{};  // after argv[0]
  std::string argv0{};              // argv[0]; `program` when empty
  // Variables set (or replaced) on top of the test process's environment,
  // e.g. {"PATH", stub_dir + ":" + getenv("PATH")} to put a stand-in first.
  std::map<std::string, std::string> env{};
  std::vector<std::string> unset_env{};  // variables removed from it
  std::string cwd{};  // working directory; inherited if empty
  // A command that runs the program, put before it on the command line,
  // e.g. {"setpriv", "--reuid=65534", ...}; its first word is looked up in
  // the PATH of the test process. Under valgrind it runs valgrind in turn.
  std::vector<std::string> wrapper{};
};

struct ProcessResult {
  int exit_code = -1;      // the exit status, or -1 when a signal ended it
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed by the helper after its time limit
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
};

// Runs a program to its end. After `timeout` the child (and its group) is
// killed, the test fails and the result has timed_out set. A program that
// cannot be started fails the test and gives exit_code -1.
ProcessResult RunProcess(const ProcessOptions& opts,
                         std::chrono::milliseconds timeout = kProcessTimeout);

class Child {
 public:
  Child() = default;
  // Kills a child still running (with its group) and waits for it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the program. Returns false, and fails the test, when it cannot be
  // started (posix_spawn error) or when this Child was started before.
  [[nodiscard]] bool Start(const ProcessOptions& opts);

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child itself (not its group), as a service manager
  // or an operator would. Does nothing once the child has been reaped.
  void Signal(int sig);

  // Waits until `done`(stdout so far, stderr so far) holds, re-checking it
  // whenever output arrives. Returns false, without failing the test, when
  // the child ends (and its output is closed) or `timeout` passes first.
  [[nodiscard]] bool WaitUntil(
      const std::function<bool(const std::string& out, const std::string& err)>&
          done,
      std::chrono::milliseconds timeout = kProcessTimeout);
  // WaitUntil `text` appears on standard output.
  [[nodiscard]] bool WaitForOutput(
      std::string_view text,
      std::chrono::milliseconds timeout = kProcessTimeout);
  // WaitUntil `text` appears on standard error.
  [[nodiscard]] bool WaitForStderr(
      std::string_view text,
      std::chrono::milliseconds timeout = kProcessTimeout);

  // Waits for the child to exit and its output to close, reaps it and
  // returns everything. After `timeout` it kills the child with its group
  // and fails the test (timed_out set). Waiting again returns the same.
  ProcessResult Wait(std::chrono::milliseconds timeout = kProcessTimeout);

  // Snapshots of the output so far.
  std::string out() const;
  std::string err() const;

 private:
  void readOutput(int out_fd, int err_fd);
  void awaitExit();
  void finish(bool kill_group);
  void checkMemcheck();

  std::string program_;
  pid_t pid_ = -1;
  int stop_fd_ = -1;          // eventfd that makes the reader give up
  std::string memcheck_dir_;  // valgrind's report, when under valgrind
  bool reaped_ = false;
  std::thread reader_;
  std::thread waiter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ProcessResult result_;  // out/err grow while running (guarded by mu_)
  bool exited_ = false;   // the child has ended (not yet reaped)
  bool output_closed_ = false;
};

}  // namespace corvane::testsupport
