#include "internal/systemd/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/fsatomic/fileutil.hpp"

extern char** environ;

namespace corvane::systemd {
namespace {

// The started child. Until it has been waited for, destruction kills and
// reaps it, so no path leaves a zombie or a stray process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      Kill();
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The pid stays ours (no reuse) until it is reaped, and with it the
  // process group it leads, so killing them here can never hit an
  // unrelated process. The group takes what the command started with it.
  void Kill() const {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }
  // Blocks until the child has ended; returns its wait status.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

Error execError(const std::string& program, const std::string& what) {
  return Error("exec: " + Quote(program) + ": " + what, kind::kExec);
}

// Whether `path` names a file this process may execute; 0 or an errno.
int checkExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// Where a program is taken from when the hit on PATH is not safe to run.
constexpr const char* kSystemDirs[] = {"/usr/bin/", "/bin/"};

// The first hit for `program` on PATH, the way a shell would find it, but
// refusing one relative to the working directory: a root daemon must not
// run whatever file happens to sit in its current directory.
Result<std::string> searchPath(const std::string& program) {
  const char* env = getenv("PATH");
  const std::string path_list = env != nullptr ? env : "";
  size_t start = 0;
  for (;;) {
    const size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (checkExecutable(candidate) == 0) {
      if (candidate[0] != '/') {
        return Fail(execError(
            program,
            "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(execError(program, "executable file not found in $PATH"));
}

// Finds `program` through PATH and runs the hit only when nobody but root
// or the agent's user can have put it there or changed it
// (fsatomic::OpenTrustedFile): PATH says which program the operator means
// (a wrapper of their own, or a stand-in), and whoever can write a
// directory on it (a group-writable /usr/local/bin, a directory of a
// service user) must not choose what root runs. Such a hit gives way to
// the system's own copy in /usr/bin or /bin; without one the command
// fails and says why.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (int err = checkExecutable(program); err != 0) {
      return Fail(execError(program, strerror(err)));
    }
    return program;
  }
  auto hit = searchPath(program);
  if (!hit) return hit;
  auto safe = fsatomic::OpenTrustedFile(*hit, fsatomic::TrustUse::kRun);
  if (safe) return hit;
  for (const char* dir : kSystemDirs) {
    const std::string system = dir + program;
    if (checkExecutable(system) == 0 &&
        fsatomic::OpenTrustedFile(system, fsatomic::TrustUse::kRun)) {
      return system;
    }
  }
  return Fail(execError(program, "not safe to run: " + safe.error().message()));
}

// The child's environment: only what systemctl needs to find its programs,
// speak the operator's language and talk to systemd (kMinimal: the first
// two). Nothing of the agent's own (the error reporter's DSN, proxy
// credentials, the notification socket) reaches it.
std::vector<std::string> childEnvironment(ChildEnv which) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const bool wanted = kv.starts_with("PATH=") || kv.starts_with("LANG=") ||
                        (which == ChildEnv::kService &&
                         (kv.starts_with("LC_") || kv.starts_with("SYSTEMD_")));
    if (wanted) env.emplace_back(kv);
  }
  return env;
}

// "exit status 1", "signal: killed", "signal: aborted (core dumped)".
Error exitError(int status) {
  if (WIFEXITED(status)) {
    return Error("exit status " + std::to_string(WEXITSTATUS(status)),
                 kind::kExit);
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string name =
        descr != nullptr ? descr : "signal " + std::to_string(sig);
    if (!name.empty()) name[0] = LowerASCII(name[0]);
    std::string msg = "signal: " + name;
    if (WCOREDUMP(status)) msg += " (core dumped)";
    return Error(std::move(msg), kind::kExit);
  }
  return Error("unknown wait status " + std::to_string(status), kind::kExit);
}

// Starts `path` with argv[0] = `program` and the environment of
// childEnvironment(`which`). Standard input is /dev/null; standard output and
// standard error both go to `out_fd`; no other descriptor reaches the
// child. The child gets an empty signal mask and the default handling of
// the signals the agent blocks or ignores, so that systemctl behaves as it
// would from a shell.
Result<pid_t> spawn(const std::string& path, const std::string& program,
                    const std::vector<std::string>& args, int out_fd,
                    ChildEnv which) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  // Whatever else the agent has open (connections, the state directory,
  // the cancellation descriptor) stays with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGUSR1);
  sigaddset(&defaults, SIGUSR2);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own, so that a command past its time limit goes with
  // whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env = childEnvironment(which);
  std::vector<char*> envp;
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                             envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error::Path("fork/exec", path, rc));
  return pid;
}

using Clock = std::chrono::steady_clock;

// The command's deadline: none (time_point::max) without a limit.
Clock::time_point deadlineOf(const TimeLimit& limit) {
  if (limit.after.count() <= 0) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(limit.after);
}

// poll's timeout until `deadline`: -1 for none, at least 1 ms otherwise
// (0 once it has passed).
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Why a child was killed.
enum class Killed { kNo, kCanceled, kTimedOut };

// Reads the child's combined output until end of file, or until `ctx` is
// cancelled or `deadline` passes, in which case the child is killed.
Killed collectOutput(const Context& ctx, int rfd, const Child& child,
                     Clock::time_point deadline, std::string& output) {
  char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{rfd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, pollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without poll we cannot watch the context; read blocking instead.
      fds[0].revents = POLLIN;
    }
    if (fds[1].revents != 0) {
      child.Kill();
      return Killed::kCanceled;
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      child.Kill();
      return Killed::kTimedOut;
    }
    const ssize_t n = read(rfd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return Killed::kNo;
    }
  }
}

// Without a pidfd the child's end cannot be polled beside the context, so
// both are looked at in turn, every few milliseconds, until either happens.
Killed pollExitOrCancel(const Context& ctx, const Child& child,
                        Clock::time_point deadline) {
  constexpr int kIntervalMs = 20;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the reaping to Child::Wait.
    const int rc = waitid(P_PID, static_cast<id_t>(child.pid()), &info,
                          WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == child.pid()) return Killed::kNo;
    if (rc != 0 && errno != EINTR) return Killed::kNo;
    struct pollfd fd = {ctx.fd(), POLLIN, 0};
    if (poll(&fd, 1, kIntervalMs) > 0) {
      child.Kill();
      return Killed::kCanceled;
    }
    if (Clock::now() >= deadline) {
      child.Kill();
      return Killed::kTimedOut;
    }
  }
}

// Waits for the child to end after its output closed, still killing it if
// `ctx` is cancelled meanwhile (a child can close its output and hang on).
// pidfd_open is missing before Linux 5.3 and may be refused by a sandbox
// (or by valgrind); a stop must reach the child all the same.
int awaitExit(const Context& ctx, Child& child, Clock::time_point deadline,
              Killed& killed) {
  if (killed == Killed::kNo) {
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)));
    if (pidfd.get() < 0) {
      killed = pollExitOrCancel(ctx, child, deadline);
    } else {
      for (;;) {
        struct pollfd fds[2] = {{pidfd.get(), POLLIN, 0},
                                {ctx.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          if (Clock::now() < deadline) continue;
          child.Kill();
          killed = Killed::kTimedOut;
        } else if (fds[0].revents == 0 && fds[1].revents != 0) {
          child.Kill();
          killed = Killed::kCanceled;
        }
        break;
      }
    }
  }
  return child.Wait();
}

}  // namespace

Result<std::string> Which(const std::string& program) {
  return lookPath(program);
}

Result<std::string> output(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args,
                           const TimeLimit& limit, ChildEnv env) {
  std::string output;
  auto fail = [&](const Error& cause) {
    return Fail(Error::WithCause(program + " " + FormatList(args) +
                                     " failed: " + cause.message() +
                                     " (output=" + Quote(output) + ")",
                                 cause));
  };
  if (ctx.Canceled()) return fail(Error::Canceled());
  Result<std::string> path = lookPath(program);
  if (!path) return fail(path.error());

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    return fail(Error::Wrap("pipe", Error::Errno(errno)));
  UniqueFd rfd(p[0]), wfd(p[1]);
  // dup2 onto 1 and 2 in the child must not be a no-op dup2 of the same
  // descriptor, which would keep its close-on-exec flag.
  if (wfd.get() <= 2) {
    wfd = UniqueFd(fcntl(wfd.get(), F_DUPFD_CLOEXEC, 3));
    if (wfd.get() < 0) return fail(Error::Wrap("dup", Error::Errno(errno)));
  }

  const Clock::time_point deadline = deadlineOf(limit);
  Result<pid_t> pid = spawn(*path, program, args, wfd.get(), env);
  if (!pid) return fail(pid.error());
  Child child(*pid);
  // Our copy of the write end must go, or the read below never sees EOF.
  wfd = UniqueFd();

  Killed killed = collectOutput(ctx, rfd.get(), child, deadline, output);
  const int status = awaitExit(ctx, child, deadline, killed);
  if (killed != Killed::kNo) {
    // Keep what the child wrote before it died, without waiting for any
    // descendant that may still hold the pipe open.
    fcntl(rfd.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(rfd.get(), buf, sizeof buf)) > 0) {
      output.append(buf, static_cast<size_t>(n));
    }
  }
  if (killed == Killed::kTimedOut) {
    return fail(Error("timed out after " + limit.text, kind::kExit));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return fail(exitError(status));
}

Status run(const Context& ctx, const std::string& program,
           const std::vector<std::string>& args, const TimeLimit& limit,
           ChildEnv env) {
  auto out = output(ctx, program, args, limit, env);
  if (!out) return Fail(out.error());
  return {};
}

std::string UnitState::Describe() const {
  return "ActiveState=" + active + " SubState=" + sub + " Result=" + result;
}

bool UnitState::Settling() const {
  return active == "activating" || active == "reloading" ||
         active == "deactivating";
}

Result<UnitState> Show(const Context& ctx, const std::string& unit,
                       const TimeLimit& limit) {
  auto out = output(ctx, "systemctl",
                    {"show", "-p", "ActiveState,SubState,Result", unit}, limit);
  if (!out) return Fail(out.error());
  UnitState st;
  size_t start = 0;
  while (start < out->size()) {
    size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    const std::string_view line(out->data() + start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq),
                           value = line.substr(eq + 1);
    if (key == "ActiveState") st.active = value;
    if (key == "SubState") st.sub = value;
    if (key == "Result") st.result = value;
  }
  return st;
}

Status Reload(const Context& ctx, const std::string& unit,
              const TimeLimit& limit) {
  return run(ctx, "systemctl", {"reload", unit}, limit);
}

Status Restart(const Context& ctx, const std::string& unit,
               const TimeLimit& limit) {
  return run(ctx, "systemctl", {"restart", unit}, limit);
}

Status ReloadOrRestart(const Context& ctx, const std::string& unit,
                       const TimeLimit& limit) {
  if (Reload(ctx, unit, limit)) return {};
  return Restart(ctx, unit, limit);
}

Status TryReloadOrRestart(const Context& ctx, const std::string& unit,
                          const TimeLimit& limit) {
  return run(ctx, "systemctl", {"try-reload-or-restart", unit}, limit);
}

Status TryRestart(const Context& ctx, const std::string& unit,
                  const TimeLimit& limit) {
  return run(ctx, "systemctl", {"try-restart", unit}, limit);
}

}  // namespace corvane::systemd
