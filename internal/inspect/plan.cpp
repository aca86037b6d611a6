/*
 * Runs the agent's cycle over the selected entries with effects that take notes instead of
 * writing, then turns the notes and the cycle's answers into one outcome per entry. MakePlan first
 * builds the complete entry list, because Recorder addresses entries by index. Each entry is then
 * synced with the recorder pointed at it, the queued unit actions run after the last one, and
 * conclude picks the outcomes once both are done. FormatPlan and PlanExit work from the finished
 * plan alone.
 */
#include "internal/inspect/plan.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agent/cycle.hpp"
#include "internal/agent/observe.hpp"
#include "internal/agent/ownership.hpp"
#include "internal/agent/report.hpp"
#include "internal/agent/rollout.hpp"
#include "internal/api/client.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"

namespace corvane::inspect {
namespace {

using json = nlohmann::json;
using Outcome = EntryPlan::Outcome;

// The effects of a plan: what the cycle would write or act on is noted
// for the entry it is at, nothing is done.
class Recorder {
 public:
  explicit Recorder(std::vector<EntryPlan>& plans) : plans_(plans) {}

  void At(size_t index) { at_ = index; }
  void Named(const std::string& name, size_t index) { by_name_[name] = index; }

  // The callbacks that take notes capture `this`, so the recorder has to stay where it is and
  // outlive the cycle that calls them.
  agent::CycleEffects Effects() {
    return {
        .write_files = [this](const std::vector<fsatomic::PlannedFile>& files,
                              fsatomic::DirSyncs&, fsatomic::WriteNotes*,
                              const std::function<Status(bool)>& before_replace)
            -> Result<bool> {
          bool any = false;
          for (const fsatomic::PlannedFile& f : files) {
            const bool changed = !fsatomic::Holds(f);
            // Listed even when the file on disk already matches: a non-empty list, not a changed
            // file, is what conclude takes for a deployment.
            plans_[at_].files.push_back({f.path, changed});
            any = any || changed;
          }
          // The cycle's own step before a replacement, whose saves go to
          // save_state and save_ledger below.
          if (before_replace) {
            // A failure here ends the write with that error; the files noted above stay in the
            // entry's list.
            if (Status ok = before_replace(any); !ok) return Fail(ok.error());
          }
          return any;
        },
        .save_state = [](const state::State&, const std::string&,
                         fsatomic::DirSyncs&) -> Status { return {}; },
        .save_ledger = [](state::Ledger&, const std::string&,
                          fsatomic::DirSyncs&) -> Status { return {}; },
        .act = [this](const Context&, const logging::Logger&,
                      const agent::UnitAction& act) -> Status {
          // One action may serve several entries and is noted under each asker that is planned,
          // whichever entry At last named. Askers without a planned entry are passed over.
          for (const agent::Asker& a : act.askers) {
            auto it = by_name_.find(a.name);
            if (it == by_name_.end()) continue;
            plans_[it->second].services.push_back(
                {act.unit, std::string(config::ActionName(act.action))});
          }
          // Success is returned for an action that was not carried out, so the cycle sees no
          // failed unit.
          return {};
        },
        .check_served =
            [](const Context&, const logging::Logger&, const std::string&,
               const agent::ServedCheck&) { return agent::CheckOutcome{}; }};
  }

 private:
  std::vector<EntryPlan>& plans_;
  size_t at_ = 0;
  std::map<std::string, size_t> by_name_;  // the last planned entry of a name
};

// What the cycle's answers mean for the entry, once every entry ran.
void conclude(EntryPlan& p, const std::optional<Error>& err,
              const state::State& before, const state::State& after,
              const agent::RolloutGate& gate) {
  // An error wins over noted files, since before_replace can fail after write_files has listed
  // them. The text is redacted here, so textOf and jsonOf print `err` as it stands.
  if (err) {
    p.outcome = Outcome::kError;
    p.err = Redact(err->message());
  } else if (!p.files.empty()) {
    p.outcome = Outcome::kDeploy;
    // Taken from the state the cycle worked on in memory; `before` was copied ahead of the run and
    // would give the serial recorded until now.
    p.serial = after.Get(p.name).value_or("");
  } else if (auto w = gate.waiting().find(p.name); w != gate.waiting().end()) {
    p.outcome = Outcome::kHeld;
    p.serial = w->second.serial;
  } else {
    p.outcome = Outcome::kInStep;
    p.serial = before.Get(p.name).value_or("");
  }
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::kInStep:
      return "in_step";
    case Outcome::kDeploy:
      return "deploy";
    case Outcome::kHeld:
      return "held";
    case Outcome::kError:
      return "error";
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can point out
  // an enumerator that is added later and not handled.
  return "error";
}

std::string textOf(const EntryPlan& p) {
  std::string line = p.name + ": ";
  switch (p.outcome) {
    case Outcome::kInStep:
      return line + "in step (serial " + p.serial + ")\n";
    case Outcome::kHeld:
      return line + "waits for its roll-out turn (serial " + p.serial + ")\n";
    case Outcome::kError:
      return line + "error: " + p.err + "\n";
    case Outcome::kDeploy:
      break;
  }
  line += "would deploy serial " + p.serial + ": files ";
  for (size_t i = 0; i < p.files.size(); ++i) {
    line += (i ? ", " : "") + p.files[i].path +
            (p.files[i].changed ? " (changed)" : " (same)");
  }
  line += "; services ";
  if (p.services.empty()) line += "none";
  for (size_t i = 0; i < p.services.size(); ++i) {
    line += (i ? ", " : "") + p.services[i].unit + " (" + p.services[i].action +
            ")";
  }
  return line + "\n";
}

json jsonOf(const EntryPlan& p) {
  // Started as arrays because a default json value is null: an entry without files or services
  // would otherwise show null instead of [].
  json files = json::array(), services = json::array();
  for (const PlannedFile& f : p.files) {
    files.push_back({{"path", f.path}, {"changed", f.changed}});
  }
  for (const PlannedAction& a : p.services) {
    services.push_back({{"unit", a.unit}, {"action", a.action}});
  }
  // A failed entry carries its files and services here too, as far as they were noted before the
  // error; textOf gives only the message.
  json o = {{"name", p.name},
            {"outcome", outcomeName(p.outcome)},
            {"serial", p.serial},
            {"files", std::move(files)},
            {"services", std::move(services)}};
  if (p.outcome == Outcome::kError) o["error"] = p.err;
  return o;
}

}  // namespace

Result<Plan> MakePlan(const Context& ctx, const config::Config& cfg,
                      const std::string& state_path,
                      const std::vector<std::string>& only) {
  // A state file that does not load ends the plan, whereas a ledger that does not load is replaced
  // by an empty one below.
  auto st = state::State::Load(state_path);
  if (!st) return Fail(st.error());
  const config::ServerConfig& s = cfg.Server;
  auto client = api::Client::New(
      s.BaseURL, s.Timeout, {s.CAFile, s.ClientCert, s.ClientKey, s.TokenFile});
  if (!client) {
    return Fail(Error::Wrap("invalid server config", client.error()));
  }
  // Copies of what the agent keeps: the cycle may change them in memory,
  // nothing here saves them. Records go nowhere.
  const state::State before = *st;
  state::State disk = *st;
  auto loaded = state::Ledger::Load(state::Ledger::PathFor(state_path));
  state::Ledger ledger = loaded ? std::move(*loaded) : state::Ledger();
  const logging::Logger quiet;
  agent::Accounts accounts;
  agent::Reporter report(quiet, ledger);
  // Only the observer gets this copy, with no metrics file named and no expiry warning set; the
  // cycle itself runs on cfg. It is declared ahead of obs and so lives longer.
  config::Config observed = cfg;
  observed.MetricsFile.clear();
  observed.ExpiryWarning = {};
  agent::Observer obs(observed, quiet, *st, ledger);
  agent::RolloutGate gate(quiet);
  gate.Reconfigure(cfg);

  Plan plan;
  const std::set<std::string> wanted(only.begin(), only.end());
  // positions[k] is the index in cfg.SSL of plan entry k. With a, b and c configured and b and c
  // wanted, it holds 1 and 2 for entries 0 and 1. The two indexes must not be mixed: the recorder
  // takes k, the cycle takes positions[k].
  std::vector<size_t> positions;
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    if (!wanted.empty() && !wanted.contains(cfg.SSL[i].Name)) continue;
    positions.push_back(i);
    EntryPlan p;
    p.name = cfg.SSL[i].Name;
    plan.entries.push_back(std::move(p));
  }
  Recorder rec(plan.entries);
  const agent::CycleEffects effects = rec.Effects();
  agent::Cycle cycle({.cfg = cfg,
                      .log = quiet,
                      .client = *client,
                      .accounts = accounts,
                      .obs = obs,
                      .report = report,
                      .state_path = state_path,
                      .st = *st,
                      .disk = disk,
                      .ledger = ledger,
                      .rollout = &gate,
                      .effects = effects});
  std::vector<std::optional<Error>> errs;
  for (size_t k = 0; k < positions.size(); ++k) {
    // Both calls come ahead of syncOne, whose effects are noted under the index set here. One push
    // per pass keeps errs[k] in line with plan.entries[k].
    rec.At(k);
    rec.Named(plan.entries[k].name, k);
    errs.push_back(cycle.syncOne(ctx, positions[k]).err);
  }
  cycle.forgetMaterial();
  std::vector<Error> queued;
  // Has to come before the outcomes are drawn up: queued actions reach the recorder's `act` here
  // and add to the services of entries synced earlier.
  cycle.runQueuedActions(ctx, queued);
  for (size_t k = 0; k < plan.entries.size(); ++k) {
    conclude(plan.entries[k], errs[k], before, *st, gate);
  }
  return plan;
}

// The parameter hides the alias `json`, yet json::error_handler_t still compiles, because a name
// before :: is looked up among types and namespaces only. Invalid UTF-8 in a path or an error is
// replaced, where dump would throw by default.
std::string FormatPlan(const Plan& plan, bool json) {
  std::string out;
  for (const EntryPlan& p : plan.entries) {
    out +=
        json ? jsonOf(p).dump(-1, ' ', false, json::error_handler_t::replace) +
                   "\n"
             : textOf(p);
  }
  return out;
}

int PlanExit(const Plan& plan) {
  // A deployment whose files all match still records its serial.
  bool changes = false;
  for (const EntryPlan& p : plan.entries) {
    // Returns at the first error, so 1 wins over 3 wherever the failing entry stands: a deployment
    // followed by an error gives 1.
    if (p.outcome == Outcome::kError) return 1;
    changes = changes || p.outcome == Outcome::kDeploy;
  }
  return changes ? 3 : 0;
}

}  // namespace corvane::inspect
