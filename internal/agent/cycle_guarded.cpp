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
#include <algorithm>
#include <ctime>

#include "internal/agent/cycle.hpp"
#include "internal/agent/deploy.hpp"
#include "internal/agent/layout.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/agent/sections.hpp"
#include "internal/certcheck/leaf.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

// A failed serial is held back this long, doubling with every failure of
// the same serial up to the cap.
constexpr int64_t kFirstBackoff = 3600;
constexpr int64_t kMaxBackoff = 24 * 3600;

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

}  // namespace

bool Cycle::isHeld(size_t first, const std::string& serial) const {
  const std::vector<config::SSLConfig>& entries = parts_.cfg.SSL;
  auto held =
      heldOf(parts_.ledger.Get(entries[first].Name, section::kFailedSerial));
  if (!held || held->serial != serial || unixNow() >= held->until) {
    return false;
  }
  // Only where a rollback could have happened: an entry switched back to
  // on_failure keep deploys as it always did.
  for (size_t i = first; i != config::SSLConfig::kNoNamesake;
       i = entries[i].NextNamesake) {
    if (entries[i].Failure == config::FailurePolicy::kKeep) return false;
  }
  return true;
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

Status Cycle::actGuarded(const Context& ctx, const config::SSLConfig& entry,
                         const NameWork& w, std::vector<UnitAction>& acted) {
  failed_.clear();
  // Every test before any action: a unit acted on before another unit's
  // test fails would be running on files that are about to go back.
  for (const config::Service& svc : entry.Service) {
    if (svc.Test.empty()) continue;
    if (Status tested =
            RunTest(ctx, svc.Name, svc.Test, CommandLimit(parts_.cfg));
        !tested) {
      failed_ = {{"service", svc.Name}};
      return tested;
    }
  }
  for (const config::Service& svc : entry.Service) {
    auto act =
        ActionOf(svc, entry.Name, w.leaf, w.serial, CommandLimit(parts_.cfg));
    if (!act) return Fail(act.error());
    act->prove = true;
    acted.push_back(*act);
    if (Status done = Act(ctx, parts_.log, *act); !done) {
      parts_.obs.ServiceFailed(act->unit, done.error());
      failed_ = {{"service", act->unit},
                 {"action", std::string(config::ActionName(act->action))}};
      return done;
    }
    for (const ServedCheck& c : act->checks) {
      CheckOutcome out = CheckServed(ctx, parts_.log, act->unit, c);
      if (!out.status && !out.seen.empty()) {
        // Still another certificate: the action may have been folded into
        // a job that had read the old files. Once more before judging.
        if (Status again = Act(ctx, parts_.log, *act); again) {
          out = CheckServed(ctx, parts_.log, act->unit, c);
        }
      }
      noteServed(act->unit, c, out);
      if (out.status) continue;
      parts_.obs.ServiceFailed(act->unit, out.status.error());
      failed_ = {{"service", act->unit}, {"check", c.address}};
      return out.status;
    }
  }
  return {};
}

SyncResult Cycle::syncGuarded(const Context& ctx, size_t pos, NameWork& w,
                              Pairs tags) {
  const config::SSLConfig& entry = parts_.cfg.SSL[pos];
  const std::string ledger_path = state::Ledger::PathFor(parts_.state_path);
  const auto failed = [&](const Error& err) {
    w.all_written = false;
    return SyncResult{.err = err, .tags = tags};
  };
  if (parts_.ledger.Get(entry.Name, section::kDeployment) != nullptr) {
    // finishUnfinished could not put the last one back: its links hold
    // the only copy of the previous generation.
    return failed(Error("an unfinished deployment of " + Quote(entry.Name) +
                        " is still to be rolled back"));
  }
  auto planned = planFiles(parts_.accounts, entry, w.detail);
  if (!planned) return failed(planned.error());
  fsatomic::WriteNotes notes;
  auto d = Deployment::Stage(planned->files(), syncs_, &notes);
  if (!d) {
    TellWriteNotes(parts_.log, notes);
    return failed(d.error());
  }
  // The record is withdrawn just before the first rename, as in the
  // default mode, and the transaction recorded right after it.
  const auto withdraw = [&] { return withdrawBeforeWrite(pos, entry.Name); };
  const bool recorded = w.left == 0 && w.all_written;
  if (!d->Changed()) {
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
    return {.changed = recorded};
  }
  if (Status kept = d->KeepPrevious(); !kept) {
    TellWriteNotes(parts_.log, notes);
    return failed(kept.error());
  }
  Status outcome = d->Commit([&]() -> Status {
    if (Status withdrawn = withdraw(); !withdrawn) return withdrawn;
    // Durable before the first rename: a restart finds what to undo.
    parts_.ledger.Put(entry.Name, std::string(section::kDeployment),
                      {{"serial", w.serial}, {"files", d->Record()}});
    if (Status saved = parts_.ledger.Save(ledger_path, syncs_); !saved) {
      parts_.ledger.Erase(entry.Name, section::kDeployment);
      return Fail(Error::Wrap("save ledger", saved.error()));
    }
    return {};
  });
  TellWriteNotes(parts_.log, notes);
  if (notes.replaced > 0) replaced_.insert(entry.Name);
  if (!outcome && notes.replaced == 0) {
    // Nothing was replaced: the old files are all there, as is the
    // record that vouched for them.
    (void)d->Finish();
    parts_.ledger.Erase(entry.Name, section::kDeployment);
    putBack(entry.Name);
    return failed(outcome.error());
  }

  std::vector<UnitAction> acted;
  if (outcome) {
    parts_.log.Info("updated certificate files",
                    {{"name", entry.Name}, {"serial", w.serial}});
    outcome = actGuarded(ctx, entry, w, acted);
  }
  if (outcome) {
    // The links may outlive this only as leftovers, which the next
    // deployment of the file replaces.
    (void)d->Finish();
    parts_.ledger.Erase(entry.Name, section::kDeployment);
    parts_.ledger.Erase(entry.Name, section::kFailedSerial);
    noteActed(entry.Name, std::nullopt);
    if (recorded) {
      parts_.st.Set(entry.Name, w.serial);
      parts_.obs.Deployed(entry.Name, w.serial, w.leaf);
    }
    return {.changed = recorded};
  }
  for (auto& pair : failed_) tags.push_back(std::move(pair));
  return rollBack(ctx, entry, w, *d, acted, outcome.error(), std::move(tags));
}

// The previous generation goes back, then every unit acted on is told
// again (it may have loaded the files that just went), without the check
// for the new leaf. A failure on the way is the rollback's own error;
// the ledger keeps the transaction (and the files their reserved links)
// only when a file could not be put back.
SyncResult Cycle::rollBack(const Context& ctx, const config::SSLConfig& entry,
                           NameWork& w, Deployment& d,
                           const std::vector<UnitAction>& acted,
                           const Error& first, Pairs tags) {
  std::optional<Error> rollback_err;
  if (Status restored = d.Rollback(); !restored) {
    rollback_err = restored.error();
  } else {
    parts_.ledger.Erase(entry.Name, section::kDeployment);
    for (const UnitAction& act : acted) {
      if (Status again = Act(ctx, parts_.log, act); !again) {
        parts_.obs.ServiceFailed(act.unit, again.error());
        rollback_err = again.error();
        break;
      }
    }
  }
  std::vector<logging::Attr> attrs = {
      {"name", entry.Name}, {"serial", w.serial}, {"err", first}};
  if (rollback_err) attrs.emplace_back("rollback_err", *rollback_err);
  parts_.log.Error("deployment rolled back", std::move(attrs));
  parts_.obs.RolledBack(entry.Name);
  quarantine(entry.Name, w.serial, first);
  w.all_written = false;
  return {.err = first, .tags = std::move(tags)};
}

void Cycle::finishUnfinished(const Context& ctx, std::vector<Error>& errs) {
  for (const std::string& name : parts_.ledger.Names()) {
    const json* open = parts_.ledger.Get(name, section::kDeployment);
    if (open == nullptr || !open->is_object()) continue;
    auto serial_field = open->find("serial");
    const std::string serial =
        serial_field != open->end() && serial_field->is_string()
            ? serial_field->get<std::string>()
            : "";
    const json files =
        open->contains("files") ? (*open)["files"] : json::array();
    if (Status restored = Deployment::Restore(files); !restored) {
      parts_.report.Capture(restored.error(), {{"name", name}},
                            {{"name", name}, {"serial", serial}});
      errs.push_back(Error::Wrap("ssl " + Quote(name), restored.error()));
      continue;
    }
    parts_.ledger.Erase(name, section::kDeployment);
    parts_.log.Info(
        "deployment finished at start",
        {{"name", name}, {"serial", serial}, {"outcome", "rolled back"}});
    // The units may have read the files that just went back. What they
    // serve now is the previous certificate: no check for the new one.
    for (const config::SSLConfig& entry : parts_.cfg.SSL) {
      if (entry.Name != name) continue;
      for (const config::Service& svc : entry.Service) {
        auto act =
            ActionOf(svc, name, std::nullopt, serial, CommandLimit(parts_.cfg));
        if (!act) continue;
        act->prove = true;
        act->checks.clear();
        if (Status done = actOn(ctx, *act); !done) {
          errs.push_back(done.error());
          continue;
        }
        parts_.log.Info(
            "owed action run",
            {{"service", act->unit},
             {"action", std::string(config::ActionName(act->action))}});
      }
    }
  }
}

}  // namespace corvane::agent
