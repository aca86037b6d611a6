#include "internal/run/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/fsatomic/fileutil.hpp"

namespace corvane::run {
namespace {

// How often a waiting run looks again: flock itself cannot wait with a
// time limit, and a one-shot run waits seconds at most.
constexpr auto kRetry = std::chrono::milliseconds(50);

Result<UniqueFd> openLockFile(const std::string& lock_path) {
  auto dir = fsatomic::OpenDirSafely(fsatomic::DirName(lock_path), 0755);
  if (!dir) return Fail(dir.error());
  const std::string name = fsatomic::BaseName(lock_path);
  // O_NOFOLLOW: never a link planted in its place; O_NONBLOCK: a FIFO there
  // must not stall the start.
  UniqueFd fd(RetryEintr([&] {
    return openat(dir->get(), name.c_str(),
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }));
  if (!fd.valid()) return Fail(Error::Path("open", lock_path, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return Fail(Error::Path("lock", lock_path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("lock " + lock_path + ": not a regular file"));
  }
  return fd;
}

}  // namespace

std::string LockPathFor(const std::string& state_path) {
  const std::string dir = fsatomic::DirName(state_path);
  return dir == "/" ? "/lock" : dir + "/lock";
}

Result<UniqueFd> LockStateDir(const std::string& lock_path,
                              std::chrono::nanoseconds wait,
                              const Context& ctx) {
  auto fd = openLockFile(lock_path);
  if (!fd) return fd;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (RetryEintr([&] { return flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0) {
      return fd;
    }
    const int err = errno;
    if (err != EWOULDBLOCK) return Fail(Error::Path("lock", lock_path, err));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Canceled()) {
      return Fail(Error::Path("lock", lock_path, err));
    }
    (void)WaitReadableUntil({ctx.fd()}, std::min(deadline, now + kRetry));
  }
}

bool LockInUse(const Error& err) { return err.sys_errno() == EWOULDBLOCK; }

}  // namespace corvane::run
