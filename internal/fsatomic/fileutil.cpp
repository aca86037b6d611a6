#include "internal/fsatomic/fileutil.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

namespace corvane::fsatomic {
namespace {

// Tries with a fresh random name when a temporary name is already taken;
// with 64 random bits a second collision means something else is wrong.
constexpr int kTempAttempts = 16;

// Runs `call` again while it fails with EINTR; errno is left as the last
// call set it.
template <class F>
auto retryEintr(F call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Directories with renames whose sync was deferred. Never destroyed, so a
// write on another thread during exit cannot meet a dead set.
struct PendingDirs {
  std::mutex mu;
  std::set<std::string> dirs;
};

PendingDirs& pendingDirs() {
  static auto* pending = new PendingDirs;
  return *pending;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A random number from the kernel's generator, so that temporary names
// cannot be predicted by other users of a shared directory.
Result<uint64_t> randomUint64() {
  uint64_t n = 0;
  auto* buf = reinterpret_cast<unsigned char*>(&n);
  size_t got = 0;
  while (got < sizeof n) {
    const ssize_t r =
        retryEintr([&] { return getrandom(buf + got, sizeof n - got, 0); });
    if (r < 0) return Fail(Error::Wrap("getrandom", Error::Errno(errno)));
    got += static_cast<size_t>(r);
  }
  return n;
}

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// Creates PREFIX<random> in `dir` for writing, mode 0600. O_EXCL and
// O_NOFOLLOW make sure the name is ours alone: an existing file or a planted
// symbolic link is never opened.
Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    auto n = randomUint64();
    if (!n) return Fail(n.error());
    std::string tmp = joinPath(dir, std::string(prefix) + std::to_string(*n));
    const int fd = retryEintr([&] {
      return open(tmp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(tmp)};
    const int err = errno;
    if (err != EEXIST || attempt == kTempAttempts) {
      return Fail(Error::Path("open", tmp, err));
    }
  }
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        retryEintr([&] { return write(fd, data.data(), data.size()); });
    if (n < 0) return Fail(Error::Errno(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status fsyncFd(int fd) {
  if (retryEintr([&] { return fsync(fd); }) != 0) {
    return Fail(Error::Errno(errno));
  }
  return {};
}

// fchownat follows symbolic links (flags 0), like chown(2). An id of -1
// leaves that id unchanged. Ids outside uid_t are refused rather than
// truncated, which could hand the file to an unrelated user such as root.
Status chownPath(const std::string& path, const Ownership& own) {
  constexpr int64_t kMaxId = std::numeric_limits<uid_t>::max() - 1;
  if (own.UID < -1 || own.UID > kMaxId || own.GID < -1 || own.GID > kMaxId) {
    return Fail(Error::Path("chown", path, EINVAL));
  }
  const auto uid = static_cast<uid_t>(own.UID);
  const auto gid = static_cast<gid_t>(own.GID);
  if (retryEintr(
          [&] { return fchownat(AT_FDCWD, path.c_str(), uid, gid, 0); }) != 0) {
    return Fail(Error::Path("chown", path, errno));
  }
  return {};
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status UniqueFd::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && close(fd) != 0) return Fail(Error::Errno(errno));
  return {};
}

TempPathGuard::~TempPathGuard() {
  if (!path_.empty()) unlink(path_.c_str());
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(trimTrailingSlashes(path.substr(0, slash)));
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(
      retryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return Fail(Error::Path("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n =
        retryEintr([&] { return read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Fail(Error::Path("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (retryEintr([&] { return stat(dir.c_str(), &st); }) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Path("mkdir", dir, ENOTDIR));
  }
  const std::string_view trimmed = trimTrailingSlashes(dir);
  if (const size_t slash = trimmed.rfind('/');
      slash != std::string_view::npos && slash > 0) {
    const std::string parent(trimTrailingSlashes(trimmed.substr(0, slash)));
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (retryEintr([&] { return mkdir(dir.c_str(), mode); }) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime; that is success.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Path("mkdir", dir, err));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(retryEintr(
      [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.get() < 0) return Fail(Error::Path("open", dir, errno));
  if (auto synced = fsyncFd(fd.get()); !synced) {
    return Fail(Error::Path("sync", dir, synced.error().sys_errno()));
  }
  return {};
}

Status ReplaceFile(const std::string& path, const std::string& dir,
                   std::string_view data, const ReplaceOptions& opts) {
  auto temp = createTemp(dir, opts.temp_prefix);
  if (!temp) return Fail(Error::Wrap(opts.create_context, temp.error()));
  TempPathGuard guard(temp->path);
  const std::string& tmp = temp->path;

  // On these three failures the descriptor is closed by its owner on return.
  if (auto st = writeAll(temp->fd.get(), data); !st) {
    return Fail(Error::Wrap("write " + opts.noun, st.error()));
  }
  if (auto st = fsyncFd(temp->fd.get()); !st) {
    return Fail(Error::Wrap("sync " + opts.noun, st.error()));
  }
  if (auto st = temp->fd.Close(); !st) {
    return Fail(Error::Wrap("close " + opts.noun, st.error()));
  }
  // Mode and owner are set before the rename, so the file never appears
  // under its final name with the wrong permissions. Set-id and sticky
  // bits are never applied.
  const auto perm = static_cast<mode_t>(opts.mode & 0777);
  if (retryEintr([&] { return chmod(tmp.c_str(), perm); }) != 0) {
    const int err = errno;
    return Fail(
        Error::Wrap("chmod " + opts.noun, Error::Path("chmod", tmp, err)));
  }
  if (opts.ownership) {
    if (auto st = chownPath(tmp, *opts.ownership); !st) {
      return Fail(Error::Wrap("chown " + opts.noun, st.error()));
    }
  }
  if (retryEintr([&] { return rename(tmp.c_str(), path.c_str()); }) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("rename " + opts.noun + " -> " + path,
                            Error::Path("rename", tmp + " " + path, err)));
  }
  // Without this the rename may still be lost in a crash, leaving the old
  // file (or none) after the caller was told the new one is in place. Its
  // failure is not the write's: the new file is already visible.
  if (opts.defer_dir_sync) {
    PendingDirs& pending = pendingDirs();
    std::lock_guard lock(pending.mu);
    pending.dirs.insert(dir);
  } else {
    (void)SyncDir(dir);
  }
  return {};
}

std::vector<std::string> PendingDirSyncs() {
  PendingDirs& pending = pendingDirs();
  std::lock_guard lock(pending.mu);
  return {pending.dirs.begin(), pending.dirs.end()};
}

void SyncPendingDirs() {
  std::set<std::string> dirs;
  {
    PendingDirs& pending = pendingDirs();
    std::lock_guard lock(pending.mu);
    dirs.swap(pending.dirs);
  }
  // A failure is not reported, as with the immediate sync: the files are
  // in place, and on ext4 and XFS an earlier journal commit (any fsync)
  // has usually carried the renames already.
  for (const std::string& dir : dirs) (void)SyncDir(dir);
}

}  // namespace corvane::fsatomic
