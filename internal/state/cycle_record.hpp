// The last cycles' outcome for each entry, for the operator's -status: when
// it last succeeded, and the last error with its time. It lives in
// "status.json" beside the state file and is rewritten after every cycle.
//
// Unlike the state file and the ledger it vouches for nothing: losing it
// costs only what -status can tell until the next cycle. So it is replaced
// atomically (a reader never sees it torn) but without an fsync, which a
// file rewritten every poll_interval on thousands of hosts would pay for
// with a disk flush each time.
//
// File:
//   {"version": 1, "cycle_at": UNIX_SECONDS,
//    "entries": {"NAME": {"ok_at": UNIX_SECONDS, "err": MESSAGE,
//                         "err_at": UNIX_SECONDS}, ...}}
// with absent fields for what never happened, mode 0644 like the state
// file. Error messages are redacted and cut to 1 KiB. Main thread only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace corvane::state {

class CycleRecord {
 public:
  // "status.json" in the directory of the state file at `state_path`.
  static std::string PathFor(const std::string& state_path);

  // Reads the record at `path`. A missing file gives an empty record.
  // Errors: "read status record PATH: ...", "decode status record PATH:
  // ..."; the agent then starts with an empty one (the next save replaces
  // the file).
  static Result<CycleRecord> Load(const std::string& path);

  // A cycle starts at `now`: the entries it reports are noted as it goes.
  void CycleStarted(int64_t now);
  // Entry `name` synchronised without error in this cycle, unless an entry
  // of the same name failed in it already.
  void Succeeded(const std::string& name);
  // Entry `name` failed in this cycle with `message`.
  void Failed(const std::string& name, std::string_view message);
  // Forgets the entries no cycle reported since `before`: names no longer
  // configured. Not by the configuration's names, since a one-shot run
  // limited to some entries (-once -entry) must keep the others'.
  void ForgetUnreportedSince(int64_t before);

  // The record of entry `name` (an object), or nullptr.
  const nlohmann::json* Entry(const std::string& name) const;
  // When the last cycle started; 0 when none is recorded.
  int64_t CycleAt() const;

  // Replaces the file at `path` (temporary ".tmp-status-*" in its
  // directory, mode 0644, rename; no fsync, see above). The directory must
  // exist. On error no temporary file is left and the old file is intact.
  // Errors: "open status record dir DIR: ...", "write status record
  // PATH: ...", "rename status record -> PATH: ...".
  Status Save(const std::string& path) const;

 private:
  nlohmann::json doc_ = nlohmann::json::object();
  int64_t now_ = 0;
  std::set<std::string> failed_;  // in this cycle
};

}  // namespace corvane::state
