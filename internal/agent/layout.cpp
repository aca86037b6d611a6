#include "internal/agent/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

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

Result<bool> writeFiles(Accounts& accounts, const config::SSLConfig& entry,
                        const api::CertDetail& detail,
                        fsatomic::DirSyncs& syncs, fsatomic::WriteNotes* notes,
                        const std::function<Status()>& before_replace,
                        const FileWriter& writer) {
  const FileWriter& write =
      writer ? writer : FileWriter(fsatomic::WriteFilesAtomic);
  const uint32_t mode = entry.Access.Permissions.OrDefault();
  auto ownership =
      accounts.resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!ownership) return Fail(ownership.error().Classified(kind::kOwnership));
  // Views into `detail`: the caller wipes its key. Every string below that
  // holds the key is wiped here.
  const std::string_view cert = normalizePEM(detail.Cert);
  const std::string_view chain = normalizePEM(detail.Chain);
  const std::string_view key = normalizePEM(detail.Key);

  if (!entry.Path.Full.empty()) {
    std::string bundle = entry.KeyFirst ? joinPEM({key, cert, chain})
                                        : joinPEM({cert, chain, key});
    const WipeOnExit wipe_bundle(bundle);
    auto written = write({{entry.Path.Full, bundle}}, mode, *ownership, &syncs,
                         notes, before_replace);
    if (!written) return Fail(written.error());
    return written->front().changed;
  }
  if (entry.Path.Cert.empty() || entry.Path.Key.empty()) {
    return Fail(
        "path.cert and path.key are required when path.full is not set");
  }
  // Both files are prepared completely before either replaces its target,
  // so a failure on the way (a full disk, a refused owner) leaves the old
  // pair in place rather than a new certificate beside an old key.
  const std::string cert_file = joinPEM({cert, chain});
  std::string key_file;
  key_file.reserve(key.size() + 1);  // one allocation: no stale copy
  key_file.append(key).push_back('\n');
  const WipeOnExit wipe_key_file(key_file);
  auto written =
      write({{entry.Path.Cert, cert_file}, {entry.Path.Key, key_file}}, mode,
            *ownership, &syncs, notes, before_replace);
  if (!written) return Fail(written.error());
  return (*written)[0].changed || (*written)[1].changed;
}

}  // namespace corvane::agent
