// -status: what is deployed and whether it is healthy, read from the state
// directory (the state file, the ledger, the status record the agent
// rewrites after each cycle) and from the deployed files themselves.
//
// Reads only, and takes no lock: the agent replaces each of those files by
// rename, so a reader sees an old or a new file, never a torn one, also
// while the agent runs. Works as an ordinary user as far as the files
// allow; what cannot be read is said, and counts as failing only where the
// file is known to be gone. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace corvane::inspect {

struct FileStatus {
  std::string path;
  bool present = false;
  bool missing = false;  // known to be gone (ENOENT), not merely unreadable
  std::string err;       // why it could not be looked at, when not present
  uint32_t mode = 0;
  int64_t uid = -1;
  int64_t gid = -1;
};

struct EntryStatus {
  std::string name;
  std::string recorded;  // the serial the state file records; "" for none
  // The certificate on disk (path.cert, or path.full): its serial number
  // (upper-case hex), subject and notAfter; `cert_err` when unreadable.
  std::string serial;
  std::string subject;
  int64_t not_after = 0;
  std::string cert_err;
  bool cert_denied = false;         // cert_err is a permission refused
  std::optional<bool> key_matches;  // none when it could not be told
  std::string key_err;              // why not
  std::vector<FileStatus> files;
  // From the status record: the last success, the last error and its time
  // (0: none recorded).
  int64_t last_success = 0;
  std::string last_error;
  int64_t last_error_at = 0;
  // A service action or check that failed after the last deployment and
  // was not repeated (the ledger's failing section): "UNIT: ERROR".
  std::string pending;
  int64_t pending_at = 0;
  // With on_failure retry: the serial whose actions are owed (its files in
  // place, the serial not recorded) and when they are next tried; "" when
  // none are owed.
  std::string retry_serial;
  int64_t retry_at = 0;
  // Why the entry counts as failing; empty when healthy.
  std::vector<std::string> problems;
};

struct StatusReport {
  std::vector<EntryStatus> entries;
  int64_t last_cycle = 0;          // from the status record; 0 when unknown
  std::vector<std::string> notes;  // what could not be read beside the state
  std::string fatal;  // the state file could not be read: nothing else is
};

// The report for the entries of `cfg` named in `only` (all when empty),
// in configuration order, one per name. `state_path` is the state file;
// `now` the time days left and expiry are counted from.
StatusReport ReadStatus(const config::Config& cfg,
                        const std::string& state_path,
                        const std::vector<std::string>& only, int64_t now);

// The report for a person (several lines per entry) or, with `json`, one
// JSON object per entry; each line ends in a newline.
std::string FormatStatus(const StatusReport& report, int64_t now, bool json);

// 0 when every entry is healthy, 1 when one fails or expires within
// expiry_warning, 2 when the state file cannot be read.
int StatusExit(const StatusReport& report);

}  // namespace corvane::inspect
