// Drift healing (an entry's heal: true): what an entry's files looked like
// right after their last deployment is kept in the ledger
// (section::kDeployed), and at every cycle, even when the serial is
// unchanged, each file is compared with it. A file that differs is written
// again from the recorded serial through the ordinary deployment.
//
// Only entries with heal read their files in an unchanged cycle; an entry
// without it is never looked at here, so that an unchanged serial still
// means no file access for it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/state/ledger.hpp"

namespace corvane::agent {

// How a file looks now, as the ledger keeps it:
//   {"sha256": HEX, "mode": PERMISSION_BITS, "uid": N, "gid": N}
// None when there is no regular file at `path`: it is missing, a symbolic
// link (never followed), a directory or another kind of file, or it cannot
// be read. The directory is walked safely and nothing is created; only a
// regular file of a few MiB at most is opened and read, without blocking,
// and its bytes are wiped once digested.
std::optional<nlohmann::json> LookAtFile(const std::string& path);

// What the drift check of the entries of one name found.
struct Drift {
  // An entry with heal has no record of its last deployment (heal newly
  // turned on, or a ledger lost): its files are to be deployed once
  // through the ordinary comparison, which leaves matching bytes alone,
  // so that a baseline is recorded.
  bool unknown = false;
  // The files that differ from their record, or are gone, in
  // configuration order.
  std::vector<std::string> paths;
  bool any() const { return unknown || !paths.empty(); }
};

// Compares the files of every entry of `cfg` with `name` and heal on with
// the ledger's record of their last deployment. Reads nothing when no
// entry of the name has heal.
Drift FindDrift(const config::Config& cfg, const std::string& name,
                const state::Ledger& ledger);

// Records in the ledger how the files of `entry` look now, right after a
// deployment of it completed, when it has heal; otherwise forgets any
// record of them, so that a record never outlives the heal that reads it.
// A file that is not a regular file there is recorded as nothing matches,
// so that the next cycle writes it again.
void RecordDeployed(state::Ledger& ledger, const config::SSLConfig& entry);

// `files` with every file whose path is in `drifted` replaced whatever its
// current content: a file found drifted (a symbolic link to identical
// bytes, a changed owner) is given a new inode of the deployment's own.
std::vector<fsatomic::PlannedFile> ForcingRewrite(
    const std::vector<fsatomic::PlannedFile>& files,
    const std::set<std::string>& drifted);

}  // namespace corvane::agent
