// One poll cycle: what lives for a single pass over the entries and for
// nothing after it. PollOnce (agent.hpp) makes a Cycle, calls syncOne for
// every entry in configuration order, then forgetMaterial and
// runQueuedActions, and, when a serial changed, saveState.
//
// A Cycle works on parts that belong to the Agent and outlive it (the
// configuration, the logger, the service client, the user database, the
// observer and the recorded serials, CycleParts); it owns only what the
// pass decides: the names fetched so far with their shared download, check
// result and leaf; whether the records were withdrawn on disk; the
// per_cycle actions queued; and the directory syncs its renames owe, which
// every save of the state takes first and which are synced when the Cycle
// goes. Main thread only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/manners.hpp"
#include "internal/agent/observe.hpp"
#include "internal/agent/ownership.hpp"
#include "internal/agent/rollout.hpp"
#include "internal/agent/services.hpp"
#include "internal/api/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/config/config.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

// The outcome of synchronising one entry. Both fields can be set: a failed
// service action after the new serial was recorded gives changed = true and
// an error.
struct SyncResult {
  bool changed = false;  // the entry's serial was updated in memory
  std::optional<Error> err = std::nullopt;
};

// Writes ERROR "error" with `err` followed by `pairs`, and reports `err` to
// the error reporter (without the pairs).
void capture(const logging::Logger& log, const Error& err,
             std::vector<logging::Attr> pairs = {});

// What a cycle works with. All of it is the Agent's and outlives the cycle.
struct CycleParts {
  const config::Config& cfg;
  const logging::Logger& log;
  api::Client& client;
  Accounts& accounts;
  Observer& obs;
  const std::string& state_path;
  state::State& st;       // the recorded serials, in memory
  state::State& disk;     // what the state file holds, as far as we wrote it
  state::Ledger& ledger;  // what the agent remembers beyond the serials
  // Whether a new serial may be deployed now (none: always), and whether
  // this cycle deploys at once whatever it says.
  RolloutGate* rollout = nullptr;
  CycleUrgency urgency = CycleUrgency::kNone;
  // Asked before and told after every request to the service (none: every
  // request is made).
  Manners* manners = nullptr;
};

class Cycle {
 public:
  explicit Cycle(const CycleParts& parts);
  ~Cycle() { forgetMaterial(); }
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // Brings entry `pos` of the configuration in step with the service:
  // summary, state comparison, detail, verification, withdrawal of the
  // record, files, serial, services. The serial recorded is the summary's.
  // Entries that share a name share one summary and one detail per cycle,
  // and the serial is recorded with the last of them, only when every one
  // of them has its files in place; a failure of the shared steps is
  // returned for the first of them only. With service_actions per_cycle the
  // units are queued instead of acted on.
  SyncResult syncOne(const Context& ctx, size_t pos);

  // Wipes the keys of the material downloaded and forgets it: called once
  // the last entry is done, so that no key stays in memory while units are
  // acted on.
  void forgetMaterial();

  // per_cycle: acts on every queued unit once, after every file of the cycle
  // is in place. A unit's failure is captured (service, action) and
  // appended to `errs`, and does not keep the others from theirs.
  void runQueuedActions(const Context& ctx, std::vector<Error>& errs);

  // Saves the serials in memory to the state file, taking first the
  // directory syncs the cycle's renames owe. Errors: State::Save's; the
  // file is then as it was.
  Status saveState();

  // Saves the ledger to `path` when it changed, taking first the directory
  // syncs still owed. Errors: Ledger::Save's; the ledger stays dirty.
  Status saveLedger(const std::string& path);

 private:
  // What the entries of one name share within a cycle.
  struct NameWork {
    std::optional<Error> err;  // the summary or detail failed
    bool unchanged = false;    // the recorded serial is the active one
    bool held = false;         // the new serial waits for its roll-out turn
    std::string serial;
    api::CertDetail detail;
    Result<certcheck::Leaf> verified = Fail("not verified");
    std::optional<certcheck::Leaf> leaf;  // the first certificate, if it parses
    size_t left = 0;                      // entries still to come this cycle
    bool all_written = true;
    bool reported = false;  // a shared failure was returned once
  };

  // The summary, the detail and the checks of the material of `name`.
  NameWork fetchName(const Context& ctx, const std::string& name);
  // A request to the service through the manners (`call` makes it).
  template <class Call>
  auto ask(Call call) -> decltype(call());
  // Removes `name`'s record before its files change, on disk too (see
  // cycle.cpp); `pos` is the entry the cycle is at. An error is the failed
  // save, and the files must not change then.
  Status withdrawBeforeWrite(size_t pos, const std::string& name);
  // Saves `next` as the state file; on success it is what the disk holds.
  Status save(const state::State& next);

  // per_entry: runs the service actions of `entry` in order, each followed
  // by its checks; stops at the first failure, which is captured with
  // service and action and returned. An unknown action is returned, not
  // captured.
  Status runServices(const Context& ctx, const config::SSLConfig& entry,
                     const NameWork& w);
  // per_cycle: merges the actions of `entry` into the queue (MergeAction).
  Status queueServices(const config::SSLConfig& entry, const NameWork& w);
  // Act, with a failure counted and captured (service, action).
  Status actOn(const Context& ctx, const UnitAction& act);

  CycleParts parts_;  // the Agent's, which outlive the cycle

  bool withdrawn_ = false;  // the cycle has already withdrawn on disk
  std::map<std::string, NameWork> names_;
  std::vector<UnitAction> queued_;  // per_cycle actions, run at the end
  fsatomic::DirSyncs syncs_;        // owed by the cycle's renames
};

}  // namespace corvane::agent
