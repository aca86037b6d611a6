#include "internal/agent/cycle.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "internal/agent/layout.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/verify.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::agent {

void capture(const logging::Logger& log, const Error& err,
             std::vector<logging::Attr> pairs) {
  std::vector<logging::Attr> attrs;
  attrs.reserve(pairs.size() + 1);
  attrs.emplace_back("err", err);
  for (auto& p : pairs) attrs.push_back(std::move(p));
  log.Error("error", std::move(attrs));
  sentryx::CaptureError(err);
}

namespace {

// A bundle of trust roots: a few hundred certificates at most.
constexpr size_t kMaxTrustFileBytes = 1 << 20;

// Whether the material of `d` leads to one of the entry's own trust roots
// (trust_file), read at every deployment, so that a new root takes effect
// without a restart, and only when nobody but root or the agent can have
// chosen it, like the credential files.
Status trustedByEntry(const config::SSLConfig& entry,
                      const api::CertDetail& d) {
  auto roots = fsatomic::OpenTrustedFile(entry.TrustFile);
  if (!roots) return Fail(Error::Wrap("trust_file", roots.error()));
  auto pem =
      ReadOpenRegularFile(roots->fd.get(), entry.TrustFile, kMaxTrustFileBytes);
  if (!pem) return Fail(Error::Wrap("trust_file", pem.error()));
  return certcheck::VerifyTrust(
      {normalizePEM(d.Cert), normalizePEM(d.Chain), {}}, *pem, entry.TrustFile,
      static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace

Cycle::Cycle(const CycleParts& parts) : parts_(parts) {}

// The material of the cycle is not kept, and its keys not left behind.
void Cycle::forgetMaterial() {
  for (auto& [name, work] : names_) Wipe(work.detail.Key);
  names_.clear();
}

// The summary, the detail and the checks of the material, once per name and
// cycle: entries sharing a name deploy the same certificate.
Cycle::NameWork Cycle::fetchName(const Context& ctx, const std::string& name) {
  NameWork w;
  auto summaries = parts_.client.GetActiveSummary(ctx, name);
  if (!summaries) {
    w.err = summaries.error();
    return w;
  }
  const api::CertSummary* active = nullptr;
  for (const api::CertSummary& s : *summaries) {
    if (s.Active) {
      active = &s;
      break;
    }
  }
  if (active == nullptr || active->Serial.empty()) {
    w.err = Error("no active certificate found from /api/v1/cert/" + name,
                  kind::kServiceAnswer);
    return w;
  }
  if (auto fit = api::CheckSerial(active->Serial); !fit) {
    w.err = Error("invalid serial from /api/v1/cert/" + name + ": " +
                      fit.error().message(),
                  kind::kServiceAnswer);
    return w;
  }
  w.serial = active->Serial;
  if (auto recorded = parts_.st.Get(name); recorded && *recorded == w.serial) {
    parts_.log.Debug("no change (serial matches state)",
                     {{"name", name}, {"serial", w.serial}});
    w.unchanged = true;
    return w;
  }
  auto detail = parts_.client.GetBySerial(ctx, name, w.serial);
  if (!detail) {
    w.err = detail.error();
    return w;
  }
  if (!detail->Active) {
    w.err = Error("empty response from /api/v1/cert/" + name + "/" + w.serial,
                  kind::kServiceAnswer);
    return w;
  }
  w.detail = std::move(*detail);
  w.verified = certcheck::VerifyMaterial(
      {normalizePEM(w.detail.Cert), normalizePEM(w.detail.Chain),
       normalizePEM(w.detail.Key)},
      static_cast<std::int64_t>(std::time(nullptr)));
  if (w.verified) {
    w.leaf = *w.verified;
  } else if (auto leaf = certcheck::ParseLeaf(w.detail.Cert)) {
    w.leaf = *leaf;
  }
  return w;
}

SyncResult Cycle::syncOne(const Context& ctx, size_t pos) {
  const config::SSLConfig& entry = parts_.cfg.SSL[pos];
  auto it = names_.find(entry.Name);
  if (it == names_.end()) {
    it = names_.emplace(entry.Name, fetchName(ctx, entry.Name)).first;
    it->second.left = static_cast<size_t>(std::count_if(
        parts_.cfg.SSL.begin(), parts_.cfg.SSL.end(),
        [&](const config::SSLConfig& e) { return e.Name == entry.Name; }));
  }
  NameWork& w = it->second;
  if (w.left > 0) --w.left;
  if (w.unchanged) return {};
  std::optional<Error> failure = w.err;
  if (!failure && entry.Verify && !w.verified) {
    failure = Error::Wrap("verify certificate", w.verified.error());
  }
  if (failure) {
    w.all_written = false;
    // The other entries of the name fail alike, unreported.
    if (std::exchange(w.reported, true)) return {};
    return {.err = *failure};
  }
  if (entry.Verify && !entry.TrustFile.empty()) {
    if (auto trusted = trustedByEntry(entry, w.detail); !trusted) {
      w.all_written = false;
      return {.err = Error::Wrap("verify certificate", trusted.error())};
    }
  }

  if (auto withdrawn = withdrawBeforeWrite(pos, entry.Name); !withdrawn) {
    w.all_written = false;
    return {.err = withdrawn.error()};
  }
  fsatomic::WriteNotes notes;
  auto files_changed =
      writeFiles(parts_.accounts, entry, w.detail, syncs_, &notes);
  TellWriteNotes(parts_.log, notes);
  if (!files_changed) {
    w.all_written = false;
    return {.err = files_changed.error()};
  }
  // The serial vouches for the files of every entry of the name, so it is
  // recorded with the last of them, and only when all have theirs.
  const bool recorded = w.left == 0 && w.all_written;
  if (recorded) {
    parts_.st.Set(entry.Name, w.serial);
    parts_.obs.Deployed(entry.Name, w.serial, w.leaf);
  }
  if (!*files_changed) {
    parts_.log.Info("serial updated but files already match",
                    {{"name", entry.Name}, {"serial", w.serial}});
    return {.changed = recorded};
  }
  parts_.log.Info("updated certificate files",
                  {{"name", entry.Name}, {"serial", w.serial}});
  auto services =
      parts_.cfg.ServiceActionTiming == config::ActionTiming::kPerCycle
          ? queueServices(entry, w)
          : runServices(ctx, entry, w);
  if (!services) return {.changed = recorded, .err = services.error()};
  return {.changed = recorded};
}

// A recorded serial vouches for the entry's files, so it must not outlive
// them: otherwise a process killed after the files were written but before
// the cycle's save (or a split write that failed after its certificate
// file) leaves the old serial recorded beside files of another one, and
// once the service returns to that old serial, a rollback, it is taken for
// "no change" and the wrong certificate stays deployed.
//
// The record leaves memory at once. On disk, one save per cycle, before the
// first file changes, withdraws the records of this entry and of every entry
// the cycle has not reached yet, so later entries need no save of their own.
// Should the process die mid-cycle, those entries merely download their
// detail once more and find their files matching. When the save fails and
// the file still records this entry, its files must not change (the old
// serial would still vouch for them), so the entry fails with the save's
// error; the next entry that reaches this point tries the save again.
Status Cycle::withdrawBeforeWrite(size_t pos, const std::string& name) {
  parts_.st.SerialByName.erase(name);
  if (withdrawn_) return {};
  state::State pending = parts_.st;
  for (size_t i = pos; i < parts_.cfg.SSL.size(); ++i) {
    pending.SerialByName.erase(parts_.cfg.SSL[i].Name);
  }
  pending.SerialByName.erase(name);
  if (pending.SerialByName != parts_.disk.SerialByName) {
    if (auto saved = save(pending); !saved) {
      // Only a record of this entry on disk makes its write unsafe.
      if (parts_.disk.SerialByName.contains(name)) return saved;
      return {};
    }
  }
  withdrawn_ = true;
  return {};
}

Status Cycle::save(const state::State& next) {
  if (auto saved = next.Save(parts_.state_path, syncs_); !saved) return saved;
  parts_.disk = next;
  return {};
}

Status Cycle::saveState() { return save(parts_.st); }

Status Cycle::saveLedger(const std::string& path) {
  return parts_.ledger.Save(path, syncs_);
}

Status Cycle::actOn(const Context& ctx, const UnitAction& act) {
  Status done = Act(ctx, parts_.log, act);
  if (!done) {
    parts_.obs.ServiceFailed(act.unit);
    capture(parts_.log, done.error(),
            {{"service", act.unit},
             {"action", std::string(config::ActionName(act.action))}});
  }
  return done;
}

Status Cycle::runServices(const Context& ctx, const config::SSLConfig& entry,
                          const NameWork& w) {
  for (const config::Service& svc : entry.Service) {
    auto act = ActionOf(svc, entry.Name, w.leaf, w.serial);
    if (!act) return Fail(act.error());
    if (Status done = actOn(ctx, *act); !done) return done;
  }
  return {};
}

Status Cycle::queueServices(const config::SSLConfig& entry, const NameWork& w) {
  for (const config::Service& svc : entry.Service) {
    auto act = ActionOf(svc, entry.Name, w.leaf, w.serial);
    if (!act) return Fail(act.error());
    MergeAction(queued_, std::move(*act));
  }
  return {};
}

void Cycle::runQueuedActions(const Context& ctx, std::vector<Error>& errs) {
  for (const UnitAction& act : queued_) {
    if (Status done = actOn(ctx, act); !done) errs.push_back(done.error());
  }
}

}  // namespace corvane::agent
