// Atomic, digest-comparing file writes for certificate and key files.
//
// A target is never visible half-written: content goes to a temporary file
// in the target's directory, is synced, gets its mode and owner, and then
// replaces the target with one rename. A target that already holds exactly
// the new content is left alone (mtime, mode and owner untouched).
//
// The directory sync that makes the rename survive a power loss can be left
// owed in a DirSyncs (dirsyncs.hpp), which the caller hands on to the save
// of the record that vouches for the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/fsatomic/dirsyncs.hpp"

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

// Hex SHA-256 (64 lower-case characters).
std::string SHA256Hex(std::string_view data);

// Writes `data` to `path` atomically with permission bits `mode & 0777` and,
// when given, `ownership`. The directory is resolved safely and every step
// works on its descriptor or on the open temporary file (fileutil.hpp). On
// error the target is untouched and no temporary file is left. Errors:
// "mkdir DIR: ...", "unsafe path ...", "create temp in DIR: ...",
// "write temp: ...", "sync temp: ...", "chmod temp: ...",
// "chown temp: chown TMP: ...", "close temp: ...", "rename temp -> PATH: ...".
// The comparison with the current content opens and reads only a regular
// file (up to a few MiB) and follows a symbolic link at `path`; anything
// else (a device, a FIFO) counts as different without being opened. A write
// replaces the link itself, not the file it points to. After a replacement the
// target's directory is owed a sync in `deferred`, or, when that is null,
// synced before returning. Ids outside uid_t/gid_t other than -1 fail as "chown
// temp: chown TMP: Invalid argument".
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
