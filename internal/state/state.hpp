// The sync state store: the serial last deployed per certificate entry name,
// persisted as a small JSON file.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::state {

// Why Load failed: the file could not be read (no permission, a FIFO, a
// device or a symbolic link in its place, an unsafe directory), or it was
// read and holds no state (larger than a state file may be, or not
// decodable), which only a damaged file of the agent's own can be.
enum class LoadFailure { kUnreadable, kBadContent };

// The most a state file may hold, for the reader and the writer alike.
inline constexpr size_t kMaxStateBytes = 4 << 20;

class State {
 public:
  // An empty state.
  static State New() { return State(); }
  // Reads the state file; a missing file gives an empty state and creates
  // nothing. Reading is lenient: unknown keys are ignored, "serial_by_name"
  // also matches ignoring ASCII case, and null (for the whole file or the
  // map) gives an empty map. An empty file, a top level other than an object
  // or null, a serial that is not a string, or anything but white space
  // after the value is a decode error. The directory is resolved safely
  // (fsatomic/fileutil.hpp), a symbolic link in the file's place is not
  // followed, and only a regular file of at most kMaxStateBytes is read,
  // without blocking: a FIFO or device there fails at once, unopened.
  // Errors: "read state file PATH: ...", "decode state file PATH: ..."
  // (the decoder's reason and position, never the bytes read); `why`, when
  // given, is set to which kind of failure it was.
  static Result<State> Load(const std::string& path,
                            LoadFailure* why = nullptr);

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
  // A file the reader would refuse is never written: over kMaxStateBytes
  // fails as "marshal state: N bytes, more than 4194304".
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
