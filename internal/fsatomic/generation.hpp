// The previous generation of a replaced file, kept recoverable until the
// deployment that replaced it is known to be good.
//
// Before a rename replaces a file, PreparedFile::KeepPrevious (fileutil.hpp)
// links the old file under a reserved name in the same directory:
// ".corvane-prev-" followed by the file's own name. Putting it back is then
// one rename, whatever the file holds (a key, a link), and nothing is
// copied anywhere new. The reserved prefix is the agent's own, like
// ".tmp-corvane-": no configured target starts with it.
//
// These functions work from a path alone, so that a transaction found
// unfinished at start-up is finished by the same code that rolls back a
// failed one in the running agent. Every step is relative to the safely
// opened directory (OpenDirSafely) and never follows a symbolic link at
// the file's own name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::fsatomic {

inline constexpr std::string_view kPreviousPrefix = ".corvane-prev-";

// The reserved name of the previous generation of the file named `name`.
std::string PreviousName(std::string_view name);

// Puts the previous generation of `path` back: with `absent` (there was no
// file before), removes what is at `path` now; otherwise renames the
// reserved link onto `path`. A reserved link that is not there means the
// file was never replaced, or was put back already, and is no error, so a
// restore can be repeated after a crash. The directory is synced before
// returning. Errors: "restore PATH: ..." (the walk's or the system's).
Status RestorePrevious(const std::string& path, bool absent);

// Removes the reserved link of `path`, once the new file is known to be
// good; a missing one is no error. The directory is synced. Error:
// "drop previous PATH: ...".
Status DropPrevious(const std::string& path);

// Whether a reserved link of `path` exists (a missing directory: false).
bool HasPrevious(const std::string& path);

// Whether what is at `path` is still its previous generation, that is, the
// file was not replaced: with `absent`, nothing is there (nor is the
// directory); otherwise the name and its reserved link are one inode.
// False when the file was replaced, or when the reserved link is gone (put
// back or dropped already). Errors: "look at PATH: ..." when either name
// cannot be looked at for another reason.
Result<bool> IsPrevious(const std::string& path, bool absent);

}  // namespace corvane::fsatomic
