// Atomic, digest-comparing file writes for certificate and key files.
//
// A target is never visible half-written: content goes to a temporary file
// in the target's directory, is synced, gets its mode and owner, and then
// replaces the target with one rename. A target that already holds exactly
// the new content is left alone (mtime, mode and owner untouched).
//
// The directory sync that makes the rename survive a power loss can be left
// owed in a DirSyncs, which the caller hands on to the save of the record
// that vouches for the files (the state file): a recorded serial never
// becomes durable ahead of the files it stands for, and a cycle that
// replaces many files pays one sync per directory instead of one per file
// (each is a journal commit, as costly as the file's own).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/fileio.hpp"

namespace corvane::fsatomic {

// Numeric owner and group to apply; -1 means "no change" for either.
struct Ownership {
  int64_t UID = -1;
  int64_t GID = -1;
};

struct WriteResult {
  bool changed = false;  // the target was replaced
  std::string digest;    // hex SHA-256 of the data
};

class PreparedFile;

// The directory syncs that renames still owe: a descriptor of each
// directory a deferring writer replaced a file in, synced once however many
// of its files were replaced. Whoever records durably what those files hold
// passes the same object to that record's save, which syncs them first.
// Owns its descriptors. Destroying it syncs whatever is still owed, so a
// rename never goes without its sync when no save follows. A failed sync is
// not reported: the files are already in place, and on ext4 and XFS an
// earlier journal commit (any fsync) has usually carried the renames
// already. One thread at a time.
class DirSyncs {
 public:
  DirSyncs() = default;
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;
  ~DirSyncs();

  // Syncs each directory still owed, once, and forgets it.
  void SyncAll();
  // The directories still owed a sync, as the written paths name them, in
  // name order.
  std::vector<std::string> Owed() const;

 private:
  friend class PreparedFile;
  // Owes a sync of `dir`, named `name`, keeping its own duplicate of the
  // descriptor, so the later sync needs no name lookup. A directory
  // already owed is kept once.
  void owe(const std::string& name, int dir);

  std::map<std::string, UniqueFd> dirs_;
};

// Hex SHA-256 (64 lower-case characters).
std::string SHA256Hex(std::string_view data);

// Writes `data` to `path` atomically with permission bits `mode & 0777` and,
// when given, `ownership`. The directory is resolved safely and every step
// works on its descriptor or on the open temporary file (fileutil.hpp). On
// error the target is untouched and no temporary file is left. Errors:
// "mkdir DIR: ...", "unsafe path ...", "create temp in DIR: ...",
// "write temp: ...", "sync temp: ...", "chmod temp: ...",
// "chown temp: chown TMP: ...", "close temp: ...", "rename temp -> PATH: ...".
// The comparison with the current content reads only a regular file (up to
// a few MiB) and follows a symbolic link at `path`; anything else counts as
// different. A write replaces the link itself, not the file it points to.
// After a replacement the target's directory is owed a sync in `deferred`,
// or, when that is null, synced before returning. Ids outside uid_t/gid_t
// other than -1 fail as "chown temp: chown TMP: Invalid argument".
Result<WriteResult> WriteFileAtomic(const std::string& path,
                                    std::string_view data, uint32_t mode,
                                    std::optional<Ownership> ownership,
                                    DirSyncs* deferred);

// One file of WriteFilesAtomic.
struct FileContent {
  std::string path;
  std::string_view data;
};

// Writes several files as one replacement: each file whose content differs
// is prepared completely (written, synced, mode, owner) before the first
// rename, and only then are the targets replaced, in the order given. A
// failure before the renames leaves every target as it was and no temporary
// file; a failed rename leaves the targets renamed before it replaced.
// Results in the order of `files`; errors and directory syncs as
// WriteFileAtomic's.
Result<std::vector<WriteResult>> WriteFilesAtomic(
    const std::vector<FileContent>& files, uint32_t mode,
    std::optional<Ownership> ownership, DirSyncs* deferred);

}  // namespace corvane::fsatomic
