// The sections of an entry's ledger record (internal/state/ledger.hpp) that
// the agent module keeps, with the JSON each holds. Whoever reads what the
// agent remembers of an entry (the status line, the metrics, a status
// command) reads it from here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane::agent::section {

// The last deployment's service action or served check failed, and no later
// deployment of the entry acted with success since: the entry counts as
// failing until then, across restarts. Failed actions are not repeated, so
// only the next rotation (or removing the ledger) ends it.
//   {"service": UNIT, "err": MESSAGE, "at": UNIX_SECONDS}
inline constexpr std::string_view kFailing = "failing";

// What each unit with a check address was last seen serving there: the
// entry's serial when it served the deployed certificate, else the serial
// number (upper-case hex) of the certificate it presented.
//   {UNIT: SERIAL, ...}
inline constexpr std::string_view kServed = "served";

// The last expiry record for the entry ("certificate expires soon" or
// "certificate expired"), so that it is repeated once a day at most, also
// across restarts and one-shot runs.
//   {"at": UNIX_SECONDS, "serial": SERIAL, "expired": BOOL}
inline constexpr std::string_view kExpiry = "expiry";

// Kept by the Reporter (report.hpp): the failures sent to the error
// reporter within the last hour.
//   {KEY: {"sent": UNIX_SECONDS, "last": UNIX_SECONDS, "repeats": N}, ...}
inline constexpr std::string_view kReported = "reported";

// With on_failure rollback: the deployment under way, saved before its
// first rename and dropped once it is finished or rolled back, so that a
// run killed in between leaves enough to put the previous files back, or
// to prove that every file is the new one and keep them (deploy.hpp,
// Deployment::Record for the files and Deployment::OnDisk). `previous` is
// the serial whose record was withdrawn for it, absent when none was; a
// record without it or without the digests (an older version's) can only be
// rolled back.
//   {"serial": SERIAL, "previous": SERIAL,
//    "files": [{"path": PATH, "absent": BOOL, "sha256": HEX}, ...]}
inline constexpr std::string_view kDeployment = "deployment";

// The last serial whose deployment was rolled back, held back until
// `until` (the back-off doubles with each failure of the same serial);
// `told` once INFO "deployment held back" was written for it.
//   {"serial": SERIAL, "at": UNIX_SECONDS, "until": UNIX_SECONDS,
//    "backoff": SECONDS, "reason": MESSAGE, "told": BOOL}
inline constexpr std::string_view kFailedSerial = "failed_serial";

// The unit actions owed for files that changed: saved before the first of
// them is replaced and dropped once the cycle has acted (with success or
// not), so that a run killed between the renames and the actions leaves
// them for the next cycle, which runs them once the entry is in step
// (INFO "owed action run"). With on_failure rollback or retry the
// transaction's record (kDeployment) stands for them.
//   {"serial": SERIAL, "actions": [{"service": UNIT, "action": ACTION}, ...]}
// An action of a service with a command carries its program as "command":
// PROGRAM (the arguments may be secret; they come from the configuration,
// and an action whose service and program it no longer has is dropped).
inline constexpr std::string_view kOwed = "owed";

// With on_failure retry: a deployment whose files are in place but whose
// tests, actions or proofs have not passed yet. Saved before its first
// rename (so that a run killed before its actions leaves them owed, as
// kOwed does for the default mode) and dropped once they pass and the
// serial is recorded; a deployment of another serial supersedes it. The
// next try is not before `until`: the next cycle after the first failure,
// then `backoff` doubling from poll_interval up to an hour.
//   {"serial": SERIAL, "at": UNIX_SECONDS, "until": UNIX_SECONDS,
//    "backoff": SECONDS, "tries": N, "reason": MESSAGE}
inline constexpr std::string_view kRetry = "retry";

// With heal: how each file of the entry looked right after its last
// deployment (heal.hpp), compared at every cycle. Digests only, never the
// bytes of a file.
//   {PATH: {"sha256": HEX, "mode": BITS, "uid": N, "gid": N}, ...}
inline constexpr std::string_view kDeployed = "deployed";

// Fields of a section's object, read defensively: the ledger is a file a
// person may have edited. A missing field or one of another type reads as
// the zero value.
inline int64_t IntField(const nlohmann::json* record, const char* key) {
  if (record == nullptr || !record->is_object()) return 0;
  auto it = record->find(key);
  return it != record->end() && it->is_number_integer() ? it->get<int64_t>()
                                                        : 0;
}
inline bool BoolField(const nlohmann::json* record, const char* key) {
  if (record == nullptr || !record->is_object()) return false;
  auto it = record->find(key);
  return it != record->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace corvane::agent::section
