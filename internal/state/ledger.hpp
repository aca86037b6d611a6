// The ledger: what the agent must remember about each entry across restarts
// beyond the serial it deployed. The state file's format is fixed (a map of
// serials that other tools read), so everything else the agent keeps lives
// in one small JSON file beside it, "ledger.json" in the state file's
// directory.
//
// Each feature owns a section of an entry's record: a JSON value it encodes
// and decodes itself (for example the time of the last expiry warning).
// The ledger does not interpret sections, so a section written by a newer
// agent passes unchanged through an older one that does not know it, and a
// feature that cannot decode its own section treats it as absent.
//
// File:
//   {"version": 1, "entries": {"NAME": {"SECTION": VALUE, ...}, ...}}
// written with sorted keys, mode 0644 (like the state file, so that an
// ordinary user can read what is deployed), owner the agent's. Used from
// the main thread only.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::state {

class Ledger {
 public:
  // "ledger.json" in the directory of the state file at `state_path`.
  static std::string PathFor(const std::string& state_path);

  // Reads the ledger at `path`. A missing file gives an empty ledger and
  // creates nothing. Only a regular file of at most 4 MiB is read, without
  // blocking. Errors: "read ledger PATH: ...", "decode ledger PATH: ..."
  // (the decoder's error without an echo of the file's bytes). A file the
  // agent cannot use must not stop it: callers move it aside (MoveAside)
  // and go on with an empty ledger.
  static Result<Ledger> Load(const std::string& path);

  // Section `section` of entry `name`, or nullptr when absent.
  const nlohmann::json* Get(std::string_view name,
                            std::string_view section) const;
  // Sets section `section` of entry `name` to `value`; null erases it. The
  // ledger is dirty afterwards only when something changed.
  void Put(const std::string& name, const std::string& section,
           nlohmann::json value);
  void Erase(std::string_view name, std::string_view section);
  // Entries that hold at least one section, in name order.
  std::vector<std::string> Names() const;

  // Whether memory differs from what the file holds, as far as this
  // object knows.
  bool Dirty() const { return dirty_; }

  // When dirty: first syncs the directories `files` still owes (the ledger
  // may vouch for files, like the state), then replaces the file atomically
  // (temporary ".tmp-ledger-*", fsync, mode 0644, rename, directory sync)
  // and clears the dirty mark. On error the previous file is intact, no
  // temporary file is left and the ledger stays dirty, so the next save
  // tries again. Errors: "mkdir ledger dir DIR: ...", "unsafe path ...",
  // "create temp ledger: ...", "write temp ledger: ...", ...,
  // "rename temp ledger -> PATH: ...".
  Status Save(const std::string& path, fsatomic::DirSyncs& files);

  // The exact bytes Save writes.
  std::string Encode() const;

 private:
  std::map<std::string, nlohmann::json, std::less<>> entries_;
  bool dirty_ = false;
};

// Renames the file at `path` to "PATH.corrupt-YYYYMMDDTHHMMSSZ" (UTC, the
// time `now`) in its own directory, so that a file the agent cannot read
// is kept for a person to look at and no longer stops the agent. The
// directory is resolved safely; a missing file is not an error. Returns the
// new path. Error: "move aside PATH: ...".
Result<std::string> MoveAside(const std::string& path, int64_t now);

}  // namespace corvane::state
