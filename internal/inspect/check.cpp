#include "internal/inspect/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/agent/layout.hpp"
#include "internal/agent/ownership.hpp"
#include "internal/api/client.hpp"
#include "internal/api/credentials.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/config/config.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/run/state_path.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"
#include "internal/systemd/systemd.hpp"

namespace corvane::inspect {
namespace {

// As much as config::Load reads.
constexpr size_t kMaxConfigBytes = 4 << 20;

// The errno an error, or the error it wraps, was made from.
int rootErrno(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() != 0) return e->sys_errno();
  }
  return 0;
}

class Checker {
 public:
  explicit Checker(const Context& ctx) : ctx_(ctx) {}

  std::optional<config::Config> load(const std::string& path);
  void server(const config::ServerConfig& server);
  void access(const config::SSLConfig& e);
  void targets(const config::SSLConfig& e);
  void units(const config::SSLConfig& e);
  void stateFiles(const config::Config& cfg);
  void online(const config::Config& cfg);

  std::vector<Finding> take() { return std::move(out_); }

 private:
  void add(Severity s, std::string entry, std::string subject,
           std::string message) {
    out_.push_back(
        {s, std::move(entry), std::move(subject), std::move(message)});
  }
  // The walk to `dir`, once per directory: its descriptor or its error.
  const Result<UniqueFd>& walk(const std::string& dir);

  const Context& ctx_;
  std::vector<Finding> out_;
  agent::Accounts accounts_;
  std::map<std::string, Result<UniqueFd>> walked_;
  std::set<std::string> told_;  // directories whose walk failed, told once
  std::set<std::string> units_;
  std::set<std::pair<std::string, std::string>> owners_;
};

// Load's own errors, one finding per validation problem. A file that
// decodes but does not validate is decoded again without validation, so
// that what it names can still be looked at.
std::optional<config::Config> Checker::load(const std::string& path) {
  std::vector<std::string> unknown;
  auto cfg = config::Load(path, &unknown);
  std::optional<config::Config> named;
  if (cfg) {
    named = std::move(*cfg);
  } else {
    const Error& err = cfg.error();
    if (err.members().empty()) {
      add(Severity::kError, "", path, err.message());
    } else {
      for (const Error& m : err.members()) {
        add(Severity::kError, "", path, m.message());
      }
    }
    auto text = ReadRegularFile(path, kMaxConfigBytes);
    if (text) {
      if (auto decoded = config::Decode(*text, &unknown)) {
        decoded->applyDefaults();
        named = std::move(*decoded);
      }
    }
  }
  for (const std::string& key : unknown) {
    add(Severity::kWarning, "", key, "unknown configuration key " + key);
  }
  return named;
}

void Checker::server(const config::ServerConfig& s) {
  const api::CredentialFiles files{s.CAFile, s.ClientCert, s.ClientKey,
                                   s.TokenFile};
  if (auto client = api::Client::New(s.BaseURL, s.Timeout, files); !client) {
    add(Severity::kError, "", "server",
        "invalid server config: " + client.error().message());
  }
  for (const api::UnusableFile& f : api::CheckFiles(files)) {
    add(Severity::kError, "", f.path,
        "credential file unusable: " + f.err.message());
  }
}

void Checker::access(const config::SSLConfig& e) {
  for (const agent::FileAccess& a : agent::entryAccess(e)) {
    if (!a.owner.empty() && owners_.emplace(e.Name, "u" + a.owner).second) {
      if (auto uid = accounts_.resolveUserID(a.owner); !uid) {
        add(Severity::kError, e.Name, a.owner,
            "unknown owner " + Quote(a.owner) + ": " + uid.error().message());
      }
    }
    if (!a.group.empty() && owners_.emplace(e.Name, "g" + a.group).second) {
      if (auto gid = accounts_.resolveGroupID(a.group); !gid) {
        add(Severity::kError, e.Name, a.group,
            "unknown group " + Quote(a.group) + ": " + gid.error().message());
      }
    }
  }
  // A deployment reads them as it builds the PKCS#12 files.
  for (const config::OutputConfig& o : e.Outputs) {
    if (o.PasswordFile.empty()) continue;
    auto password = api::ReadPasswordFile(o.PasswordFile);
    if (password) {
      Wipe(*password);
    } else {
      add(Severity::kError, e.Name, o.PasswordFile,
          "password file unusable: " + password.error().message());
    }
  }
}

const Result<UniqueFd>& Checker::walk(const std::string& dir) {
  auto it = walked_.find(dir);
  if (it != walked_.end()) return it->second;
  return walked_.emplace(dir, fsatomic::OpenDirSafely(dir, std::nullopt))
      .first->second;
}

// The walk the writer makes, without creating anything: a directory that
// is missing is created by the first deployment, anything else it meets
// fails that deployment.
void Checker::targets(const config::SSLConfig& e) {
  for (const std::string& path : agent::entryFiles(e)) {
    if (path.empty()) continue;
    const std::string dir = fsatomic::DirName(path);
    const Result<UniqueFd>& fd = walk(dir);
    if (!fd) {
      if (!told_.insert(dir).second) continue;
      const Error& err = fd.error();
      if (rootErrno(err) == ENOENT) {
        add(Severity::kWarning, e.Name, dir,
            "directory " + dir + " does not exist: it will be created (" +
                err.message() + ")");
      } else {
        add(Severity::kError, e.Name, dir, err.message());
      }
      continue;
    }
    const std::string name = fsatomic::BaseName(path);
    struct stat st {};
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      add(Severity::kError, e.Name, path,
          path + ": not a regular file (" +
              std::string(FileTypeName(st.st_mode)) + ")");
    }
  }
}

// A unit told to do nothing is never asked for. A consumer test, and a
// command run in place of systemctl, must be a program the agent would
// start; a service with a command is no unit systemd need know.
void Checker::units(const config::SSLConfig& e) {
  const auto startable = [&](const config::Service& svc, const char* what,
                             const std::string& program) {
    if (auto found = systemd::Which(program); !found) {
      add(Severity::kError, e.Name, svc.Name,
          std::string(what) + " of service " + Quote(svc.Name) + ": " +
              found.error().message());
    }
  };
  for (const config::Service& svc : e.Service) {
    if (!svc.Test.empty()) startable(svc, "test", svc.Test.front());
    if (svc.Effective == config::ServiceAction::kNone) continue;
    if (svc.Command) {
      if (!svc.Command->empty()) {
        startable(svc, "command", svc.Command->front());
      }
      continue;
    }
    if (svc.Name.empty() || !units_.insert(svc.Name).second) continue;
    if (Status known = systemd::run(ctx_, "systemctl", {"cat", "--", svc.Name});
        !known) {
      add(Severity::kError, e.Name, svc.Name,
          "unit " + svc.Name + ": " + known.error().message());
    }
  }
}

// What start-up reads: a state file it cannot read abandons it, one it
// cannot decode and a ledger it cannot read are moved aside.
void Checker::stateFiles(const config::Config& cfg) {
  const std::string path = run::StateFilePath(cfg.Sentry.Environment);
  state::LoadFailure why{};
  if (auto st = state::State::Load(path, &why); !st) {
    if (why == state::LoadFailure::kBadContent) {
      add(Severity::kWarning, "", path,
          st.error().message() +
              " (the agent moves it aside and deploys every entry again)");
    } else {
      add(Severity::kError, "", path, st.error().message());
    }
  }
  const std::string ledger = state::Ledger::PathFor(path);
  if (auto l = state::Ledger::Load(ledger); !l) {
    add(Severity::kWarning, "", ledger,
        l.error().message() + " (the agent moves it aside)");
  }
}

void Checker::online(const config::Config& cfg) {
  const config::ServerConfig& s = cfg.Server;
  auto client = api::Client::New(
      s.BaseURL, s.Timeout, {s.CAFile, s.ClientCert, s.ClientKey, s.TokenFile});
  if (!client) return;  // told by server()
  std::set<std::string> asked;
  for (const config::SSLConfig& e : cfg.SSL) {
    if (!asked.insert(e.Name).second) continue;
    auto summaries = client->GetActiveSummary(ctx_, e.Name);
    if (!summaries) {
      add(Severity::kError, e.Name, s.BaseURL,
          "service: " + summaries.error().message());
      continue;
    }
    bool active = false;
    for (const api::CertSummary& c : *summaries) {
      active = active || (c.Active && !c.Serial.empty());
    }
    if (!active) {
      add(Severity::kError, e.Name, s.BaseURL,
          "no active certificate found from /api/v1/cert/" + e.Name);
    }
  }
}

}  // namespace

std::vector<Finding> CheckConfiguration(const Context& ctx,
                                        const std::string& path, Reach reach) {
  Checker c(ctx);
  const std::optional<config::Config> cfg = c.load(path);
  if (!cfg) return c.take();
  c.server(cfg->Server);
  for (const config::SSLConfig& e : cfg->SSL) {
    c.access(e);
    c.targets(e);
    c.units(e);
  }
  c.stateFiles(*cfg);
  if (reach == Reach::kOnline) c.online(*cfg);
  return c.take();
}

}  // namespace corvane::inspect
