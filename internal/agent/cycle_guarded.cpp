// The deployment of an entry with on_failure rollback or retry: one
// transaction (deploy.hpp) that is finished only once every unit of the
// entry passed its test, its action and its proof, and otherwise undone.
//
//   stage -> keep previous -> ledger record saved -> commit -> tests ->
//   actions -> proofs -> finish (links go, serial recorded)
//                        \-> on any failure: roll back, act again, quarantine
//
// The ledger record is durable before the first rename, so a process that
// dies anywhere after it leaves enough for the next cycle to put the
// previous generation back (finishUnfinished).
#include <algorithm>
#include <ctime>

#include "internal/agent/cycle.hpp"
#include "internal/agent/deploy.hpp"
#include "internal/agent/layout.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

// The ledger's sections of this feature: the open transaction of an entry,
// and its last failed serial.
constexpr char kDeploymentSection[] = "deployment";
constexpr char kFailedSection[] = "failed_serial";

// A failed serial is held back this long, doubling with every failure of
// the same serial up to the cap.
constexpr int64_t kFirstBackoff = 3600;
constexpr int64_t kMaxBackoff = 24 * 3600;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The serial of `name` a failed-serial section holds back, or none.
struct Held {
  std::string serial;
  int64_t until = 0;
  int64_t backoff = 0;
  bool told = false;
};

std::optional<Held> heldOf(const json* section) {
  if (section == nullptr || !section->is_object()) return std::nullopt;
  Held h;
  h.serial = section->value("serial", "");
  h.until = section->value("until", int64_t{0});
  h.backoff = section->value("backoff", int64_t{0});
  h.told = section->value("told", false);
  if (h.serial.empty()) return std::nullopt;
  return h;
}

}  // namespace

bool Cycle::isHeld(const std::string& name, const std::string& serial) const {
  auto held = heldOf(parts_.ledger.Get(name, kFailedSection));
  return held && held->serial == serial && unixNow() < held->until;
}

SyncResult Cycle::holdBack(const std::string& name, const std::string& serial) {
  auto held = heldOf(parts_.ledger.Get(name, kFailedSection));
  const std::string until = certcheck::FormatTime(held->until);
  if (!held->told) {
    parts_.log.Info("deployment held back",
                    {{"name", name}, {"serial", serial}, {"until", until}});
    json section = *parts_.ledger.Get(name, kFailedSection);
    section["told"] = true;
    parts_.ledger.Put(name, kFailedSection, std::move(section));
  }
  return {
      .err = Error("serial " + serial + " failed; held back until " + until),
      .captured = true};
}

void Cycle::quarantine(const std::string& name, const std::string& serial,
                       const Error& why) {
  auto held = heldOf(parts_.ledger.Get(name, kFailedSection));
  const int64_t backoff =
      held && held->serial == serial
          ? std::min(std::max(held->backoff, kFirstBackoff) * 2, kMaxBackoff)
          : kFirstBackoff;
  const int64_t now = unixNow();
  parts_.ledger.Put(name, kFailedSection,
                    {{"serial", serial},
                     {"at", now},
                     {"until", now + backoff},
                     {"backoff", backoff},
                     {"reason", why.message()}});
  parts_.obs.FailedSerial(name, serial);
}

Status Cycle::actGuarded(const Context& ctx, const config::SSLConfig& entry,
                         const NameWork& w, std::vector<UnitAction>& acted) {
  // Every test before any action: a unit acted on before another unit's
  // test fails would be running on files that are about to go back.
  for (const config::Service& svc : entry.Service) {
    if (svc.Test.empty()) continue;
    if (Status tested = RunTest(ctx, svc.Name, svc.Test); !tested) {
      return tested;
    }
  }
  for (const config::Service& svc : entry.Service) {
    auto act = ActionOf(svc, entry.Name, w.leaf, w.serial);
    if (!act) return Fail(act.error());
    act->prove = true;
    acted.push_back(*act);
    if (Status done = Act(ctx, parts_.log, *act); !done) {
      parts_.obs.ServiceFailed(act->unit);
      return done;
    }
  }
  return {};
}

SyncResult Cycle::syncGuarded(const Context& ctx, size_t pos, NameWork& w) {
  const config::SSLConfig& entry = parts_.cfg.SSL[pos];
  const std::string ledger_path = state::Ledger::PathFor(parts_.state_path);
  const auto failed = [&](const Error& err) {
    w.all_written = false;
    return SyncResult{.err = err};
  };
  if (parts_.ledger.Get(entry.Name, kDeploymentSection) != nullptr) {
    // finishUnfinished could not put the last one back: its links hold
    // the only copy of the previous generation.
    return failed(Error("an unfinished deployment of " + Quote(entry.Name) +
                        " is still to be rolled back"));
  }
  if (auto withdrawn = withdrawBeforeWrite(pos, entry.Name); !withdrawn) {
    return failed(withdrawn.error());
  }
  auto planned = planFiles(parts_.accounts, entry, w.detail);
  if (!planned) return failed(planned.error());
  fsatomic::WriteNotes notes;
  auto d = Deployment::Stage(planned->files(), syncs_, &notes);
  TellWriteNotes(parts_.log, notes);
  if (!d) return failed(d.error());
  const bool recorded = w.left == 0 && w.all_written;
  if (!d->Changed()) {
    if (recorded) {
      parts_.st.Set(entry.Name, w.serial);
      parts_.obs.Deployed(entry.Name, w.serial, w.leaf);
    }
    parts_.log.Info("serial updated but files already match",
                    {{"name", entry.Name}, {"serial", w.serial}});
    return {.changed = recorded};
  }
  if (Status kept = d->KeepPrevious(); !kept) return failed(kept.error());
  // Durable before the first rename: a restart finds what to undo.
  parts_.ledger.Put(entry.Name, kDeploymentSection,
                    {{"serial", w.serial}, {"files", d->Record()}});
  if (Status saved = parts_.ledger.Save(ledger_path, syncs_); !saved) {
    (void)d->Finish();
    parts_.ledger.Erase(entry.Name, kDeploymentSection);
    return failed(Error::Wrap("save ledger", saved.error()));
  }

  std::vector<UnitAction> acted;
  Status outcome = d->Commit();
  if (outcome) {
    parts_.log.Info("updated certificate files",
                    {{"name", entry.Name}, {"serial", w.serial}});
    outcome = actGuarded(ctx, entry, w, acted);
  }
  if (outcome) {
    // The links may outlive this only as leftovers, which the next
    // deployment of the file replaces.
    (void)d->Finish();
    parts_.ledger.Erase(entry.Name, kDeploymentSection);
    parts_.ledger.Erase(entry.Name, kFailedSection);
    parts_.obs.FailedSerial(entry.Name, "");
    if (recorded) {
      parts_.st.Set(entry.Name, w.serial);
      parts_.obs.Deployed(entry.Name, w.serial, w.leaf);
    }
    return {.changed = recorded};
  }
  return rollBack(ctx, entry, w, *d, acted, outcome.error());
}

// The previous generation goes back, then every unit acted on is told
// again (it may have loaded the files that just went), without the check
// for the new leaf. A failure on the way is the rollback's own error;
// the ledger keeps the transaction (and the files their reserved links)
// only when a file could not be put back.
SyncResult Cycle::rollBack(const Context& ctx, const config::SSLConfig& entry,
                           NameWork& w, Deployment& d,
                           const std::vector<UnitAction>& acted,
                           const Error& first) {
  std::optional<Error> rollback_err;
  if (Status restored = d.Rollback(); !restored) {
    rollback_err = restored.error();
  } else {
    parts_.ledger.Erase(entry.Name, kDeploymentSection);
    for (UnitAction act : acted) {
      act.checks.clear();
      if (Status again = Act(ctx, parts_.log, act); !again) {
        parts_.obs.ServiceFailed(act.unit);
        rollback_err = again.error();
        break;
      }
    }
  }
  std::vector<logging::Attr> attrs = {
      {"name", entry.Name}, {"serial", w.serial}, {"err", first}};
  if (rollback_err) attrs.emplace_back("rollback_err", *rollback_err);
  parts_.log.Error("deployment rolled back", std::move(attrs));
  sentryx::CaptureError(first);
  parts_.obs.RolledBack(entry.Name);
  quarantine(entry.Name, w.serial, first);
  w.all_written = false;
  return {.err = first, .captured = true};
}

void Cycle::finishUnfinished(const Context& ctx, std::vector<Error>& errs) {
  for (const std::string& name : parts_.ledger.Names()) {
    const json* open = parts_.ledger.Get(name, kDeploymentSection);
    if (open == nullptr || !open->is_object()) continue;
    const std::string serial = open->value("serial", "");
    const json files = open->value("files", json::array());
    if (Status restored = Deployment::Restore(files); !restored) {
      capture(parts_.log, restored.error(), {{"name", name}});
      errs.push_back(Error::Wrap("ssl " + Quote(name), restored.error()));
      continue;
    }
    parts_.ledger.Erase(name, kDeploymentSection);
    parts_.log.Info(
        "deployment finished at start",
        {{"name", name}, {"serial", serial}, {"outcome", "rolled back"}});
    // The units may have read the files that just went back.
    for (const config::SSLConfig& entry : parts_.cfg.SSL) {
      if (entry.Name != name) continue;
      for (const config::Service& svc : entry.Service) {
        auto act = ActionOf(svc, name, std::nullopt, serial);
        if (!act) continue;
        act->prove = true;
        if (Status done = actOn(ctx, *act); !done) {
          errs.push_back(done.error());
        }
      }
    }
  }
}

}  // namespace corvane::agent
