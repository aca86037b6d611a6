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
#include <functional>
#include <memory>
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

// The access a file was given in place: its content was already right, its
// mode or owner was not. What the file has now.
struct AccessUpdate {
  std::string path;
  uint32_t mode = 0;  // permission bits
  int64_t uid = -1;
  int64_t gid = -1;
};

// What a write did besides replacing targets, for the caller to tell (this
// module never logs). Filled as the write goes, so on failure too.
struct WriteNotes {
  std::vector<std::string> created_dirs;  // outermost first
  std::vector<AccessUpdate> access_updated;
  // Targets replaced: what vouches for the old files must know whether
  // they are all still there, after a failed rename too.
  size_t replaced = 0;
};

// Hex SHA-256 (64 lower-case characters).
std::string SHA256Hex(std::string_view data);

// Writes `data` to `path` atomically with permission bits `mode & 0777` and,
// when given, `ownership`. The directory is resolved safely and every step
// works on its descriptor or on the open temporary file (fileutil.hpp). On
// error the target is untouched and no temporary file is left. A target
// that already holds `data` is not rewritten, but when its mode or owner
// differs from the ones asked for they are set on it in place
// (UpdateAccess), so that a changed configuration reaches files whose
// content did not change. Directories made and access set are noted in
// `notes` when given. Errors:
// "mkdir DIR: ...", "unsafe path ...", "create temp in DIR: ...",
// "write temp: write TMP: ...", "sync temp: fsync TMP: ...", "chmod temp:
// ...", "chown temp: chown TMP: ...", "close temp: close TMP: ...",
// "rename temp -> PATH: ...", where TMP is the temporary file in the
// target's directory.
// The comparison with the current content opens and reads only a regular
// file (up to a few MiB) and follows a symbolic link at `path`; anything
// else (a device, a FIFO) counts as different without being opened. A write
// replaces the link itself, not the file it points to. After a replacement
// the target's directory is owed a sync in `deferred`, or, when that is
// null, synced before returning. Ids outside uid_t/gid_t other than -1 fail
// as "chown temp: chown TMP: Invalid argument"; setting the access of a
// matching target fails as UpdateAccess does.
Result<WriteResult> WriteFileAtomic(const std::string& path,
                                    std::string_view data, uint32_t mode,
                                    std::optional<Ownership> ownership,
                                    DirSyncs* deferred,
                                    WriteNotes* notes = nullptr);

// One file of WriteFilesAtomic.
struct FileContent {
  std::string path;
  std::string_view data;
};

class PreparedFile;

// One file of StageFiles, with its own access.
struct PlannedFile {
  std::string path;
  std::string_view data;
  uint32_t mode = 0600;  // permission bits; only mode & 0777 is applied
  std::optional<Ownership> ownership;
  // When set, whether the current content (read as for the byte
  // comparison, and wiped after) already stands for `data`, in place of
  // that comparison: for an encoding with random salts, whose bytes never
  // repeat although what it holds does.
  std::function<bool(std::string_view current)> same = nullptr;
};

// Whether the file at `f.path` holds exactly `f.data` (or what f.same
// accepts): the comparison StageFiles and WriteFileAtomic make before
// deciding to replace a target, without writing anything. The directory is
// walked safely and never created; anything but a readable regular file (a
// link is followed) counts as different, as for them.
bool Holds(const PlannedFile& f);

// A file of a staged replacement: what the write will have done and, when
// the content differs, the complete temporary file waiting for its rename.
struct StagedFile {
  WriteResult result;
  std::unique_ptr<PreparedFile> prepared;  // null: the content matches
};

// The first half of WriteFilesAtomic for files that may differ in access:
// every file whose content differs is prepared completely (written,
// synced, mode, owner; fileutil.hpp PreparedFile), and a file whose content
// matches gets its access set in place. Nothing is renamed: the caller
// commits the prepared files (and may first keep their previous
// generation, PreparedFile::KeepPrevious). A failure leaves every target as
// it was and no temporary file. Errors as WriteFileAtomic's; `notes` as
// WriteFilesAtomic's (nothing replaced yet).
Result<std::vector<StagedFile>> StageFiles(
    const std::vector<PlannedFile>& files, DirSyncs* deferred,
    WriteNotes* notes = nullptr);

// The second half of WriteFilesAtomic: calls `before_replace` (when given;
// also when no file differs), then renames the prepared files of `staged`
// onto their targets in order, counting them in `notes->replaced` (when
// given). Errors: before_replace's, with every target as it was; or the
// rename's, with the targets renamed before it replaced.
Status CommitStaged(std::vector<StagedFile>& staged, WriteNotes* notes,
                    const std::function<Status()>& before_replace = nullptr);

// Writes several files as one replacement: each file whose content differs
// is prepared completely (written, synced, mode, owner) before the first
// rename, and only then are the targets replaced, in the order given. A
// failure before the renames leaves every target as it was and no temporary
// file; a failed rename leaves the targets renamed before it replaced.
// Results in the order of `files`; errors and directory syncs as
// WriteFileAtomic's; `notes` as WriteFileAtomic's, with the number of
// targets replaced (on error too). `before_replace`, when given, is called
// once every file is prepared (also when none differs) and before the
// first rename: a record vouching for the old files can be withdrawn then,
// when nothing but the renames can fail any more. Its error is returned,
// with every target as it was and no temporary file left.
Result<std::vector<WriteResult>> WriteFilesAtomic(
    const std::vector<FileContent>& files, uint32_t mode,
    std::optional<Ownership> ownership, DirSyncs* deferred,
    WriteNotes* notes = nullptr,
    const std::function<Status()>& before_replace = nullptr);

// Gives the regular file at `path` the permission bits `mode & 0777` and,
// when given, `ownership`, where they differ, without reading or replacing
// it: the file is looked at with one stat, and changed relative to its
// safely opened directory (never created here) through a descriptor, never
// through a symbolic link. The permission bits are first narrowed to what
// both the old and the new mode allow, then the owner is changed, then the
// new bits are set, so no user can read it at any point who could read it
// neither before nor after. Returns what the file has now when something
// changed; none when nothing had to, and when there is nothing here to
// change: no directory, no file, or a symbolic link or anything else than a
// regular file at `path`. Errors: the walk's, "stat PATH: ...",
// "chown PATH: ...", "chmod PATH: ..." (an earlier step may have been done).
Result<std::optional<AccessUpdate>> UpdateAccess(
    const std::string& path, uint32_t mode, std::optional<Ownership> ownership);

}  // namespace corvane::fsatomic
