// The deployment of an entry with on_failure rollback or retry: one
// transaction (deploy.hpp) that is finished only once every unit of the
// entry passed its test, its action and its proof, and otherwise undone.
//
//   stage -> keep previous -> (record withdrawn, ledger record saved) ->
//   commit -> tests -> actions -> proofs -> finish (links go, serial
//   recorded)
//                  \-> on any failure: roll back, act again, quarantine
//
// As in the default mode, the state file's record of the entry is
// withdrawn only once every file is prepared, just before the first
// rename; the ledger record of the transaction is saved right after it,
// so a process that dies anywhere after the first rename leaves enough for
// the next cycle to put the previous generation back (finishUnfinished).
//
// With service_actions per_cycle the tests, actions and proofs wait for
// the end of the cycle (settleTransactions), when every file of the cycle
// is in place, and the entries sharing a unit are settled as one: the unit
// is acted on once for all of them, and a failure undoes all of them. Each
// entry's transaction is in the ledger from before its first rename until
// then, so a process that dies in between leaves every one of them to
// finishUnfinished.
//
// With retry nothing is kept or put back: the ledger record saved before
// the first rename is the retry owed (section::kRetry), and a failure puts
// the next try off. A later cycle that finds it due writes the files again
// (those in place are left alone) and runs the tests, actions and proofs
// even when no file changed; a process that died before them leaves the
// same record.
#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/agent/cycle.hpp"
#include "internal/agent/deploy.hpp"
#include "internal/agent/heal.hpp"
#include "internal/agent/layout.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/agent/sections.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/leaf.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

// A failed serial is held back this long, doubling with every failure of
// the same serial up to the cap.
constexpr int64_t kFirstBackoff = 3600;
constexpr int64_t kMaxBackoff = 24 * 3600;
// Owed actions are retried at the next cycle, then after poll_interval
// doubling up to this.
constexpr int64_t kMaxRetryBackoff = 3600;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The serial of an entry a failed-serial record holds back, or none.
struct Held {
  std::string serial;
  int64_t until = 0;
  int64_t backoff = 0;
  bool told = false;
};

std::optional<Held> heldOf(const json* record) {
  if (record == nullptr || !record->is_object()) return std::nullopt;
  auto serial = record->find("serial");
  if (serial == record->end() || !serial->is_string()) return std::nullopt;
  Held h{.serial = serial->get<std::string>(),
         .until = section::IntField(record, "until"),
         .backoff = section::IntField(record, "backoff"),
         .told = section::BoolField(record, "told")};
  if (h.serial.empty()) return std::nullopt;
  return h;
}

// Whether an entry of the name whose first entry is at `first` has
// `policy`.
bool anyWith(const std::vector<config::SSLConfig>& entries, size_t first,
             config::FailurePolicy policy) {
  for (size_t i = first; i != config::SSLConfig::kNoNamesake;
       i = entries[i].NextNamesake) {
    if (entries[i].Failure == policy) return true;
  }
  return false;
}

// A step of the back-off between tries of owed actions, in whole seconds.
int64_t pollSeconds(const config::Config& cfg) {
  constexpr int64_t kSecond = 1'000'000'000;
  return std::max<int64_t>(1, (cfg.PollInterval.ns + kSecond - 1) / kSecond);
}

// The text field `key` of a ledger record, empty when it has none.
std::string stringField(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whether every file of the deployment record `files` is one of `entry`'s.
bool holdsAll(const config::SSLConfig& entry, const json& files) {
  if (!files.is_array() || files.empty()) return false;
  const std::vector<std::string> own = entryFiles(entry);
  return std::all_of(files.begin(), files.end(), [&](const json& f) {
    return f.is_object() && f.contains("path") && f["path"].is_string() &&
           std::find(own.begin(), own.end(), f["path"].get<std::string>()) !=
               own.end();
  });
}

// The leaf of the certificate file of a deployed entry, if it has one that
// parses. The file may hold the key too (path.full): its bytes are wiped.
std::optional<certcheck::Leaf> deployedLeaf(const config::SSLConfig& entry) {
  constexpr size_t kMaxSize = 1 << 20;
  auto files = pemFiles(entry);
  if (!files) return std::nullopt;
  auto pem = ReadRegularFile(files->cert, kMaxSize, O_NOFOLLOW);
  if (!pem) return std::nullopt;
  const WipeOnExit wipe(*pem);
  auto leaf = certcheck::ParseLeaf(*pem);
  if (!leaf) return std::nullopt;
  return *leaf;
}

}  // namespace

bool Cycle::isHeld(size_t first, const std::string& serial) const {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  auto held =
      heldOf(parts_.ledger.Get(entries[first].Name, section::kFailedSerial));
  if (!held || held->serial != serial || unixNow() >= held->until) {
    return false;
  }
  // Only where a rollback could have happened: an entry switched to
  // another on_failure deploys as that one says.
  for (size_t i = first; i != config::SSLConfig::kNoNamesake;
       i = entries[i].NextNamesake) {
    if (entries[i].Failure != config::FailurePolicy::kRollback) return false;
  }
  return true;
}

void Cycle::findOwed(size_t first, NameWork& w) const {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  if (!anyWith(entries, first, config::FailurePolicy::kRetry)) return;
  // The same shape as a held serial's record.
  auto owed = heldOf(parts_.ledger.Get(entries[first].Name, section::kRetry));
  if (!owed) return;
  w.owed = true;
  w.owed_here = owed->serial == w.serial;
  w.owed_wait = w.owed_here && unixNow() < owed->until;
}

SyncResult Cycle::waitToRetry(const std::string& name,
                              const std::string& serial) const {
  auto owed = heldOf(parts_.ledger.Get(name, section::kRetry));
  const std::string until = certcheck::FormatTime(owed ? owed->until : 0);
  return {.err = Error("service actions for serial " + serial +
                       " failed; next try at " + until),
          .quiet = true};
}

json Cycle::owedRecord(const std::string& name,
                       const std::string& serial) const {
  const json* kept = parts_.ledger.Get(name, section::kRetry);
  if (auto owed = heldOf(kept); owed && owed->serial == serial) return *kept;
  const int64_t now = unixNow();
  return {{"serial", serial},
          {"at", now},
          {"until", now},
          {"backoff", 0},
          {"tries", 0}};
}

SyncResult Cycle::retryLater(const config::SSLConfig& entry,
                             const std::string& serial, const Error& err,
                             Pairs tags) {
  const json kept = owedRecord(entry.Name, serial);
  const int64_t tries = section::IntField(&kept, "tries");
  const int64_t last = section::IntField(&kept, "backoff");
  // The next cycle first: a unit that was still settling, or a failure
  // that a person mends at once, costs no more than one poll interval.
  const int64_t backoff =
      tries == 0  ? 0
      : last == 0 ? std::min(pollSeconds(parts_.cfg), kMaxRetryBackoff)
                  : std::min(last * 2, kMaxRetryBackoff);
  const int64_t now = unixNow();
  parts_.ledger.Put(entry.Name, std::string(section::kRetry),
                    {{"serial", serial},
                     {"at", now},
                     {"until", now + backoff},
                     {"backoff", backoff},
                     {"tries", tries + 1},
                     {"reason", err.message()}});
  std::string unit;
  for (const auto& [key, value] : failed_) {
    if (key == "service") unit = value;
  }
  noteActed(entry.Name,
            json{{"service", unit}, {"err", err.message()}, {"at", now}});
  for (auto& pair : failed_) tags.push_back(std::move(pair));
  return {.err = err, .tags = std::move(tags)};
}

SyncResult Cycle::holdBack(const std::string& name, const std::string& serial) {
  const json* record = parts_.ledger.Get(name, section::kFailedSerial);
  auto held = heldOf(record);
  const std::string until = certcheck::FormatTime(held->until);
  if (!held->told) {
    parts_.log.Info("deployment held back",
                    {{"name", name}, {"serial", serial}, {"until", until}});
    json told = *record;
    told["told"] = true;
    parts_.ledger.Put(name, std::string(section::kFailedSerial),
                      std::move(told));
  }
  return {
      .err = Error("serial " + serial + " failed; held back until " + until),
      .quiet = true};
}

void Cycle::quarantine(const std::string& name, const std::string& serial,
                       const Error& why) {
  auto held = heldOf(parts_.ledger.Get(name, section::kFailedSerial));
  const int64_t backoff =
      held && held->serial == serial
          ? std::min(std::max(held->backoff, kFirstBackoff) * 2, kMaxBackoff)
          : kFirstBackoff;
  const int64_t now = unixNow();
  parts_.ledger.Put(name, std::string(section::kFailedSerial),
                    {{"serial", serial},
                     {"at", now},
                     {"until", now + backoff},
                     {"backoff", backoff},
                     {"reason", why.message()}});
}

Status Cycle::actGuarded(const Context& ctx, const UnitTests& tests,
                         const std::vector<UnitAction>& acts,
                         std::vector<UnitAction>& acted) {
  failed_.clear();
  // Every test before any action: a unit acted on before another unit's
  // test fails would be running on files that are about to go back.
  for (const auto& [unit, argv] : tests) {
    if (Status tested = RunTest(ctx, unit, argv, CommandLimit(parts_.cfg));
        !tested) {
      failed_ = {{"service", unit}};
      return tested;
    }
  }
  for (const UnitAction& act : acts) {
    acted.push_back(act);
    if (Status done = Act(ctx, parts_.log, act); !done) {
      parts_.obs.ServiceFailed(act.unit, done.error());
      failed_ = {{"service", act.unit},
                 {"action", std::string(config::ActionName(act.action))}};
      return done;
    }
    for (const ServedCheck& c : act.checks) {
      CheckOutcome out = CheckServed(ctx, parts_.log, act.unit, c);
      if (!out.status && !out.seen.empty()) {
        // Still another certificate: the action may have been folded into
        // a job that had read the old files. Once more before judging.
        if (Status again = Act(ctx, parts_.log, act); again) {
          out = CheckServed(ctx, parts_.log, act.unit, c);
        }
      }
      noteServed(act.unit, c, out);
      if (out.status) continue;
      parts_.obs.ServiceFailed(act.unit, out.status.error());
      failed_ = {{"service", act.unit}, {"check", c.address}};
      return out.status;
    }
  }
  return {};
}

SyncResult Cycle::syncGuarded(const Context& ctx, size_t pos, NameWork& w,
                              Pairs tags) {
  const config::SSLConfig& entry = parts_.cfg.SSL[pos];
  const bool retry = entry.Failure == config::FailurePolicy::kRetry;
  const bool per_cycle =
      parts_.cfg.ServiceActionTiming == config::ActionTiming::kPerCycle;
  // Actions an earlier try left owed run even when every file is in
  // place already.
  const bool owed = retry && w.owed;
  const std::string ledger_path = state::Ledger::PathFor(parts_.state_path);
  const auto failed = [&](const Error& err) {
    w.all_written = false;
    return SyncResult{.err = err, .tags = tags};
  };
  if (parts_.ledger.Get(entry.Name, section::kDeployment) != nullptr &&
      !w.open) {
    // finishUnfinished could not put the last one back: its links hold
    // the only copy of the previous generation.
    return failed(Error("an unfinished deployment of " + Quote(entry.Name) +
                        " is still to be rolled back"));
  }
  auto planned = planFiles(parts_.accounts, entry, w.detail);
  if (!planned) return failed(planned.error());
  fsatomic::WriteNotes notes;
  auto d = Deployment::Stage(ForcingRewrite(planned->files(), w.drifted),
                             syncs_, &notes);
  if (!d) {
    TellWriteNotes(parts_.log, notes);
    return failed(d.error());
  }
  // The record is withdrawn just before the first rename, as in the
  // default mode, and the transaction recorded right after it.
  const auto withdraw = [&] { return withdrawBeforeWrite(pos, entry.Name); };
  const bool recorded = w.left == 0 && w.all_written && !w.open;
  if (!d->Changed() && !owed) {
    Status withdrawn = d->Commit(withdraw);
    TellWriteNotes(parts_.log, notes);
    if (!withdrawn) {
      putBack(entry.Name);
      return failed(withdrawn.error());
    }
    if (recorded) {
      parts_.st.Set(entry.Name, w.serial);
      parts_.obs.Deployed(entry.Name, w.serial, w.leaf);
    }
    parts_.log.Info("serial updated but files already match",
                    {{"name", entry.Name}, {"serial", w.serial}});
    noteDeployed(entry, w.drifted);
    return {.changed = recorded};
  }
  // Kept in the ledger until the deployment is finished: the files to put
  // back (rollback), or the actions owed (retry).
  const std::string kept_in(retry ? section::kRetry : section::kDeployment);
  if (!retry) {
    if (Status kept = d->KeepPrevious(); !kept) {
      TellWriteNotes(parts_.log, notes);
      return failed(kept.error());
    }
  }
  const json* earlier = parts_.ledger.Get(entry.Name, kept_in);
  const json before = earlier != nullptr ? *earlier : json(nullptr);
  // Another entry of the name with its transaction open in this cycle:
  // one record holds the files of both, so that a restart puts back all.
  json files = d->Record();
  if (!retry && w.open && before.is_object() && before.contains("files") &&
      before["files"].is_array()) {
    json all = before["files"];
    for (json& f : files) all.push_back(std::move(f));
    files = std::move(all);
  }
  Status outcome = d->Commit([&]() -> Status {
    if (Status withdrawn = withdraw(); !withdrawn) return withdrawn;
    if (!d->Changed()) return {};
    // Durable before the first rename: a restart finds what to undo, or
    // what it owes.
    parts_.ledger.Put(entry.Name, kept_in,
                      retry ? owedRecord(entry.Name, w.serial)
                            : deploymentRecord(entry.Name, w, files));
    if (Status saved = parts_.ledger.Save(ledger_path, syncs_); !saved) {
      parts_.ledger.Put(entry.Name, kept_in, before);
      return Fail(Error::Wrap("save ledger", saved.error()));
    }
    return {};
  });
  TellWriteNotes(parts_.log, notes);
  if (notes.replaced > 0) replaced_.insert(entry.Name);
  if (!outcome && notes.replaced == 0) {
    // Nothing was replaced: the old files are all there, as is the
    // record that vouched for them.
    if (!retry) (void)d->Finish();
    parts_.ledger.Put(entry.Name, kept_in, before);
    putBack(entry.Name);
    return failed(outcome.error());
  }
  // Files of two generations: the next cycle writes the rest, then acts.
  if (!outcome && retry) return failed(outcome.error());
  if (outcome && d->Changed()) {
    parts_.log.Info("updated certificate files",
                    {{"name", entry.Name}, {"serial", w.serial}});
  }
  Transaction t{.pos = pos,
                .d = std::move(*d),
                .serial = w.serial,
                .leaf = w.leaf,
                .drifted = w.drifted,
                .owed_here = owed && w.owed_here,
                .records = recorded,
                .tags = std::move(tags)};
  if (outcome && per_cycle) {
    // Tested, acted on and proven with every entry sharing its units,
    // once every file of the cycle is in place.
    t.records = false;
    w.open = true;
    open_.push_back(std::move(t));
    return {.deferred = true};
  }
  std::optional<Error> first;
  if (!outcome) first = outcome.error();
  SyncResult r = std::move(settle(ctx, {&t}, std::move(first)).front());
  if (r.err) w.all_written = false;
  return r;
}

json Cycle::deploymentRecord(const std::string& name, const NameWork& w,
                             const json& files) const {
  json record{{"serial", w.serial}, {"files", files}};
  if (auto it = taken_out_.find(name); it != taken_out_.end()) {
    record["previous"] = it->second;
  }
  return record;
}

void Cycle::putBackRestored(const config::SSLConfig& entry) {
  // With several entries of the name, another may have replaced its files
  // in this cycle: the old serial would vouch for them too.
  if (entry.NameCount != 1) return;
  if (auto it = taken_out_.find(entry.Name); it != taken_out_.end()) {
    parts_.st.Set(entry.Name, it->second);
  }
}

namespace {}  // namespace

std::vector<std::pair<size_t, SyncResult>> Cycle::settleTransactions(
    const Context& ctx) {
  // No key stays in memory while units are acted on; this also notes
  // which names had all their files in place.
  forgetMaterial();
  std::vector<Transaction> open = std::move(open_);
  open_.clear();
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  // Groups: the transactions linked by a shared unit or name, directly or
  // through others. Each transaction is joined to the first that named the
  // same unit or name before it (a union-find whose root is a group's first
  // member), so a cycle that changed thousands of entries groups them in
  // time linear in their services, and groups keep the entries' order.
  std::vector<size_t> root(open.size());
  const auto find = [&](size_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  // Two services name a unit alike when name and command are the same.
  std::map<std::pair<std::string_view, std::optional<std::vector<std::string>>>,
           size_t>
      by_unit;
  std::unordered_map<std::string_view, size_t> by_name;
  for (size_t i = 0; i < open.size(); ++i) {
    root[i] = i;
    const config::SSLConfig& e = entries[open[i].pos];
    const auto join = [&](size_t other) {
      const size_t a = find(other), b = find(i);
      if (a != b) root[std::max(a, b)] = std::min(a, b);
    };
    if (auto [it, added] = by_name.try_emplace(e.Name, i); !added) {
      join(it->second);
    }
    for (const config::Service& svc : e.Service) {
      if (auto [it, added] = by_unit.try_emplace({svc.Name, svc.Command}, i);
          !added) {
        join(it->second);
      }
    }
  }
  std::vector<std::vector<Transaction*>> groups(open.size());
  for (size_t i = 0; i < open.size(); ++i) {
    groups[find(i)].push_back(&open[i]);
  }
  std::vector<std::pair<size_t, SyncResult>> results;
  for (std::vector<Transaction*>& group : groups) {
    if (group.empty()) continue;
    // The name's last transaction records its serial.
    std::set<std::string> seen;
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      const std::string& name = entries[(*it)->pos].Name;
      if (!seen.insert(name).second) continue;
      auto complete = name_complete_.find(name);
      (*it)->records = complete != name_complete_.end() && complete->second;
    }
    std::vector<SyncResult> settled = settle(ctx, group, std::nullopt);
    for (size_t k = 0; k < group.size(); ++k) {
      results.emplace_back(group[k]->pos, std::move(settled[k]));
    }
  }
  std::ranges::sort(results, {}, &std::pair<size_t, SyncResult>::first);
  return results;
}

bool Cycle::openBeside(const std::string& name,
                       const std::vector<Transaction*>& group) const {
  return std::ranges::any_of(open_, [&](const Transaction& t) {
    return parts_.cfg.SSL[t.pos].Name == name &&
           std::ranges::find(group, &t) == group.end();
  });
}

Status Cycle::unitsOf(const config::SSLConfig& entry, const std::string& serial,
                      const std::optional<certcheck::Leaf>& leaf,
                      UnitTests& tests, std::vector<UnitAction>& acts) const {
  Status first;
  for (const config::Service& svc : entry.Service) {
    std::pair<std::string, std::vector<std::string>> test{svc.Name, svc.Test};
    if (!svc.Test.empty() && std::ranges::find(tests, test) == tests.end()) {
      tests.push_back(std::move(test));
    }
    auto act =
        ActionOf(svc, entry.Name, leaf, serial, CommandLimit(parts_.cfg));
    if (!act) {
      if (first) first = Fail(act.error());
      continue;
    }
    act->prove = true;
    MergeAction(acts, std::move(*act));
  }
  return first;
}

Status Cycle::actGuarded(const Context& ctx, const config::SSLConfig& entry,
                         const NameWork& w, std::vector<UnitAction>& acted) {
  UnitTests tests;
  std::vector<UnitAction> acts;
  if (Status planned = unitsOf(entry, w.serial, w.leaf, tests, acts);
      !planned) {
    failed_.clear();
    return planned;
  }
  return actGuarded(ctx, tests, acts, acted);
}

void Cycle::closeFinished() {
  for (const std::string& name : finished_names_) {
    parts_.ledger.Erase(name, section::kDeployment);
  }
  finished_names_.clear();
  closed_ = true;
}

void Cycle::dropPreviousGenerations() {
  if (!closed_) return;
  // Links that cannot be removed now are leftovers, which the next
  // deployment of the file replaces and the next start removes.
  for (Deployment& d : finished_) (void)d.Finish();
  finished_.clear();
}

std::vector<SyncResult> Cycle::settle(const Context& ctx,
                                      const std::vector<Transaction*>& group,
                                      std::optional<Error> first) {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  failed_.clear();
  UnitTests tests;
  std::vector<UnitAction> acts;
  for (const Transaction* t : group) {
    Status planned = unitsOf(entries[t->pos], t->serial, t->leaf, tests, acts);
    if (!planned && !first) first = planned.error();
  }
  // A unit an entry with on_failure keep queued too is acted on once for
  // both, with the stronger action; its checks stay the queue's.
  for (UnitAction& act : acts) {
    for (const UnitAction& q : queued_) {
      if (SameUnit(q, act)) act.action = Strongest(act.action, q.action);
    }
  }
  std::vector<UnitAction> acted;
  if (!first) {
    if (Status done = actGuarded(ctx, tests, acts, acted); !done) {
      first = done.error();
    }
  }
  if (first) return rollBack(ctx, group, acted, *first, failed_);

  for (const UnitAction& act : acts) settled_.push_back(act);
  std::vector<SyncResult> results;
  std::set<size_t> told;
  for (Transaction* t : group) {
    const config::SSLConfig& entry = entries[t->pos];
    // The links go only once the state and the ledger say the transaction
    // is done (dropPreviousGenerations).
    if (entry.Failure != config::FailurePolicy::kRetry) {
      finished_.push_back(std::move(*t->d));
    }
    // Its ledger record goes once the state file holds the serial
    // (closeFinished).
    if (!openBeside(entry.Name, group)) finished_names_.insert(entry.Name);
    parts_.ledger.Erase(entry.Name, section::kFailedSerial);
    noteActed(entry.Name, std::nullopt);
    // Only a deployment that stays is what the files are compared with.
    noteDeployed(entry, t->drifted);
    if (t->owed_here) {
      for (size_t k = 0; k < acts.size(); ++k) {
        const bool asked = std::ranges::any_of(
            acts[k].askers,
            [&](const Asker& a) { return a.name == entry.Name; });
        if (asked && told.insert(k).second) tellOwedRun(acts[k]);
      }
    }
    if (t->records) {
      parts_.ledger.Erase(entry.Name, section::kRetry);
      parts_.st.Set(entry.Name, t->serial);
      parts_.obs.Deployed(entry.Name, t->serial, t->leaf);
    }
    results.push_back({.changed = t->records});
  }
  return results;
}

// The previous generation of every rollback entry goes back, then every
// unit acted on is told again (it may have loaded the files that just
// went), without the check for the new leaf. A failure on the way is the
// rollback's own error; the ledger keeps the transaction (and the files
// their reserved links) only when a file could not be put back. Retry
// entries keep their files and are put off.
std::vector<SyncResult> Cycle::rollBack(const Context& ctx,
                                        const std::vector<Transaction*>& group,
                                        const std::vector<UnitAction>& acted,
                                        const Error& first,
                                        const Pairs& failure) {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  const auto is_retry = [&](const Transaction* t) {
    return entries[t->pos].Failure == config::FailurePolicy::kRetry;
  };
  std::vector<std::optional<Error>> restore_errs(group.size());
  std::set<std::string> kept;  // names whose record must stay
  bool restored = false;
  for (size_t k = 0; k < group.size(); ++k) {
    if (is_retry(group[k])) continue;
    const std::string& name = entries[group[k]->pos].Name;
    if (Status back = group[k]->d->Rollback(); !back) {
      restore_errs[k] = back.error();
      kept.insert(name);
    } else {
      restored = true;
    }
  }
  for (const Transaction* t : group) {
    const std::string& name = entries[t->pos].Name;
    if (!is_retry(t) && !kept.contains(name) && !openBeside(name, group)) {
      parts_.ledger.Erase(name, section::kDeployment);
      putBackRestored(entries[t->pos]);
    }
  }
  std::optional<Error> again_err;
  if (restored) {
    for (const UnitAction& act : acted) {
      if (Status again = Act(ctx, parts_.log, act); !again) {
        parts_.obs.ServiceFailed(act.unit, again.error());
        again_err = again.error();
        break;
      }
      settled_.push_back(act);
    }
  }
  std::vector<SyncResult> results;
  std::set<std::string> quarantined;
  for (size_t k = 0; k < group.size(); ++k) {
    const Transaction* t = group[k];
    const config::SSLConfig& entry = entries[t->pos];
    if (is_retry(t)) {
      failed_ = failure;
      results.push_back(retryLater(entry, t->serial, first, t->tags));
      continue;
    }
    std::vector<logging::Attr> attrs = {
        {"name", entry.Name}, {"serial", t->serial}, {"err", first}};
    if (restore_errs[k]) {
      attrs.emplace_back("rollback_err", *restore_errs[k]);
    } else if (again_err) {
      attrs.emplace_back("rollback_err", *again_err);
    }
    parts_.log.Error("deployment rolled back", std::move(attrs));
    parts_.obs.RolledBack(entry.Name);
    if (quarantined.insert(entry.Name).second) {
      quarantine(entry.Name, t->serial, first);
    }
    Pairs tags = t->tags;
    for (const auto& pair : failure) tags.push_back(pair);
    results.push_back({.err = first, .tags = std::move(tags)});
  }
  return results;
}

// A transaction found unfinished is kept only when the disk proves its
// commit complete (Deployment::OnDisk) and its units then pass their tests,
// actions and proofs as in the cycle; anything less puts the previous
// generation back. Either way the state file is made to name what is left
// on disk, in one save.
void Cycle::finishUnfinished(const Context& ctx, std::vector<Error>& errs) {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  // The first entry of each name; the others follow through NextNamesake.
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    first.try_emplace(entries[i].Name, i);
  }
  state::State next = parts_.disk;
  std::vector<Unfinished> kept;  // rolled forward, their links still there
  for (const std::string& name : parts_.ledger.Names()) {
    const json* open = parts_.ledger.Get(name, section::kDeployment);
    if (open == nullptr || !open->is_object()) continue;
    auto it = first.find(name);
    Unfinished u{
        .name = name,
        .serial = stringField(*open, "serial"),
        .previous = stringField(*open, "previous"),
        .files = open->contains("files") ? (*open)["files"] : json::array(),
        .first =
            it == first.end() ? config::SSLConfig::kNoNamesake : it->second};
    // The entry whose files the transaction replaced: none when the name
    // is no longer configured or its files moved.
    for (size_t i = u.first; i != config::SSLConfig::kNoNamesake;
         i = entries[i].NextNamesake) {
      if (holdsAll(entries[i], u.files)) {
        u.pos = i;
        break;
      }
    }
    if (rollForward(ctx, u, next)) {
      kept.push_back(std::move(u));
    } else {
      rollBackAtStart(ctx, u, next, errs);
    }
  }
  if (next.SerialByName != parts_.disk.SerialByName) {
    if (Status saved = save(next); !saved) {
      parts_.report.Capture(saved.error(), {{"state_file", parts_.state_path}});
      errs.push_back(Error::Wrap("save state", saved.error()));
    } else {
      parts_.log.Info("state saved", {{"state_file", parts_.state_path}});
    }
  }
  if (kept.empty()) return;
  // The reserved links go only once the ledger no longer records the
  // transactions: a run killed before could otherwise find files proven
  // once but failing now, with nothing left to put back.
  if (Status saved = saveLedger(state::Ledger::PathFor(parts_.state_path));
      !saved) {
    // The cycle's save tries again; links left then are strays, which the
    // next start removes.
    parts_.report.Capture(
        saved.error(),
        {{"ledger_file", state::Ledger::PathFor(parts_.state_path)}});
    errs.push_back(Error::Wrap("save ledger", saved.error()));
    return;
  }
  for (const Unfinished& u : kept) {
    if (Status dropped = Deployment::Discard(u.files); !dropped) {
      // A link that cannot go is a stray, removed by the next start or
      // replaced by the next deployment of its file.
      parts_.report.Capture(dropped.error(), {{"name", u.name}},
                            {{"name", u.name}, {"serial", u.serial}});
      errs.push_back(Error::Wrap("ssl " + Quote(u.name), dropped.error()));
    }
  }
}

bool Cycle::rollForward(const Context& ctx, const Unfinished& u,
                        state::State& next) {
  // Without its entry there is nothing to prove the files with.
  if (u.pos == config::SSLConfig::kNoNamesake ||
      Deployment::OnDisk(u.files) != Deployment::Generation::kNew) {
    return false;
  }
  const config::SSLConfig& entry = parts_.cfg.SSL[u.pos];
  NameWork w;
  w.serial = u.serial;
  // The served leaf must be the one the files now hold.
  w.leaf = deployedLeaf(entry);
  w.leaf_read = true;
  std::vector<UnitAction> acted;
  if (Status proven = actGuarded(ctx, entry, w, acted); !proven) {
    Pairs tags{{"name", u.name}, {"serial", u.serial}};
    for (auto& pair : failed_) tags.push_back(pair);
    parts_.report.Capture(proven.error(), failed_, tags);
    parts_.obs.RolledBack(u.name);
    quarantine(u.name, u.serial, proven.error());
    return false;
  }
  parts_.ledger.Erase(u.name, section::kDeployment);
  parts_.ledger.Erase(u.name, section::kFailedSerial);
  noteActed(u.name, std::nullopt);
  noteDeployed(entry, w);
  for (const UnitAction& act : acted) tellOwedRun(act);
  // A serial vouches for the files of every entry of its name; of another
  // entry nothing is known here, and the next cycle records it once they
  // are all in place.
  if (entry.NameCount == 1 && !u.serial.empty()) {
    parts_.st.Set(u.name, u.serial);
    next.Set(u.name, u.serial);
    parts_.obs.Deployed(u.name, u.serial, w.leaf);
  }
  parts_.log.Info(
      "deployment finished at start",
      {{"name", u.name}, {"serial", u.serial}, {"outcome", "rolled forward"}});
  return true;
}

void Cycle::rollBackAtStart(const Context& ctx, const Unfinished& u,
                            state::State& next, std::vector<Error>& errs) {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  // Links already dropped (a run killed after finishing, before its ledger
  // was saved) leave the files as they are: the previous serial would not
  // name them.
  const bool whole = Deployment::Restorable(u.files);
  if (Status restored = Deployment::Restore(u.files); !restored) {
    parts_.report.Capture(restored.error(), {{"name", u.name}},
                          {{"name", u.name}, {"serial", u.serial}});
    errs.push_back(Error::Wrap("ssl " + Quote(u.name), restored.error()));
    return;
  }
  parts_.ledger.Erase(u.name, section::kDeployment);
  // The files are the previous generation again, which the record withdrawn
  // before the first rename vouched for, as long as the entry still has
  // them; with several entries of the name, another may hold files of the
  // new serial, and none is put back.
  if (whole && !u.previous.empty() && u.pos != config::SSLConfig::kNoNamesake &&
      entries[u.pos].NameCount == 1) {
    parts_.st.Set(u.name, u.previous);
    next.Set(u.name, u.previous);
  }
  parts_.log.Info(
      "deployment finished at start",
      {{"name", u.name}, {"serial", u.serial}, {"outcome", "rolled back"}});
  // The units may have read the files that just went back. What they
  // serve now is the previous certificate: no check for the new one.
  for (size_t i = u.first; i != config::SSLConfig::kNoNamesake;
       i = entries[i].NextNamesake) {
    for (const config::Service& svc : entries[i].Service) {
      auto act = ActionOf(svc, u.name, std::nullopt, u.serial,
                          CommandLimit(parts_.cfg));
      if (!act) continue;
      act->prove = true;
      act->checks.clear();
      if (Status done = actOn(ctx, *act); !done) {
        errs.push_back(done.error());
        continue;
      }
      tellOwedRun(*act);
    }
  }
}

}  // namespace corvane::agent
