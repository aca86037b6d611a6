// Atomic, digest-comparing file writes for certificate and key files.
//
// A target is never visible half-written: content goes to a temporary file
// in the target's directory, is synced, gets its mode and owner, and then
// replaces the target with one rename; the directory is synced afterwards so
// the rename survives a power loss. A target that already holds exactly the
// new content is left alone (mtime, mode and owner untouched).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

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
// when given, `ownership`. On error the target is untouched and no temporary
// file is left. Errors: "mkdir DIR: ...", "create temp in DIR: ...",
// "write temp: ...", "sync temp: ...", "close temp: ...", "chmod temp: ...",
// "chown temp: chown TMP: ...", "rename temp -> PATH: ...".
// The comparison with the current content follows a symbolic link at
// `path`; a write replaces the link itself, not the file it points to.
// A failed sync of the directory after the rename is not an error (the
// target has already been replaced). Ids outside uid_t/gid_t other than -1
// fail as "chown temp: chown TMP: Invalid argument".
Result<WriteResult> WriteFileAtomic(const std::string& path,
                                    std::string_view data, uint32_t mode,
                                    std::optional<Ownership> ownership);

}  // namespace corvane::fsatomic
