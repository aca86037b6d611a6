#include "internal/testsupport/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvane::testsupport {
namespace {

// The test process's environment with `opts.env` applied on top.
std::vector<std::string> childEnvironment(const ProcessOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    bool replaced = opts.env.contains(name);
    for (const auto& u : opts.unset_env) replaced = replaced || u == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : opts.env) env.push_back(name + "=" + value);
  return env;
}

bool isCorvane(const std::string& program) {
  const size_t slash = program.rfind('/');
  return program.substr(slash == std::string::npos ? 0 : slash + 1) ==
         "corvane";
}

bool wantsMemcheck(const ProcessOptions& opts) {
  return UnderValgrind() && opts.argv0.empty() && isCorvane(opts.program);
}

// memcheck's verdict becomes the exit status: 99 for any error or for a
// block that is definitely or indirectly lost. Blocks still reachable at
// exit (libcurl's, OpenSSL's and libdw's one-time set-up) are not leaks.
// valgrind's report goes to a file in `log_dir`, not to standard error,
// which the tests compare: valgrind 3.19 also warns there about system
// calls it does not know (pidfd_open, which the agent falls back from).
std::vector<std::string> valgrindCommand(const std::string& log_dir) {
  return {"valgrind",
          "--error-exitcode=99",
          "--leak-check=full",
          "--errors-for-leak-kinds=definite,indirect",
          "--show-leak-kinds=definite,indirect",
          "--track-fds=no",
          "--suppressions=" CORVANE_VALGRIND_SUPP,
          "--log-file=" + log_dir + "/memcheck.%p",
          "-q"};
}

struct Command {
  std::string exe;  // what is started (looked up in PATH without a slash)
  std::vector<std::string> argv;
};

// The wrapper, valgrind when `memcheck_dir` is set, then the program and
// its arguments.
Command commandLine(const ProcessOptions& opts,
                    const std::string& memcheck_dir) {
  Command c{opts.program, opts.wrapper};
  if (!memcheck_dir.empty()) {
    const auto vg = valgrindCommand(memcheck_dir);
    c.argv.insert(c.argv.end(), vg.begin(), vg.end());
  }
  if (c.argv.empty()) {
    c.argv.push_back(opts.argv0.empty() ? opts.program : opts.argv0);
  } else {
    c.exe = c.argv.front();
    c.argv.push_back(opts.program);
  }
  c.argv.insert(c.argv.end(), opts.args.begin(), opts.args.end());
  return c;
}

// A directory for valgrind's report that the child may write to even when
// a wrapper has made it an unprivileged user. "" (and a failed test) on
// error.
std::string makeMemcheckDir() {
  std::string dir =
      std::filesystem::temp_directory_path() / "corvane-memcheck.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr || chmod(dir.c_str(), 01777) != 0) {
    ADD_FAILURE() << "cannot make a directory for valgrind's report: "
                  << std::strerror(errno);
    return "";
  }
  return dir;
}

// memcheck's own lines ("==PID== ...") are its error reports; valgrind's
// core writes "--PID-- ..." notes, which are not the program's fault.
std::string memcheckErrors(const std::string& log) {
  std::string errors;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("==")) errors += line + "\n";
  }
  return errors;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns the child with its standard output and error on the write ends
// given, in a process group of its own, with default signal handling.
// Returns the posix_spawn error number (0 on success).
int spawn(const ProcessOptions& opts, const std::string& memcheck_dir,
          int out_w, int err_w, pid_t& pid) {
  Command cmd = commandLine(opts, memcheck_dir);
  std::vector<std::string> env_s = childEnvironment(opts);
  std::vector<char*> argv = cStrings(cmd.argv);
  std::vector<char*> envp = cStrings(env_s);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w, 2);
  if (!opts.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  }
  // The test runner may block or ignore signals; the child must not inherit
  // that, or signal tests would test the runner instead.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const bool search = cmd.exe.find('/') == std::string::npos;
  const int rc = (search ? posix_spawnp : posix_spawn)(
      &pid, cmd.exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace

bool UnderValgrind() {
  static const bool on = [] {
    const char* v = std::getenv("CORVANE_VALGRIND");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
#if defined(__SANITIZE_ADDRESS__)
  limit *= kSanitizerSlowdown;
#endif
  return UnderValgrind() ? limit * kValgrindSlowdown : limit;
}

ProcessResult RunProcess(const ProcessOptions& opts,
                         std::chrono::milliseconds timeout) {
  Child child;
  if (!child.Start(opts)) return ProcessResult{};
  return child.Wait(timeout);
}

bool Child::Start(const ProcessOptions& opts) {
  if (pid_ != -1) {
    ADD_FAILURE() << "Child::Start called twice";
    return false;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  if (wantsMemcheck(opts)) memcheck_dir_ = makeMemcheckDir();
  pid_t pid = -1;
  const int rc = spawn(opts, memcheck_dir_, out_pipe[1], err_pipe[1], pid);
  // Only the child may hold the write ends, or the output never closes.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (!memcheck_dir_.empty()) std::filesystem::remove_all(memcheck_dir_);
    ADD_FAILURE() << "cannot start " << opts.program << ": "
                  << std::strerror(rc);
    return false;
  }
  program_ = opts.program;
  pid_ = pid;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread(&Child::readOutput, this, out_pipe[0], err_pipe[0]);
  waiter_ = std::thread(&Child::awaitExit, this);
  return true;
}

Child::~Child() {
  if (pid_ < 0 || reaped_) return;
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = !(exited_ && output_closed_);
  }
  finish(running);
}

void Child::readOutput(int out_fd, int err_fd) {
  pollfd fds[3] = {
      {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int open_fds = 2;
  char buf[16384];
  while (open_fds > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        (i == 0 ? result_.out : result_.err)
            .append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  output_closed_ = true;
  cv_.notify_all();
}

// Learns of the child's end without reaping it (WNOWAIT): the zombie keeps
// its pid, and so its process group id, from being reused while this object
// may still signal them.
void Child::awaitExit() {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(mu_);
  if (rc == 0 && info.si_code == CLD_EXITED) {
    result_.exit_code = info.si_status;
  } else if (rc == 0) {
    result_.term_signal = info.si_status;
  }
  exited_ = true;
  cv_.notify_all();
}

void Child::finish(bool kill_group) {
  if (kill_group) kill(-pid_, SIGKILL);
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return exited_; });
    // A descendant that left the group may still hold the pipes open.
    if (!cv_.wait_for(lock, std::chrono::seconds(5),
                      [this] { return output_closed_; })) {
      eventfd_write(stop_fd_, 1);
    }
  }
  reader_.join();
  waiter_.join();
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  close(stop_fd_);
  stop_fd_ = -1;
  checkMemcheck();
}

// Fails the test on memcheck's report, then removes it. A child killed with
// SIGKILL leaves no report.
void Child::checkMemcheck() {
  if (memcheck_dir_.empty()) return;
  std::ifstream in(memcheck_dir_ + "/memcheck." + std::to_string(pid_));
  const std::string log((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  const std::string errors = memcheckErrors(log);
  if (result_.exit_code == 99 || !errors.empty()) {
    ADD_FAILURE() << "valgrind memcheck found errors in " << program_
                  << " (pid " << pid_ << ", exit " << result_.exit_code
                  << "):\n"
                  << (errors.empty() ? log : errors);
  }
  std::error_code ec;
  std::filesystem::remove_all(memcheck_dir_, ec);
  memcheck_dir_.clear();
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Child::WaitUntil(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (done(result_.out, result_.err)) return true;
    if (pid_ < 0 || (exited_ && output_closed_)) return false;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return done(result_.out, result_.err);
    }
  }
}

bool Child::WaitForOutput(std::string_view text,
                          std::chrono::milliseconds timeout) {
  return WaitUntil(
      [text](const std::string& out, const std::string&) {
        return out.find(text) != std::string::npos;
      },
      timeout);
}

bool Child::WaitForStderr(std::string_view text,
                          std::chrono::milliseconds timeout) {
  return WaitUntil(
      [text](const std::string&, const std::string& err) {
        return err.find(text) != std::string::npos;
      },
      timeout);
}

ProcessResult Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return ProcessResult{};
  timeout = Scaled(timeout);
  if (!reaped_) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(mu_);
      done = cv_.wait_for(lock, timeout,
                          [this] { return exited_ && output_closed_; });
      result_.timed_out = !done;
    }
    if (!done) {
      ADD_FAILURE() << program_ << " (pid " << pid_ << ") still running after "
                    << timeout.count() << " ms; killed";
    }
    finish(!done);
  }
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

std::string Child::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return result_.out;
}

std::string Child::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return result_.err;
}

}  // namespace corvane::testsupport
