// One agent per state directory. The state file, the ledger and the crash
// report beside it are each rewritten whole from what one process holds in
// memory, so a second agent on the same directory (a manual -once beside
// the running service, a second unit by mistake) would undo the first's
// records and repeat its warnings. Each agent therefore holds an exclusive
// flock on the file "lock" in the state directory for its whole life; the
// kernel lets go when the process ends, however it ends.
//
// Main thread only; the descriptor is close-on-exec, so a child (systemctl)
// never holds the lock.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fileio.hpp"

namespace corvane::run {

// "lock" in the directory of the state file at `state_path`.
std::string LockPathFor(const std::string& state_path);

// Opens (creating it with mode 0600, and its directory with 0755, when
// missing) the lock file at `lock_path`, which must be a regular file, and
// takes an exclusive flock on it. When another process holds it, tries
// again until `wait` has passed or `ctx` is cancelled. The returned
// descriptor holds the lock until it is closed. Errors: LockInUse ones
// ("lock PATH: Resource temporarily unavailable") when the lock stayed
// taken, and the walk's, "open PATH: ...", "lock PATH: not a regular file"
// or "lock PATH: ..." when it could not be tried.
Result<UniqueFd> LockStateDir(const std::string& lock_path,
                              std::chrono::nanoseconds wait,
                              const Context& ctx);

// Whether `err`, from LockStateDir, says another process holds the lock.
bool LockInUse(const Error& err);

}  // namespace corvane::run
