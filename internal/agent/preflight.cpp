#include "internal/agent/preflight.hpp"

#include <cstdio>
#include <set>
#include <utility>

#include "internal/agent/layout.hpp"
#include "internal/api/credentials.hpp"

namespace corvane::agent {
namespace {

std::string octal(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

void tellAccess(const logging::Logger& log, const fsatomic::AccessUpdate& u) {
  log.Info("file access updated", {{"path", u.path},
                                   {"mode", octal(u.mode)},
                                   {"owner", u.uid},
                                   {"group", u.gid}});
}

}  // namespace

void WarnUnknownKeys(const logging::Logger& log,
                     const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    log.Warn("unknown configuration key", {{"key", key}});
  }
}

void WarnUnresolvedAccess(const logging::Logger& log, Accounts& accounts,
                          const config::Config& cfg) {
  // Entries sharing a name and an owner would say the same thing twice.
  std::set<std::pair<std::string, std::string>> owners, groups;
  for (const config::SSLConfig& e : cfg.SSL) {
    for (const FileAccess& a : entryAccess(e)) {
      if (!a.owner.empty() && owners.emplace(e.Name, a.owner).second &&
          !accounts.resolveUserID(a.owner)) {
        log.Warn("unknown owner", {{"name", e.Name}, {"owner", a.owner}});
      }
      if (!a.group.empty() && groups.emplace(e.Name, a.group).second &&
          !accounts.resolveGroupID(a.group)) {
        log.Warn("unknown group", {{"name", e.Name}, {"group", a.group}});
      }
    }
  }
}

void WarnUnusableCredentials(const logging::Logger& log,
                             const config::ServerConfig& server) {
  for (const api::UnusableFile& f :
       api::CheckFiles({server.CAFile, server.ClientCert, server.ClientKey,
                        server.TokenFile})) {
    log.Warn("credential file unusable", {{"path", f.path}, {"err", f.err}});
  }
}

void ApplyConfiguredAccess(const logging::Logger& log, Reporter& report,
                           Accounts& accounts, const config::Config& cfg,
                           const state::State& st) {
  for (const config::SSLConfig& e : cfg.SSL) {
    if (!st.Get(e.Name)) continue;  // not deployed: its first write sets it
    for (const FileAccess& f : entryAccess(e)) {
      auto own = accounts.resolveOwnership(f.owner, f.group);
      if (!own) break;  // warned of; its deployment fails as before
      auto updated = fsatomic::UpdateAccess(f.path, f.mode, *own);
      if (!updated) {
        report.Capture(updated.error(), {{"name", e.Name}}, {{"name", e.Name}});
        break;
      }
      if (*updated) tellAccess(log, **updated);
    }
  }
}

void TellWriteNotes(const logging::Logger& log,
                    const fsatomic::WriteNotes& notes) {
  for (const std::string& dir : notes.created_dirs) {
    log.Warn("created directory", {{"path", dir}});
  }
  for (const fsatomic::AccessUpdate& u : notes.access_updated) {
    tellAccess(log, u);
  }
}

}  // namespace corvane::agent
