#include "internal/base/fileio.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "internal/base/redact.hpp"

namespace corvane {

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

int UniqueFd::release() { return std::exchange(fd_, -1); }

Status UniqueFd::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && close(fd) != 0) return Fail(Error::Errno(errno));
  return {};
}

int WriteAllOrErrno(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        RetryEintr([&] { return write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status WriteAll(int fd, std::string_view data) {
  if (const int err = WriteAllOrErrno(fd, data); err != 0) {
    return Fail(Error::Errno(err));
  }
  return {};
}

std::string_view FileTypeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symbolic link";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "file of unknown type";
  }
}

std::string OctalMode(mode_t mode) {
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, mode >>= 3) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + (mode & 7));
  }
  return out;
}

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// A readable descriptor of the regular file `path_fd` (O_PATH) refers to.
// Through /proc/self/fd the very inode that was looked at is opened. Where
// /proc is missing (a bare chroot), the name is opened again and must
// still be the same file; only there could a name swapped in between make
// an open reach something else.
int reopenForRead(int path_fd, int dirfd, const std::string& path,
                  const struct stat& seen) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  int fd = RetryEintr([&] { return open(self.c_str(), kFlags); });
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = RetryEintr(
      [&] { return openat(dirfd, path.c_str(), kFlags | O_NOFOLLOW); });
  struct stat now;
  if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != seen.st_dev ||
                  now.st_ino != seen.st_ino)) {
    close(fd);
    errno = EAGAIN;
    return -1;
  }
  return fd;
}

}  // namespace

Result<UniqueFd> OpenForRead(int dirfd, const std::string& path,
                             int extra_flags, std::string_view shown) {
  const std::string_view name = shown.empty() ? path : shown;
  const int nofollow = extra_flags & O_NOFOLLOW;
  UniqueFd at(RetryEintr([&] {
    return openat(dirfd, path.c_str(), O_PATH | O_CLOEXEC | nofollow);
  }));
  struct stat st;
  if (!at.valid() || fstat(at.get(), &st) != 0) {
    return Fail(Error::Path("open", name, errno));
  }
  // O_PATH|O_NOFOLLOW opens the link itself; a plain open would refuse it.
  if (S_ISLNK(st.st_mode)) return Fail(Error::Path("open", name, ELOOP));
  if (!S_ISREG(st.st_mode)) return at;  // refused by its type when read
  UniqueFd fd(reopenForRead(at.get(), dirfd, path, st));
  if (!fd.valid()) return Fail(Error::Path("open", name, errno));
  return fd;
}

Result<std::string> ReadOpenRegularFile(int fd, std::string_view shown,
                                        size_t max_bytes) {
  const std::string context = "read " + std::string(shown);
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Error::Path("read", shown, errno));
  // A directory keeps the system's own wording, as read(2) would give it.
  if (S_ISDIR(st.st_mode)) return Fail(Error::Path("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(context + ": not a regular file (" +
                      std::string(FileTypeName(st.st_mode)) + ")"));
  }
  const std::string too_large =
      context + ": file larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Fail(Error(too_large));
  }
  std::string out;
  // Room for the whole file at once, so that a file of the size fstat gave
  // is read without the string moving (and leaving a copy behind).
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[kReadChunk];
  // The stack copy goes too: the next deep call would not overwrite all
  // of it, and it would stay readable in the idle agent's memory.
  struct WipeBuf {
    char* p;
    ~WipeBuf() { explicit_bzero(p, kReadChunk); }
  } wipe_buf{buf};
  for (;;) {
    const ssize_t n = RetryEintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) {
      Wipe(out);
      return Fail(Error::Path("read", shown, errno));
    }
    if (n == 0) return out;
    // Checked as the bytes arrive: st_size says nothing about a file that
    // grows while it is read, or about files such as those in /proc.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      Wipe(out);
      return Fail(Error(too_large));
    }
    AppendWiping(out, buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes,
                                    int extra_flags) {
  auto fd = OpenForRead(AT_FDCWD, path, extra_flags);
  if (!fd) return Fail(fd.error());
  return ReadOpenRegularFile(fd->get(), path, max_bytes);
}

}  // namespace corvane
