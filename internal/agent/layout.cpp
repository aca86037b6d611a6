#include "internal/agent/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "internal/agent/deploy.hpp"
#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {

std::string joinPEM(const std::vector<std::string_view>& parts) {
  // Sized once, so that no reallocation leaves a copy of a key behind; the
  // trimmed parts are views, so no other copy is made.
  size_t total = 0;
  for (std::string_view part : parts) total += part.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::string_view part : parts) {
    const std::string_view trimmed = TrimSpace(part);
    if (trimmed.empty()) continue;
    out += trimmed;
    out += '\n';
  }
  return out;
}

std::vector<std::string> entryFiles(const config::SSLConfig& entry) {
  if (!entry.Path.Full.empty()) return {entry.Path.Full};
  return {entry.Path.Cert, entry.Path.Key};
}

std::optional<std::string> missingFile(const config::SSLConfig& entry) {
  for (std::string& path : entryFiles(entry)) {
    struct stat sb {};
    if (::fstatat(AT_FDCWD, path.c_str(), &sb, 0) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
      return std::move(path);
    }
  }
  return std::nullopt;
}

EntryFiles::~EntryFiles() {
  for (auto& text : texts_) Wipe(*text);
}

Result<EntryFiles> planFiles(Accounts& accounts, const config::SSLConfig& entry,
                             const api::CertDetail& detail) {
  const uint32_t mode = entry.Access.Permissions.OrDefault();
  auto ownership =
      accounts.resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!ownership) return Fail(ownership.error().Classified(kind::kOwnership));
  // Views into `detail`: the caller wipes its key. Every string made here
  // that holds the key is wiped by the EntryFiles.
  const std::string_view cert = normalizePEM(detail.Cert);
  const std::string_view chain = normalizePEM(detail.Chain);
  const std::string_view key = normalizePEM(detail.Key);
  EntryFiles out;
  const auto add = [&](const std::string& path, std::string text) {
    out.texts_.push_back(std::make_unique<std::string>(std::move(text)));
    out.files_.push_back({path, *out.texts_.back(), mode, *ownership});
  };
  if (!entry.Path.Full.empty()) {
    add(entry.Path.Full, entry.KeyFirst ? joinPEM({key, cert, chain})
                                        : joinPEM({cert, chain, key}));
    return out;
  }
  if (entry.Path.Cert.empty() || entry.Path.Key.empty()) {
    return Fail(
        "path.cert and path.key are required when path.full is not set");
  }
  std::string key_file;
  key_file.reserve(key.size() + 1);  // one allocation: no stale copy
  key_file.append(key).push_back('\n');
  add(entry.Path.Cert, joinPEM({cert, chain}));
  add(entry.Path.Key, std::move(key_file));
  return out;
}

Result<bool> writeFiles(Accounts& accounts, const config::SSLConfig& entry,
                        const api::CertDetail& detail,
                        fsatomic::DirSyncs& syncs, fsatomic::WriteNotes* notes,
                        const std::function<Status(bool)>& before_replace,
                        const FileWriter& writer) {
  auto planned = planFiles(accounts, entry, detail);
  if (!planned) return Fail(planned.error());
  return writer
             ? writer(planned->files(), syncs, notes, before_replace)
             : StageAndCommit(planned->files(), syncs, notes, before_replace);
}

Result<bool> StageAndCommit(
    const std::vector<fsatomic::PlannedFile>& files, fsatomic::DirSyncs& syncs,
    fsatomic::WriteNotes* notes,
    const std::function<Status(bool replacing)>& before_replace) {
  // Every file is prepared completely before the first replaces its
  // target, so a failure on the way (a full disk, a refused owner) leaves
  // the old pair in place rather than a new certificate beside an old key.
  auto d = Deployment::Stage(files, syncs, notes);
  if (!d) return Fail(d.error());
  Status committed = d->Commit([&]() -> Status {
    return before_replace ? before_replace(d->Changed()) : Status{};
  });
  if (!committed) {
    return Fail(committed.error());
  }
  return d->Changed();
}

}  // namespace corvane::agent
