#include "internal/agent/cycle.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "internal/agent/heal.hpp"
#include "internal/agent/layout.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/agent/sections.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/verify.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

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
      unixNow());
}

}  // namespace

const CycleEffects& CycleEffects::Real() {
  static const CycleEffects real{
      .write_files = StageAndCommit,
      .save_state =
          [](const state::State& st, const std::string& path,
             fsatomic::DirSyncs& syncs) { return st.Save(path, syncs); },
      .save_ledger =
          [](state::Ledger& ledger, const std::string& path,
             fsatomic::DirSyncs& syncs) { return ledger.Save(path, syncs); },
      .act = Act,
      .check_served = CheckServed,
      .transactional = true};
  return real;
}

Cycle::Cycle(const CycleParts& parts) : parts_(parts) {
  for (const std::string& name : parts_.ledger.Names()) {
    if (parts_.ledger.Get(name, section::kOwed) != nullptr) {
      owed_before_.insert(name);
    }
  }
}

// The material of the cycle is not kept, and its keys not left behind.
void Cycle::forgetMaterial() {
  for (auto& [name, work] : names_) {
    if (work.open) name_complete_[name] = work.all_written && work.left == 0;
    Wipe(work.detail.Key);
  }
  names_.clear();
}

template <class Call>
auto Cycle::ask(Call call) -> decltype(call()) {
  Manners* manners = parts_.manners;
  if (manners == nullptr) return call();
  if (Status ok = manners->Admit(Manners::Clock::now()); !ok) {
    return Fail(ok.error());
  }
  auto answer = call();
  manners->Heard(answer ? nullptr : &answer.error(), parts_.client.RetryAfter(),
                 Manners::Clock::now());
  return answer;
}

// The summary and the detail, once per name and cycle: entries sharing a
// name deploy the same certificate.
Cycle::NameWork Cycle::fetchName(const Context& ctx, size_t first) {
  const std::string& name = parts_.cfg.SSL[first].Name;
  NameWork w;
  auto summaries =
      ask([&] { return parts_.client.GetActiveSummary(ctx, name); });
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
  const auto recorded = parts_.st.Get(name);
  // Files in place: a missing file is mended at once, never held back.
  bool in_place = recorded.has_value();
  // Forced, the record vouches for nothing: the entry is deployed again.
  const bool forced = parts_.urgency == CycleUrgency::kForce;
  if (recorded && *recorded == w.serial && !forced) {
    // heal: the files are read and compared with their last deployment;
    // nothing is read for a name none of whose entries asks for it.
    const Drift drift = FindDrift(parts_.cfg, name, parts_.ledger);
    w.drifted.insert(drift.paths.begin(), drift.paths.end());
    // The record vouches for files someone may have deleted since: one
    // stat each, no read, so that an unchanged cycle stays cheap.
    if (auto gone = missingFileOf(first)) {
      parts_.log.Warn("certificate file missing",
                      {{"name", name}, {"path", *gone}});
      parts_.st.SerialByName.erase(name);
      taken_off_.insert(name);
      in_place = false;
    } else if (drift.any()) {
      // Drifted files are mended at once, as missing ones are.
      in_place = false;
    } else {
      parts_.log.Debug("no change (serial matches state)",
                       {{"name", name}, {"serial", w.serial}});
      if (parts_.rollout != nullptr)
        parts_.rollout->InStep(name, parts_.ledger);
      w.unchanged = true;
      return w;
    }
  }
  // A serial whose deployment was rolled back is not fetched again until
  // its back-off has passed; nor is one whose actions are owed.
  if (isHeld(first, w.serial)) {
    w.held_back = true;
    return w;
  }
  findOwed(first, w);
  if (w.owed_wait && !forced) return w;
  w.owed_wait = false;
  // Before the download: a serial withdrawn before this host's turn is
  // never fetched, let alone deployed.
  if (parts_.rollout != nullptr &&
      !parts_.rollout->MayDeploy(parts_.cfg, first, w.serial, in_place,
                                 parts_.ledger, parts_.urgency,
                                 RolloutClock::now())) {
    w.held = true;
    return w;
  }
  auto detail =
      ask([&] { return parts_.client.GetBySerial(ctx, name, w.serial); });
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
  return w;
}

// The check parses the key and every certificate: most of what a changed
// entry costs beyond its writes, so it runs only when an entry asks for it.
const Result<certcheck::Leaf>& Cycle::verify(NameWork& w) {
  if (!w.verified) {
    w.verified = certcheck::VerifyMaterial(
        {normalizePEM(w.detail.Cert), normalizePEM(w.detail.Chain),
         normalizePEM(w.detail.Key)},
        static_cast<std::int64_t>(std::time(nullptr)));
  }
  return *w.verified;
}

void Cycle::readLeaf(NameWork& w) {
  if (std::exchange(w.leaf_read, true)) return;
  if (w.verified && *w.verified) {
    w.leaf = **w.verified;
  } else if (auto leaf = certcheck::ParseLeaf(w.detail.Cert)) {
    w.leaf = *leaf;
  }
}

SyncResult Cycle::syncOne(const Context& ctx, size_t pos) {
  const config::SSLConfig& entry = parts_.cfg.SSL[pos];
  auto it = names_.find(entry.Name);
  if (it == names_.end()) {
    it = names_.emplace(entry.Name, fetchName(ctx, pos)).first;
    it->second.left = entry.NameCount;
  }
  NameWork& w = it->second;
  if (w.left > 0) --w.left;
  if (w.unchanged || w.held) return {};
  if (w.held_back) {
    w.all_written = false;
    return holdBack(entry.Name, w.serial);
  }
  if (w.owed_wait) {
    w.all_written = false;
    return waitToRetry(entry.Name, w.serial);
  }
  Pairs tags{{"name", entry.Name}};
  if (!w.serial.empty()) tags.emplace_back("serial", w.serial);
  std::optional<Error> failure = w.err;
  // The serial tells the operator which certificate to mend at the
  // service.
  const std::string verify_context =
      "verify certificate (serial " + w.serial + ")";
  if (!failure && entry.Verify) {
    if (const auto& verified = verify(w); !verified) {
      failure = Error::Wrap(verify_context, verified.error());
    }
  }
  if (failure) {
    w.all_written = false;
    // The other entries of the name fail alike, unreported.
    if (std::exchange(w.reported, true)) return {};
    return {.err = *failure, .tags = tags};
  }
  // The roots are the entry's own: each entry of a name is judged, and
  // reported, on its own.
  if (entry.Verify && !entry.TrustFile.empty()) {
    if (auto trusted = trustedByEntry(entry, w.detail); !trusted) {
      w.all_written = false;
      return {.err = Error::Wrap(verify_context, trusted.error()),
              .tags = tags};
    }
  }

  // The record is withdrawn once the files are prepared: a write that
  // fails before (a full disk, an owner refused) leaves it alone.
  readLeaf(w);
  if (entry.Failure != config::FailurePolicy::kKeep &&
      parts_.effects.transactional) {
    return syncGuarded(ctx, pos, w, std::move(tags));
  }
  fsatomic::WriteNotes notes;
  FileWriter writer = parts_.effects.write_files;
  if (!w.drifted.empty()) {
    writer = [&](const std::vector<fsatomic::PlannedFile>& files,
                 fsatomic::DirSyncs& syncs, fsatomic::WriteNotes* n,
                 const std::function<Status(bool)>& before) {
      return parts_.effects.write_files(ForcingRewrite(files, w.drifted), syncs,
                                        n, before);
    };
  }
  auto files_changed = writeFiles(
      parts_.accounts, entry, w.detail, syncs_, &notes,
      [&](bool replacing) -> Status {
        if (Status withdrawn = withdrawBeforeWrite(pos, entry.Name);
            !withdrawn) {
          return withdrawn;
        }
        if (replacing) oweActions(entry, w.serial);
        return {};
      },
      writer);
  TellWriteNotes(parts_.log, notes);
  if (notes.replaced > 0) replaced_.insert(entry.Name);
  if (!files_changed) {
    w.all_written = false;
    putBack(entry.Name);
    return {.err = files_changed.error(), .tags = tags};
  }
  // The serial vouches for the files of every entry of the name, so it is
  // recorded with the last of them, and only when all have theirs.
  // With a transaction of the name still open, the end of the cycle
  // records it.
  const bool recorded = w.left == 0 && w.all_written && !w.open;
  if (recorded) {
    parts_.st.Set(entry.Name, w.serial);
    parts_.obs.Deployed(entry.Name, w.serial, w.leaf);
  }
  if (!*files_changed) {
    parts_.log.Info("serial updated but files already match",
                    {{"name", entry.Name}, {"serial", w.serial}});
    noteDeployed(entry, w.drifted);
    // Forced, the units are told all the same: the operator asked for it.
    // So are units owed a retry (seen here by a plan only).
    if (parts_.urgency != CycleUrgency::kForce && !w.owed) {
      return {.changed = recorded};
    }
  } else {
    parts_.log.Info("updated certificate files",
                    {{"name", entry.Name}, {"serial", w.serial}});
    noteDeployed(entry, w.drifted);
  }
  failed_.clear();
  auto services =
      parts_.cfg.ServiceActionTiming == config::ActionTiming::kPerCycle
          ? queueServices(entry, w)
          : runServices(ctx, entry, w);
  if (!services) {
    if (recorded) held_.insert(entry.Name);
    for (auto& pair : failed_) tags.push_back(std::move(pair));
    return {.changed = recorded, .err = services.error(), .tags = tags};
  }
  // A deployment with no unit to tell has nothing left to fail.
  if (entry.Service.empty()) noteActed(entry.Name, std::nullopt);
  return {.changed = recorded};
}

// A recorded serial vouches for the entry's files, so it must not outlive
// them: otherwise a process killed after the files were written but before
// the cycle's save (or a split write that failed after its certificate
// file) leaves the old serial recorded beside files of another one, and
// once the service returns to that old serial, a rollback, it is taken for
// "no change" and the wrong certificate stays deployed.
//
// This runs once the entry's files are prepared (written, synced, with
// mode and owner), just before the first rename: a write that fails on the
// way (a full disk, a refused owner) withdraws nothing, and the state file
// is not rewritten twice per cycle while such a failure lasts. The record
// leaves memory at once. On disk, one save per cycle withdraws the records
// of this entry and of every entry the cycle has not reached yet, so later
// entries need no save of their own.
// Should the process die mid-cycle, those entries merely download their
// detail once more and find their files matching. When the save fails and
// the file still records this entry, its files must not change (the old
// serial would still vouch for them), so the entry fails with the save's
// error; the next entry that reaches this point tries the save again.
Status Cycle::withdrawBeforeWrite(size_t pos, const std::string& name) {
  if (auto recorded = parts_.st.Get(name))
    taken_out_.try_emplace(name, *recorded);
  parts_.st.SerialByName.erase(name);
  if (withdrawn_) return {};
  state::State pending = parts_.st;
  for (size_t i = pos; i < parts_.cfg.SSL.size(); ++i) {
    pending.SerialByName.erase(parts_.cfg.SSL[i].Name);
  }
  pending.SerialByName.erase(name);
  if (pending.SerialByName != parts_.disk.SerialByName) {
    const state::State before = parts_.disk;
    if (auto saved = save(pending); !saved) {
      // Only a record of this entry on disk makes its write unsafe.
      if (parts_.disk.SerialByName.contains(name)) return saved;
      return {};
    }
    for (const auto& [n, serial] : before.SerialByName) {
      if (!pending.SerialByName.contains(n)) taken_off_.insert(n);
    }
  }
  withdrawn_ = true;
  return {};
}

Status Cycle::save(const state::State& next) {
  if (auto saved = parts_.effects.save_state(next, parts_.state_path, syncs_);
      !saved) {
    return saved;
  }
  parts_.disk = next;
  return {};
}

// A failed write that replaced no file leaves the files the withdrawn
// record vouched for; a later entry of the name that writes takes it out
// again.
void Cycle::putBack(const std::string& name) {
  auto it = taken_out_.find(name);
  if (it == taken_out_.end() || replaced_.contains(name)) return;
  parts_.st.SerialByName.try_emplace(name, it->second);
}

void Cycle::noteDeployed(const config::SSLConfig& entry,
                         const std::set<std::string>& drifted) {
  RecordDeployed(parts_.ledger, entry);
  json paths = json::array();
  for (const std::string& path : entryFiles(entry)) {
    if (drifted.contains(path)) paths.push_back(path);
  }
  if (paths.empty()) return;
  parts_.log.Info("healed drifted files",
                  {{"name", entry.Name}, {"paths", std::move(paths)}});
  parts_.obs.Healed(entry.Name);
}

std::optional<std::string> Cycle::missingFileOf(size_t first) const {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  for (size_t i = first; i != config::SSLConfig::kNoNamesake;
       i = entries[i].NextNamesake) {
    if (auto gone = missingFile(entries[i])) return gone;
  }
  return std::nullopt;
}

std::optional<state::State> Cycle::stateToSave(bool changed) const {
  if (changed) return parts_.st;
  state::State next = parts_.disk;
  for (const std::string& name : taken_off_) {
    if (held_.contains(name)) continue;
    if (auto recorded = parts_.st.Get(name)) {
      next.Set(name, *recorded);
    } else {
      next.SerialByName.erase(name);
    }
  }
  if (next.SerialByName == parts_.disk.SerialByName) return std::nullopt;
  return next;
}

Status Cycle::saveState(const state::State& next) { return save(next); }

Status Cycle::saveLedger(const std::string& path) {
  return parts_.effects.save_ledger(parts_.ledger, path, syncs_);
}

Status Cycle::actOn(const Context& ctx, const UnitAction& act,
                    bool acted_already) {
  const std::string action(config::ActionName(act.action));
  // Tags name the entry and its serial when the unit acts for one entry.
  Pairs tags{{"service", act.unit}, {"action", action}};
  if (act.askers.size() == 1) {
    tags.emplace_back("name", act.askers[0].name);
    tags.emplace_back("serial", act.askers[0].serial);
  }
  const int64_t now = unixNow();
  if (Status done =
          acted_already ? Status{} : parts_.effects.act(ctx, parts_.log, act);
      !done) {
    parts_.obs.ServiceFailed(act.unit, done.error());
    failed_ = {{"service", act.unit}, {"action", action}};
    parts_.report.Capture(done.error(), failed_, tags);
    for (const Asker& a : act.askers) {
      noteActed(a.name, json{{"service", act.unit},
                             {"err", done.error().message()},
                             {"at", now}});
    }
    return done;
  }
  for (const Asker& a : act.askers) noteActed(a.name, std::nullopt);
  Status first;
  for (const ServedCheck& c : act.checks) {
    CheckOutcome out =
        parts_.effects.check_served(ctx, parts_.log, act.unit, c);
    noteServed(act.unit, c, out);
    if (out.status) continue;
    // A unit that reloaded but serves something else is a failed check
    // (its own reason in the metrics), not a failed action: the action did
    // what it was asked.
    parts_.obs.ServiceFailed(act.unit, out.status.error());
    const Pairs pairs{{"service", act.unit}, {"check", c.address}};
    parts_.report.Capture(out.status.error(), pairs,
                          {{"name", c.entry},
                           {"serial", c.serial},
                           {"service", act.unit},
                           {"check", c.address}});
    noteActed(c.entry, json{{"service", act.unit},
                            {"err", out.status.error().message()},
                            {"at", now}});
    if (first) {
      first = out.status;
      failed_ = pairs;
    }
  }
  return first;
}

void Cycle::noteServed(const std::string& unit, const ServedCheck& c,
                       const CheckOutcome& out) {
  if (out.seen.empty()) return;
  const json* kept = parts_.ledger.Get(c.entry, section::kServed);
  json served = kept != nullptr && kept->is_object() ? *kept : json::object();
  served[unit] = out.seen;
  parts_.ledger.Put(c.entry, std::string(section::kServed), std::move(served));
}

void Cycle::noteActed(const std::string& name,
                      const std::optional<json>& failure) {
  auto [it, added] = acted_.try_emplace(name, failure);
  if (!added && !it->second && failure) it->second = failure;
}

void Cycle::rememberActions() {
  for (const auto& [name, failure] : acted_) {
    if (failure) {
      parts_.ledger.Put(name, std::string(section::kFailing), *failure);
    } else {
      parts_.ledger.Erase(name, section::kFailing);
    }
  }
}

Status Cycle::runServices(const Context& ctx, const config::SSLConfig& entry,
                          const NameWork& w) {
  for (const config::Service& svc : entry.Service) {
    auto act =
        ActionOf(svc, entry.Name, w.leaf, w.serial, CommandLimit(parts_.cfg));
    if (!act) return Fail(act.error());
    if (Status done = actOn(ctx, *act); !done) return done;
  }
  return {};
}

Status Cycle::queueServices(const config::SSLConfig& entry, const NameWork& w) {
  for (const config::Service& svc : entry.Service) {
    auto act =
        ActionOf(svc, entry.Name, w.leaf, w.serial, CommandLimit(parts_.cfg));
    if (!act) return Fail(act.error());
    MergeAction(queued_, std::move(*act));
  }
  return {};
}

void Cycle::runQueuedActions(const Context& ctx, std::vector<Error>& errs) {
  for (const UnitAction& act : queued_) {
    // A transaction's action on the unit came after these files too.
    const bool acted_already = std::ranges::any_of(
        settled_, [&](const UnitAction& s) { return SameUnit(s, act); });
    if (Status done = actOn(ctx, act, acted_already); !done) {
      errs.push_back(done.error());
    }
  }
}

// Durable before the first rename, so that a run killed before its actions
// leaves them to the next. A save that fails costs only that: the
// deployment goes on as it always did, and the cycle's own save of the
// ledger reports the failure.
void Cycle::oweActions(const config::SSLConfig& entry,
                       const std::string& serial) {
  json actions = json::array();
  if (owing_.contains(entry.Name)) {
    // Another entry of the name owes its units too.
    const json* kept = parts_.ledger.Get(entry.Name, section::kOwed);
    if (kept != nullptr && kept->contains("actions")) {
      actions = (*kept)["actions"];
    }
  }
  for (const config::Service& svc : entry.Service) {
    if (svc.Effective == config::ServiceAction::kNone ||
        svc.Effective == config::ServiceAction::kUnknown) {
      continue;
    }
    json owed = {{"service", svc.Name},
                 {"action", config::ActionName(svc.Effective)}};
    // A unit named the same is another service. Only the program: the
    // ledger is readable by all, and the arguments may hold a token; they
    // are taken from the configuration again when the action is run.
    if (svc.Command && !svc.Command->empty()) {
      owed["command"] = svc.Command->front();
    }
    actions.push_back(std::move(owed));
  }
  if (actions.empty()) return;
  parts_.ledger.Put(entry.Name, std::string(section::kOwed),
                    {{"serial", serial}, {"actions", std::move(actions)}});
  owing_.insert(entry.Name);
  (void)parts_.effects.save_ledger(
      parts_.ledger, state::Ledger::PathFor(parts_.state_path), syncs_);
}

std::optional<std::vector<std::string>> Cycle::commandOf(
    const std::string& name, const std::string& service,
    const std::string& program) const {
  for (const config::SSLConfig& entry : parts_.cfg.SSL) {
    if (entry.Name != name) continue;
    for (const config::Service& svc : entry.Service) {
      if (svc.Name == service && svc.Command && !svc.Command->empty() &&
          svc.Command->front() == program) {
        return *svc.Command;
      }
    }
  }
  return std::nullopt;
}

void Cycle::runOwedActions(const Context& ctx,
                           const std::set<std::string>& failed,
                           std::vector<Error>& errs) {
  // This cycle's own deployments have acted (or failed to) by now.
  for (const std::string& name : owing_) {
    parts_.ledger.Erase(name, section::kOwed);
  }
  for (const std::string& name : owed_before_) {
    // An entry not in step (its files may be of two generations) keeps
    // what it owes for a later cycle.
    if (owing_.contains(name) || failed.contains(name)) continue;
    const json* owed = parts_.ledger.Get(name, section::kOwed);
    if (owed == nullptr) continue;
    const json record = *owed;
    parts_.ledger.Erase(name, section::kOwed);
    if (!record.is_object() || !record.contains("actions") ||
        !record["actions"].is_array()) {
      continue;
    }
    const std::string serial = record.value("serial", std::string());
    for (const json& a : record["actions"]) {
      if (!a.is_object() || !a.contains("service") ||
          !a["service"].is_string() || !a.contains("action") ||
          !a["action"].is_string()) {
        continue;
      }
      const std::string service = a["service"].get<std::string>();
      std::vector<std::string> command;
      if (auto c = a.find("command"); c != a.end()) {
        auto configured = c->is_string()
                              ? commandOf(name, service, c->get<std::string>())
                              : std::nullopt;
        // A command no longer configured is not run on a guess.
        if (!configured) continue;
        command = std::move(*configured);
      }
      UnitAction act{
          .unit = service,
          .action = config::EffectiveAction(a["action"].get<std::string>()),
          .command = std::move(command),
          .checks = {},
          .askers = {{name, serial}},
          .limit = CommandLimit(parts_.cfg)};
      if (act.action == config::ServiceAction::kUnknown ||
          act.action == config::ServiceAction::kNone) {
        continue;
      }
      if (Status done = actOn(ctx, act); !done) {
        errs.push_back(Error::Wrap("ssl " + Quote(name), done.error()));
        continue;
      }
      tellOwedRun(act);
    }
  }
}

void Cycle::tellOwedRun(const UnitAction& act) const {
  if (act.action == config::ServiceAction::kNone) return;
  parts_.log.Info("owed action run",
                  {{"service", act.unit},
                   {"action", std::string(config::ActionName(act.action))}});
}

}  // namespace corvane::agent
