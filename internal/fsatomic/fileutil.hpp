// Low-level file-system helpers shared by the program's atomic writers
// (certificate files in this module, the state file in internal/state).
//
// Every write works on descriptors, not names: the target's directory is
// resolved once, component by component, under the unsafe-transition rule
// below, and every later step (creating the temporary file, its mode and
// owner, the rename, the directory sync, removing the temporary file) is
// relative to that directory's descriptor or done on the open file. A local
// user who can write a directory on the path cannot redirect any of them by
// swapping a name for a symbolic link while the write runs.
//
// Unsafe transitions: while the walk is in a directory owned by root (or by
// the process's own user) any step is allowed; once it is in a directory owned
// by another user, every further component, and every symbolic link met there
// together with the directory it leads to, must be owned by that same user.
// Otherwise the user could point root's writes at a directory of their
// choosing. A directory that others can write (a group or other write bit
// without the sticky bit, or a write ACL entry, which shows in the group
// bits) counts as held by others, whoever owns it: beyond it only root's
// (or the process's own) directories are entered and no symbolic link is
// followed. In a sticky directory that others can write (such as /tmp) a
// symbolic link is followed only when root, the process's user or the
// directory's owner owns it, the kernel's protected_symlinks rule, which
// does not guard the walk's own reading of links.
//
// System calls are retried on EINTR (except close), and errors keep the
// system's message: calls on a path fail as "op PATH: strerror".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/fileio.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::fsatomic {

// The kind of the errors that report an unsafe transition.
inline constexpr std::string_view kUnsafePathKind = kind::kUnsafePath;

// The directory part of `path`: everything before the last slash, without
// trailing slashes; "." when there is no slash, "/" for a top-level name.
std::string DirName(std::string_view path);

// The last component of `path` (after the last slash).
std::string BaseName(std::string_view path);

// Opens the directory `dir` for the *at calls of a write, resolving it from
// "/" (or from the working directory for a relative path) one component at
// a time under the unsafe-transition rule. With `create_mode`, a missing
// component is created with that mode (subject to the umask); a directory
// created inside a directory of another user is given to that user, so that
// the next walk finds the tree consistent (one created in a directory others
// can write stays the process's). Symbolic links are followed
// (at most 40), but nothing is created at or below one.
// Errors: "mkdir COMPONENT: strerror" (a component could not be created, or
// is not a directory), "open COMPONENT: strerror", and, of kind
// kUnsafePathKind, "unsafe path COMPONENT: directory owned by uid B in a
// directory owned by uid A" (or "in a directory others can write", "in a
// sticky directory owned by uid A"), the same for a "symbolic link owned by
// uid B", or "unsafe path COMPONENT: symbolic link owned by uid A leads to
// a directory owned by uid B".
// With `created`, every directory the walk made is appended to it (as shown
// in messages, outermost first), on success and on failure alike, so that
// the caller can tell of it; this module does not log.
Result<UniqueFd> OpenDirSafely(const std::string& dir,
                               std::optional<mode_t> create_mode,
                               std::vector<std::string>* created = nullptr);

// A file the process may take as its own input: credentials, trust roots,
// programs it runs as root.
struct TrustedFile {
  UniqueFd fd;  // readable for a regular file (base/fileio.hpp OpenForRead)
  struct stat st {};
};

// What a trusted file is for.
enum class TrustUse {
  kRead,  // read through the descriptor checked (credentials, trust roots)
  kRun,   // run by its path afterwards (a program)
};

// Opens the file at `path` only when nobody but root or the process's user
// can have chosen its content: its directory is resolved with the walk
// above (nothing created), and the file must be a regular file owned by
// root or the process's user that neither group nor others may write.
// Nothing but a regular file is ever opened for reading. With
// TrustUse::kRead a symbolic link at the last component is refused. A
// program (TrustUse::kRun) is run by its path after the check, so the
// directory holding it must be one only root or the process can change,
// and a link at the last component is followed when root or the process
// owns it, to a file under the same rule (as /usr/bin/sh leads to dash).
// Errors: OpenDirSafely's for the directory, "open PATH: strerror" (ELOOP
// for a symbolic link), and "PATH is not a regular file (KIND)", "PATH is
// owned by uid N", "PATH is writable by group or others (mode 0664)",
// "PATH is in a directory others can write" (or "in a directory owned by
// uid N"), "PATH is a symbolic link owned by uid N".
Result<TrustedFile> OpenTrustedFile(const std::string& path,
                                    TrustUse use = TrustUse::kRead);

// How a replacement names its temporary file and words its errors.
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
  // Where the directory sync after the rename is left owed; null syncs the
  // directory at once.
  DirSyncs* defer_dir_sync = nullptr;
};

// A complete temporary file waiting to replace its target: written,
// synced, with its mode and owner, closed. Commit renames it onto the
// target; until then the target is untouched, and a PreparedFile dropped
// without a successful Commit removes its temporary file.
class PreparedFile {
 public:
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&&) = delete;
  PreparedFile(const PreparedFile&) = delete;
  ~PreparedFile();

  // Renames the temporary file onto the target, then syncs the directory
  // (or owes that sync in the options' DirSyncs) so that the rename
  // survives a crash; a failed directory sync is not reported, the file
  // being in place. Error: "rename <noun> -> PATH: rename TMP PATH: strerror",
  // with the target untouched.
  Status Commit();

 private:
  friend Result<PreparedFile> PrepareFile(UniqueFd dir, const std::string& path,
                                          std::string_view data,
                                          const ReplaceOptions& opts);
  PreparedFile() = default;

  UniqueFd dir_;
  std::string dir_path_;  // for messages and the deferred sync
  std::string path_;      // the target as given
  std::string name_;      // the target's name in dir_
  std::string temp_;      // the temporary file's name in dir_, "" once gone
  std::string noun_;
  DirSyncs* defer_sync_ = nullptr;
};

// Prepares the replacement of `path`, whose directory `dir` was opened
// with OpenDirSafely: creates PREFIX<random> in it exclusively (mode 0600,
// never through a symbolic link), writes and fsyncs `data`, applies the
// mode and ownership to the open file, and closes it. On error nothing is
// left behind and `path` is untouched. Errors (each wrapping the system's,
// which names the temporary file TMP):
// "<create_context>: open TMP: ...", "write <noun>: write TMP: ...",
// "sync <noun>: fsync TMP: ...", "chmod <noun>: chmod TMP: ...",
// "chown <noun>: chown TMP: ...", "close <noun>: close TMP: ...".
Result<PreparedFile> PrepareFile(UniqueFd dir, const std::string& path,
                                 std::string_view data,
                                 const ReplaceOptions& opts);

// UpdateAccess (write.hpp) for `name` in `dir`, a directory opened with
// OpenDirSafely; `path` names the file in messages and in the result.
Result<std::optional<AccessUpdate>> UpdateAccessAt(
    int dir, const std::string& name, const std::string& path, uint32_t mode,
    std::optional<Ownership> ownership);

}  // namespace corvane::fsatomic
