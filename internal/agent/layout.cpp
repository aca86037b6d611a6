#include "internal/agent/layout.hpp"

#include <cstdint>

#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {
namespace {

bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string trimSpace(std::string_view s) {
  // One forward pass: UTF-8 cannot be decoded reliably backwards from an
  // arbitrary (possibly invalid) byte.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const int32_t cp = DecodeRune(s.substr(i), len);
    if (!isSpace(cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return "";
  return std::string(s.substr(begin, end - begin));
}

std::string joinPEM(const std::vector<std::string_view>& parts) {
  // Sized once, so that no reallocation leaves a copy of a key behind; the
  // trimmed copies are wiped as they go.
  size_t total = 0;
  for (std::string_view part : parts) total += part.size() + 1;
  std::string out;
  out.reserve(total);
  for (std::string_view part : parts) {
    std::string trimmed = trimSpace(part);
    const WipeOnExit wipe(trimmed);
    if (trimmed.empty()) continue;
    out += trimmed;
    out += '\n';
  }
  return out;
}

Result<bool> writeFiles(Accounts& accounts, const config::SSLConfig& entry,
                        const api::CertDetail& detail,
                        fsatomic::DirSyncs& syncs) {
  const uint32_t mode = entry.Access.Permissions.OrDefault();
  auto ownership = accounts.resolveOwnership(entry.Access.Owner, entry.Access.Group);
  if (!ownership) return Fail(ownership.error().Classified(kind::kOwnership));
  const std::string cert = normalizePEM(detail.Cert);
  const std::string chain = normalizePEM(detail.Chain);
  std::string key = normalizePEM(detail.Key);
  const WipeOnExit wipe_key(key);

  if (!entry.Path.Full.empty()) {
    std::string bundle = entry.KeyFirst ? joinPEM({key, cert, chain})
                                        : joinPEM({cert, chain, key});
    const WipeOnExit wipe_bundle(bundle);
    auto written = fsatomic::WriteFileAtomic(entry.Path.Full, bundle, mode,
                                             *ownership, &syncs);
    if (!written) return Fail(written.error());
    return written->changed;
  }
  if (entry.Path.Cert.empty() || entry.Path.Key.empty()) {
    return Fail("path.cert and path.key are required when path.full is not set");
  }
  // Both files are prepared completely before either replaces its target,
  // so a failure on the way (a full disk, a refused owner) leaves the old
  // pair in place rather than a new certificate beside an old key.
  const std::string cert_file = joinPEM({cert, chain});
  const std::string key_file = key + "\n";
  auto written = fsatomic::WriteFilesAtomic(
      {{entry.Path.Cert, cert_file}, {entry.Path.Key, key_file}}, mode,
      *ownership, &syncs);
  if (!written) return Fail(written.error());
  return (*written)[0].changed || (*written)[1].changed;
}

}  // namespace corvane::agent
