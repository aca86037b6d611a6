// Low-level file-system helpers shared by the program's atomic writers
// (certificate files in this module, the state file in internal/state).
//
// Every helper retries a system call interrupted by a signal (EINTR), except
// close, and keeps the system's message in its errors: calls on a path fail
// as "op PATH: strerror", calls on a descriptor as the bare strerror.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::fsatomic {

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
  // Closes the descriptor now. It is released even when close fails, and
  // close is not repeated on EINTR: Linux frees the descriptor regardless,
  // and a second close could hit a descriptor reused by someone else.
  Status Close();

 private:
  int fd_ = -1;
};

// Removes a path when it goes out of scope, ignoring any error (a path that
// is already gone is the normal case after a successful rename).
class TempPathGuard {
 public:
  explicit TempPathGuard(std::string path) : path_(std::move(path)) {}
  ~TempPathGuard();
  TempPathGuard(const TempPathGuard&) = delete;
  TempPathGuard& operator=(const TempPathGuard&) = delete;

 private:
  std::string path_;
};

// The directory part of `path`: everything before the last slash, without
// trailing slashes; "." when there is no slash, "/" for a top-level name.
std::string DirName(std::string_view path);

// The whole content of the file at `path`, following symbolic links.
// Errors: "open PATH: ...", "read PATH: ..." (sys_errno() says which errno,
// e.g. ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and any missing parents with `mode` (subject to the umask).
// An existing directory is success; an existing non-directory fails with
// ENOTDIR. Errors: "mkdir COMPONENT: ..." naming the component that failed.
Status MkdirAll(const std::string& dir, mode_t mode);

// Flushes the directory entry changes of `dir` (a rename, a creation) to
// stable storage. Errors: "open DIR: ...", "sync DIR: ...".
Status SyncDir(const std::string& dir);

// The directories whose sync is deferred until SyncPendingDirs (write.hpp),
// in name order. For tests.
std::vector<std::string> PendingDirSyncs();

// How ReplaceFile names its temporary file and words its errors.
struct ReplaceOptions {
  // Name prefix of the temporary file; a random decimal number follows.
  std::string temp_prefix;
  // The temporary's name in error contexts: "temp" gives "write temp: ...".
  std::string noun;
  // Context of a failed temporary-file creation, e.g. "create temp in DIR".
  std::string create_context;
  // Permission bits of the final file; only mode & 0777 is applied.
  uint32_t mode = 0600;
  // Owner and group to apply, or none to keep the creating process's.
  std::optional<Ownership> ownership;
  // Leave the directory sync after the rename to the next SyncPendingDirs
  // instead of doing it at once.
  bool defer_dir_sync = false;
};

// Replaces `path` with a file holding `data`, never showing a partial file:
// creates a temporary file in `dir` (the existing directory of `path`)
// exclusively with mode 0600, writes and fsyncs it, closes it, applies the
// mode and ownership, renames it onto `path` and finally syncs `dir` so the
// rename itself survives a crash (or, with defer_dir_sync, records `dir` for
// SyncPendingDirs). The temporary path is removed on every
// return. A failure of the final directory sync is not reported: the file is
// already in place, and reporting a failed write would be false.
// Errors (each wrapping the system's): "<create_context>: open TMP: ...",
// "write <noun>: ...", "sync <noun>: ...", "close <noun>: ...",
// "chmod <noun>: chmod TMP: ...", "chown <noun>: chown TMP: ...",
// "rename <noun> -> PATH: rename TMP PATH: ...". On error `path` is
// untouched.
Status ReplaceFile(const std::string& path, const std::string& dir,
                   std::string_view data, const ReplaceOptions& opts);

}  // namespace corvane::fsatomic
