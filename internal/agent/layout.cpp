#include "internal/agent/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "internal/agent/deploy.hpp"
#include "internal/agent/outputs.hpp"
#include "internal/api/credentials.hpp"
#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/encode.hpp"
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
  std::vector<std::string> paths;
  for (FileAccess& f : entryAccess(entry)) paths.push_back(std::move(f.path));
  return paths;
}

std::vector<FileAccess> entryAccess(const config::SSLConfig& entry) {
  std::vector<FileAccess> files;
  if (!entry.Outputs.empty()) {
    for (const config::OutputConfig& o : entry.Outputs) {
      files.push_back({o.Path, o.Mode.OrDefault(), o.Owner, o.Group});
    }
    return files;
  }
  const config::AccessConfig& a = entry.Access;
  const uint32_t mode = a.Permissions.OrDefault();
  if (!entry.Path.Full.empty()) {
    files.push_back({entry.Path.Full, mode, a.Owner, a.Group});
  } else {
    files.push_back({entry.Path.Cert, mode, a.Owner, a.Group});
    files.push_back({entry.Path.Key, mode, a.Owner, a.Group});
  }
  return files;
}

std::optional<PemFiles> pemFiles(const config::SSLConfig& entry) {
  if (entry.Outputs.empty()) {
    if (!entry.Path.Full.empty())
      return PemFiles{entry.Path.Full, entry.Path.Full};
    return PemFiles{entry.Path.Cert, entry.Path.Key};
  }
  using config::OutputContent;
  const config::OutputConfig* cert = nullptr;
  const config::OutputConfig* key = nullptr;
  for (const config::OutputConfig& o : entry.Outputs) {
    if (o.Format != config::OutputFormat::kPEM) continue;
    const bool leaf = o.Content == OutputContent::kCert ||
                      o.Content == OutputContent::kFullchain ||
                      o.Content == OutputContent::kBundle;
    const bool has_key =
        o.Content == OutputContent::kKey || o.Content == OutputContent::kBundle;
    if (leaf && cert == nullptr) cert = &o;
    if (has_key && key == nullptr) key = &o;
  }
  if (cert == nullptr || key == nullptr) return std::nullopt;
  return PemFiles{cert->Path, key->Path};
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

void EntryFiles::Add(const std::string& path, std::string text, uint32_t mode,
                     fsatomic::Ownership ownership,
                     std::function<bool(std::string_view)> same) {
  const std::string& data = Keep(std::move(text));
  files_.push_back({path, data, mode, ownership, std::move(same)});
}

const std::string& EntryFiles::Keep(std::string text) {
  texts_.push_back(std::make_unique<std::string>(std::move(text)));
  return *texts_.back();
}

namespace {

// Plans output `o` in `out`, its password read first for pkcs12 (kept
// by `out`, which wipes it). Errors name the output.
Status planOutput(EntryFiles& out, const config::OutputConfig& o,
                  const PemTexts& m, fsatomic::Ownership ownership) {
  if (o.Format != config::OutputFormat::kPKCS12) {
    auto bytes = outputBytes(o, m, std::string());
    if (!bytes) return Fail(Error::Wrap("output " + o.Path, bytes.error()));
    out.Add(o.Path, std::move(*bytes), o.Mode.OrDefault(), ownership);
    return {};
  }
  auto read = api::ReadPasswordFile(o.PasswordFile);
  if (!read) {
    return Fail(
        Error::Wrap("output " + o.Path + ": password_file", read.error()));
  }
  const std::string& password = out.Keep(std::move(*read));
  auto bytes = outputBytes(o, m, password);
  if (!bytes) return Fail(Error::Wrap("output " + o.Path, bytes.error()));
  // Its salts are random, so a file holding the same material under the
  // same password counts as unchanged; the material is kept for the look.
  const PemTexts kept{out.Keep(std::string(m.cert)),
                      out.Keep(std::string(m.chain)),
                      out.Keep(std::string(m.key))};
  out.Add(o.Path, std::move(*bytes), o.Mode.OrDefault(), ownership,
          [kept, pw = &password](std::string_view current) {
            return certcheck::SamePKCS12(current, kept.cert, kept.chain,
                                         kept.key, *pw);
          });
  return {};
}

// planFiles for an entry with outputs: every output's ownership resolved
// and bytes built before anything is planned, in the listed order.
Result<EntryFiles> planOutputs(Accounts& accounts,
                               const config::SSLConfig& entry,
                               const PemTexts& m) {
  EntryFiles out;
  for (const config::OutputConfig& o : entry.Outputs) {
    auto ownership = accounts.resolveOwnership(o.Owner, o.Group);
    if (!ownership) {
      return Fail(ownership.error().Classified(kind::kOwnership));
    }
    if (Status st = planOutput(out, o, m, *ownership); !st) {
      return Fail(st.error());
    }
  }
  return out;
}

}  // namespace

Result<EntryFiles> planFiles(Accounts& accounts, const config::SSLConfig& entry,
                             const api::CertDetail& detail) {
  if (!entry.Outputs.empty()) {
    return planOutputs(accounts, entry,
                       {normalizePEM(detail.Cert), normalizePEM(detail.Chain),
                        normalizePEM(detail.Key)});
  }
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
    out.Add(path, std::move(text), mode, *ownership);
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
