// The program's one file layer: an owned descriptor, retry on EINTR, a
// bounded and typed whole-file read, and a write of a whole buffer.
//
// Every file the program reads from outside (configuration, state file,
// crash report, the current content of a certificate file) goes through
// ReadRegularFile: it is opened without blocking (a FIFO with no writer
// does not hang the open), only a regular file is read, and never more than
// the caller's cap, so a FIFO, a device such as /dev/zero or a huge file
// fails at once with an error that says so instead of hanging or growing
// until the process aborts.
//
// Errors keep the system's message and the path: "open PATH: strerror"
// (sys_errno() tells which, e.g. ENOENT), "read PATH: strerror",
// "read PATH: not a regular file (FIFO)", "read PATH: file larger than N
// bytes".
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane {

// Runs `call` again while it fails with EINTR; errno is left as the last
// call set it.
template <class F>
auto RetryEintr(F call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Move-only owner of a file descriptor; the destructor closes it and ignores
// errors. Use Close() where a failed close means lost data.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release();
  // Closes the descriptor now. It is released even when close fails, and
  // close is not repeated on EINTR: Linux frees the descriptor regardless,
  // and a second close could hit a descriptor reused by someone else.
  Status Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. Error: the
// bare system message (Error::Errno) of the failing write; a write that
// takes no byte counts as EIO rather than being retried forever. What was
// written before a failure stays written.
Status WriteAll(int fd, std::string_view data);

// WriteAll without the Error: 0 when everything is written, else the errno
// of the failing write. It allocates nothing and uses only write(2), so the
// fatal-signal handler writes its report with it.
int WriteAllOrErrno(int fd, std::string_view data);

// What kind of file `mode` describes, in words: "FIFO", "directory", ...
std::string_view FileTypeName(mode_t mode);

// The permission, set-id and sticky bits of `mode` as four octal digits:
// "0640".
std::string OctalMode(mode_t mode);

// Opens `path` relative to `dirfd` (AT_FDCWD for the working directory)
// for reading without opening anything but a regular file: the name is
// first opened with O_PATH (no driver's open runs, so a device, a FIFO or a
// socket there feels nothing) and looked at with fstat; only a regular file
// is then opened for reading, through /proc/self/fd, so that the file
// looked at is the file read. Anything else comes back as the O_PATH
// descriptor, which ReadOpenRegularFile refuses for its type without
// reading. The read descriptor has O_CLOEXEC, O_NOCTTY and O_NONBLOCK.
// `extra_flags` may hold O_NOFOLLOW: a symbolic link at the last component
// then fails as ELOOP. Error: "open SHOWN: strerror" with `shown` as the
// path in the message (empty: `path`).
Result<UniqueFd> OpenForRead(int dirfd, const std::string& path,
                             int extra_flags = 0, std::string_view shown = {});

// The whole content of the open file `fd`, accepted only when fstat says it
// is a regular file of at most `max_bytes` (checked again while reading, so
// a file that grows meanwhile fails too). `shown` names it in errors. The
// buffers the bytes pass through are wiped, so that reading a key file
// leaves no copy of it behind.
Result<std::string> ReadOpenRegularFile(int fd, std::string_view shown,
                                        size_t max_bytes);

// OpenForRead(AT_FDCWD, path, extra_flags), then ReadOpenRegularFile.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes,
                                    int extra_flags = 0);

}  // namespace corvane
