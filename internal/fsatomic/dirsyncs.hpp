// The directory syncs that renames still owe.
//
// A rename survives a power loss only once its directory is synced. A
// writer that defers that sync owes it in a DirSyncs, which the caller
// hands on to the save of the record that vouches for the files (the state
// file): a recorded serial never becomes durable ahead of the files it
// stands for, and a cycle that replaces many files pays one sync per
// directory instead of one per file (each is a journal commit, as costly
// as the file's own).
#pragma once

#include <map>
#include <string>

#include "internal/base/fileio.hpp"

namespace corvane::fsatomic {

class PreparedFile;
class DirSyncsTestPeer;

// A descriptor of each directory a deferring writer replaced a file in,
// synced once however many of its files were replaced. Whoever records
// durably what those files hold passes the same object to that record's
// save, which syncs them first. Owns its descriptors. Destroying it syncs
// whatever is still owed, so a rename never goes without its sync when no
// save follows. A failed sync is not reported: the files are already in
// place, and on ext4 and XFS an earlier journal commit (any fsync) has
// usually carried the renames already. One thread at a time.
class DirSyncs {
 public:
  DirSyncs() = default;
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;
  ~DirSyncs();

  // Syncs each directory still owed, once, and forgets it.
  void SyncAll();

 private:
  friend class PreparedFile;
  friend class DirSyncsTestPeer;
  // Owes a sync of `dir`, named `name`, keeping its own duplicate of the
  // descriptor, so the later sync needs no name lookup. A directory
  // already owed is kept once.
  void owe(const std::string& name, int dir);

  std::map<std::string, UniqueFd> dirs_;
};

}  // namespace corvane::fsatomic
