/*
 * Records what deployed files look like on disk and later detects when they have changed.
 * RecordDeployed stores one record per path in the ledger, under the entry's name; FindDrift takes
 * fresh records and compares them with those. Both get their records from LookAtFile, so the two
 * sides have the same shape. ForcingRewrite then takes a set of drifted paths and adjusts a write
 * plan for them.
 */
#include "internal/agent/heal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/agent/layout.hpp"
#include "internal/agent/sections.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

// The cap of the writer's own comparison: anything larger is not a file
// of ours.
constexpr size_t kMaxLookBytes = 4 << 20;

// A record nothing on disk matches.
const json kNoFile = json::object();

}  // namespace

std::optional<json> LookAtFile(const std::string& path) {
  auto dir = fsatomic::OpenDirSafely(fsatomic::DirName(path), std::nullopt);
  if (!dir) return std::nullopt;
  // O_NOFOLLOW: a link put in place of the file is drift, not a way to
  // make the agent read a file elsewhere.
  auto fd = OpenForRead(dir->get(), fsatomic::BaseName(path), O_NOFOLLOW, path);
  if (!fd) return std::nullopt;
  // Type, mode and owner come from the open descriptor, so they describe the same file whose bytes
  // are hashed, even if the path is replaced meanwhile.
  struct stat sb {};
  if (::fstat(fd->get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  auto bytes = ReadOpenRegularFile(fd->get(), path, kMaxLookBytes);
  if (!bytes) return std::nullopt;
  const WipeOnExit wipe(*bytes);
  // The mask drops the file type bits: 0100640 is kept as 0640, stored as the number 416.
  return json{{"sha256", fsatomic::SHA256Hex(*bytes)},
              {"mode", static_cast<uint32_t>(sb.st_mode & 07777)},
              {"uid", static_cast<int64_t>(sb.st_uid)},
              {"gid", static_cast<int64_t>(sb.st_gid)}};
}

Drift FindDrift(const config::Config& cfg, const std::string& name,
                const state::Ledger& ledger) {
  Drift drift;
  const json* deployed = ledger.Get(name, section::kDeployed);
  for (const config::SSLConfig& entry : cfg.SSL) {
    if (entry.Name != name || !entry.Heal) continue;
    for (const std::string& path : entryFiles(entry)) {
      const json* kept = nullptr;
      if (deployed != nullptr && deployed->is_object()) {
        auto it = deployed->find(path);
        if (it != deployed->end()) kept = &*it;
      }
      // Without a record there is nothing to compare with, so the path is flagged as unknown
      // rather than listed as drifted.
      if (kept == nullptr) {
        drift.unknown = true;
        continue;
      }
      auto now = LookAtFile(path);
      // A file that can't be looked at counts as drifted, as does a change of owner or mode alone.
      if (!now || *now != *kept) drift.paths.push_back(path);
    }
  }
  return drift;
}

void RecordDeployed(state::Ledger& ledger, const config::SSLConfig& entry) {
  const json* kept = ledger.Get(entry.Name, section::kDeployed);
  // Starting from the existing record keeps paths that this entry doesn't list.
  json deployed = kept != nullptr && kept->is_object() ? *kept : json::object();
  for (const std::string& path : entryFiles(entry)) {
    if (entry.Heal) {
      deployed[path] = LookAtFile(path).value_or(kNoFile);
    } else {
      deployed.erase(path);
    }
  }
  if (deployed.empty()) {
    ledger.Erase(entry.Name, section::kDeployed);
  } else {
    ledger.Put(entry.Name, std::string(section::kDeployed),
               std::move(deployed));
  }
}

std::vector<fsatomic::PlannedFile> ForcingRewrite(
    const std::vector<fsatomic::PlannedFile>& files,
    const std::set<std::string>& drifted) {
  std::vector<fsatomic::PlannedFile> out = files;
  for (fsatomic::PlannedFile& f : out) {
    if (drifted.contains(f.path)) {
      // Only the returned copy changes; a drifted file's check now denies a match for whatever
      // content it is given.
      f.same = [](std::string_view) { return false; };
    }
  }
  return out;
}

}  // namespace corvane::agent
