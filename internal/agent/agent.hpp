// The Agent: the long-lived object that keeps one host's certificate files in
// step with the certificate service. It owns the configuration it was given
// (a read-only copy), the logger, the certificate service client and the
// in-memory sync state, and runs the poll cycle, the per-entry decision and
// the service actions.
//
// Every failure after construction is returned as an error value and, where
// this object decides so, "captured": written as an ERROR "error" record and
// sent to the error reporter. An Agent is used from the main thread only;
// the only cross-thread input is the cancellation of the context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/observe.hpp"
#include "internal/agent/ownership.hpp"
#include "internal/agent/trigger.hpp"
#include "internal/api/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/certcheck/served.hpp"
#include "internal/config/config.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

// The outcome of synchronising one entry. Both fields can be set: a failed
// service action after the new serial was recorded gives changed = true and
// an error.
struct SyncResult {
  bool changed = false;  // the entry's serial was updated in memory
  std::optional<Error> err;
};

class Agent {
 public:
  // Builds the client from the server settings (a client key that group or
  // others can read is refused here) and loads the state file at
  // `state_path`. On failure writes ERROR "invalid server
  // config" (err) or "failed to load state" (path, err) and returns null:
  // the caller abandons start-up. Nothing is sent to the error reporter and
  // no file is touched.
  static std::unique_ptr<Agent> New(const config::Config& cfg,
                                    logging::Logger log,
                                    std::string state_path);

  // Logs "starting corvane", runs a cycle at once and then one per
  // poll_interval until `ctx` is cancelled; returns Error::Canceled().
  // Cycles never overlap; while one runs at most one tick is held back.
  // With a splay, the first cycle waits a random time below it (unless an
  // entry has never been deployed) and every tick moves by up to a tenth of
  // it. A request on `on_demand` runs a cycle at the next wait, outside the
  // ticker's rhythm.
  Status Run(const Context& ctx, CycleTrigger* on_demand = nullptr);

  // One pass over all entries in configuration order, then (with
  // service_actions per_cycle) the actions of the units of every changed
  // entry, then a save of the state file if a serial changed. Every failure
  // is captured as it happens; the result combines them ("ssl \"NAME\": ..."
  // per entry, a unit's own error per failed per-cycle action, "save state:
  // ..." for the save), one per line.
  Status PollOnce(const Context& ctx);

  const state::State& state() const { return st_; }

 private:
  Agent(const config::Config& cfg, logging::Logger log, api::Client client,
        std::string state_path, state::State st);

  // What one PollOnce knows and nothing outside it needs (below).
  struct Cycle;

  // Brings one entry in step with the service: summary, state comparison,
  // detail, verification, files, serial, services. The serial recorded is
  // the summary's. Entries that share a name share one summary and one
  // detail per cycle, and the serial is recorded with the last of them,
  // only when every one of them has its files in place; a failure of the
  // shared steps is returned for the first of them only. The directories of
  // replaced files are owed a sync in the cycle's DirSyncs, which every
  // state save of the cycle takes first.
  SyncResult syncOne(const Context& ctx, Cycle& cycle,
                     const config::SSLConfig& entry);

  // Writes ERROR "error" with err followed by `pairs`, and reports `err` to
  // the error reporter (without the pairs).
  void capture(const Error& err, std::vector<logging::Attr> pairs = {}) const;

  config::Config cfg_;
  logging::Logger log_;
  api::Client client_;
  std::string statePath_;
  state::State st_;
  Accounts accounts_;

  // WaitForCycle, with keep-alives to the service manager's watchdog.
  Wake waitForCycle(const Context& ctx,
                    std::chrono::steady_clock::time_point due,
                    CycleTrigger* on_demand) const;
  // When the first cycle of Run may start (see agent.cpp).
  std::chrono::steady_clock::time_point firstCycleAt() const;
  // Removes `name`'s record before its files change, on disk too; an
  // error is the failed save, and the files must not change then.
  Status withdrawBeforeWrite(Cycle& cycle, const std::string& name);

  // What the entries of one name share within a cycle.
  struct NameWork {
    std::optional<Error> err;  // the summary or detail failed
    bool unchanged = false;    // the recorded serial is the active one
    std::string serial;
    api::CertDetail detail;
    Result<certcheck::Leaf> verified = Fail("not verified");
    std::optional<certcheck::Leaf> leaf;  // the first certificate, if it parses
    size_t left = 0;                      // entries still to come this cycle
    bool all_written = true;
    bool reported = false;  // a shared failure was returned once
  };
  NameWork fetchName(const Context& ctx, const std::string& name);

  // A unit to act on, with the served-certificate checks that follow.
  struct ServedCheck {
    certcheck::ServedAddress at;
    std::optional<certcheck::Leaf> want;
    std::string serial;
  };
  struct UnitAction {
    std::string unit;
    std::string action;  // effective action
    std::vector<ServedCheck> checks;
  };
  // The checks of `svc` against the certificate `w` deployed for `entry`.
  std::vector<ServedCheck> checksOf(const NameWork& w,
                                    const config::SSLConfig& entry,
                                    const config::Service& svc) const;
  Status actOn(const Context& ctx, const UnitAction& act);
  // Runs the service actions of `entry` in order, each followed by the
  // served-certificate checks of that service; stops at the first failure,
  // which is captured with service and action and returned.
  Status runServices(const Context& ctx, const config::SSLConfig& entry,
                     const NameWork& w);
  // per_cycle: adds to `queued` the units of `entry`, keeping first-named
  // order and, for a unit named again, the strongest action asked for.
  Status queueServices(const config::SSLConfig& entry, const NameWork& w,
                       std::vector<UnitAction>& queued);
  void runQueuedActions(const Context& ctx,
                        const std::vector<UnitAction>& queued,
                        std::vector<Error>& errs);

  // Made afresh by each PollOnce and passed down to what it calls, so that
  // nothing of one cycle reaches the next.
  struct Cycle {
    size_t pos = 0;          // index of the entry the cycle is at
    bool withdrawn = false;  // the cycle has already withdrawn on disk
    std::map<std::string, NameWork> names;
    std::vector<UnitAction> queued;  // per_cycle actions, run at the end
    fsatomic::DirSyncs syncs;        // owed by the cycle's renames
  };

  // Forgets recorded serials whose entries lack a file (see agent.cpp).
  void forgetMissingFiles();
  state::State disk_;  // what the state file holds, as far as we wrote it
  Observer obs_;       // metrics and expiry, fed as the cycle goes
};

// The poll ticker's schedule: ticks fall due at start + k * period. At most
// one tick is held while nobody waits; ticks that fall due while one is held
// are dropped, so a long cycle is followed by exactly one immediate cycle
// and then the regular rhythm resumes. Time is passed in, so the schedule
// can be checked without a clock.
//
// A `jitter` source, when given, moves every tick by what it returns from
// the one before (never earlier than that one): the schedule then wanders
// from its start, so hosts started together drift apart.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  using Jitter = std::function<std::chrono::nanoseconds()>;
  Ticker(Clock::time_point start, std::chrono::nanoseconds period,
         Jitter jitter = nullptr);

  // When the next tick can be taken: at once if one is held.
  Clock::time_point Due() const;
  // Takes the tick that is due at `now`, if any.
  bool Take(Clock::time_point now);

 private:
  // Moves ticks that fell due up to `now` into the (one-slot) hold.
  void advance(Clock::time_point now);

  // The next tick after `from`: one period on, moved by the jitter.
  Clock::time_point after(Clock::time_point from) const;

  Clock::time_point next_;
  std::chrono::nanoseconds period_;
  Jitter jitter_;
  bool held_ = false;
};

}  // namespace corvane::agent
