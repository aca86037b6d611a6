// The sync state store: the serial last deployed per certificate entry name,
// persisted as a small JSON file.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::state {

class State {
 public:
  // An empty state.
  static State New() { return State(); }
  // Reads the state file; a missing file gives an empty state and creates
  // nothing. Reading is lenient: unknown keys are ignored, "serial_by_name"
  // also matches ignoring ASCII case, and null (for the whole file or the
  // map) gives an empty map. An empty file, a top level other than an object
  // or null, a serial that is not a string, or anything but white space
  // after the value is a decode error. Only a regular file of at most 4 MiB
  // is read, without blocking: a FIFO or device there fails at once.
  // Errors: "read state file PATH: ...", "decode state file PATH: ...".
  static Result<State> Load(const std::string& path);

  std::optional<std::string> Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& serial);

  // First syncs every directory `files` still owes a sync (those of the
  // certificate files written for this record), so that no serial is
  // recorded durably ahead of its files; then rewrites the state file
  // atomically (mode 0644) and syncs its directory. On error the previous
  // file is intact and no temporary file is left; the in-memory state is
  // unchanged.
  // Ownership is never changed.
  // The directory is resolved safely, and every step works on its
  // descriptor or the open temporary file (fsatomic/fileutil.hpp).
  // Errors: "mkdir state dir DIR: ...", "unsafe path ...",
  // "create temp state: ...",
  // "write temp state: ...", "sync temp state: ...", "close temp state: ...",
  // "chmod temp state: ...", "rename temp state -> PATH: ...".
  Status Save(const std::string& path, fsatomic::DirSyncs& files) const;

  // The exact bytes Save writes (trailing newline included).
  std::string Encode() const;

  std::map<std::string, std::string> SerialByName;
};

}  // namespace corvane::state
