// -plan: what the next cycle would do, found by running the agent's own
// cycle (agent/cycle.hpp) over the entries with effects that only record
// (CycleEffects): the files are compared with what would be written, the
// state file is not saved, no unit is acted on or probed, nothing is
// reported, logged or kept. The decisions are the cycle's own, roll-out
// turns included; the only requests are the summaries and, for a serial
// that differs from the recorded one, the details (to compare contents).
// Keys are compared in memory, wiped, and never printed. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace corvane::inspect {

struct PlannedFile {
  std::string path;
  bool changed = false;  // its bytes differ from what would be written
};

struct PlannedAction {
  std::string unit;
  std::string action;  // as config::ActionName spells it
};

struct EntryPlan {
  enum class Outcome {
    kInStep,  // the recorded serial is the active one, its files are there
    kDeploy,  // the files would be written (or found matching)
    kHeld,    // a new serial waits for this host's roll-out turn
    kError,   // the entry would fail: `err`
  };
  std::string name;
  Outcome outcome = Outcome::kInStep;
  std::string serial;  // the recorded one (in step), else the active one
  std::vector<PlannedFile> files;
  std::vector<PlannedAction> services;
  std::string err;
};

struct Plan {
  std::vector<EntryPlan> entries;  // configuration order
};

// Plans the entries of `cfg` whose names are in `only` (all when empty),
// with the state file at `state_path` and the ledger beside it as the
// agent would find them. Errors: the state file cannot be read, the server
// settings are refused (api::Client::New).
Result<Plan> MakePlan(const Context& ctx, const config::Config& cfg,
                      const std::string& state_path,
                      const std::vector<std::string>& only);

// For a person, one line per entry:
//   NAME: in step (serial S)
//   NAME: would deploy serial S: files F (changed), G (same); services U
//   (reload_or_restart)
//   NAME: waits for its roll-out turn (serial S)
//   NAME: error: MESSAGE
// or, with `json`, one object per entry.
std::string FormatPlan(const Plan& plan, bool json);

// 1 when an entry would fail, else 3 when something would change (an
// entry would deploy: files written, or found matching and the serial
// recorded; a roll-out turn that has not come changes nothing yet), else 0.
int PlanExit(const Plan& plan);

}  // namespace corvane::inspect
