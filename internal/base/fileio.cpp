#include "internal/base/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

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

Result<UniqueFd> OpenForRead(int dirfd, const std::string& path,
                             int extra_flags, std::string_view shown) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one; for a regular file the flag changes nothing.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags;
  UniqueFd fd(RetryEintr([&] { return openat(dirfd, path.c_str(), flags); }));
  if (!fd.valid()) {
    return Fail(Error::Path("open", shown.empty() ? path : shown, errno));
  }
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
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) return Fail(Error::Path("read", shown, errno));
    if (n == 0) return out;
    // Checked as the bytes arrive: st_size says nothing about a file that
    // grows while it is read, or about files such as those in /proc.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(Error(too_large));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes,
                                    int extra_flags) {
  auto fd = OpenForRead(AT_FDCWD, path, extra_flags);
  if (!fd) return Fail(fd.error());
  return ReadOpenRegularFile(fd->get(), path, max_bytes);
}

}  // namespace corvane
