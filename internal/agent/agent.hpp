// The Agent: the long-lived object that keeps one host's certificate files in
// step with the certificate service. It owns what lives across cycles: the
// configuration it was given (a read-only copy), the logger, the
// certificate service client, the recorded serials in memory and as the
// state file holds them, the user database and the observer; and it runs
// the loop: Run, PollOnce and the wait between cycles. What one cycle does
// with an entry is the Cycle's (cycle.hpp).
//
// Every failure after construction is returned as an error value and, where
// the cycle decides so, "captured": written as an ERROR "error" record and
// sent to the error reporter. An Agent is used from the main thread only;
// the only cross-thread input is the cancellation of the context.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/agent/manners.hpp"
#include "internal/agent/observe.hpp"
#include "internal/agent/ownership.hpp"
#include "internal/agent/report.hpp"
#include "internal/agent/rollout.hpp"
#include "internal/agent/ticker.hpp"
#include "internal/agent/trigger.hpp"
#include "internal/api/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/cycle_record.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

class Agent {
 public:
  // Builds the client from the server settings (a client key that group or
  // others can read is refused here) and loads the state file at
  // `state_path` and the ledger beside it. On failure writes ERROR "invalid
  // server config" (err) or "failed to load state" (path, err) and returns
  // null: the caller abandons start-up. Nothing is sent to the error
  // reporter. A state file that was read but holds no state (undecodable,
  // or over the size the reader takes) does not stop the start: after its
  // "failed to load state" it is moved aside (WARN "state file moved aside"
  // with path, moved_to) and the agent starts with no recorded serial;
  // only when it cannot be moved is start-up abandoned. A ledger that
  // cannot be read does not stop the start either: it is moved aside (WARN
  // "ledger moved aside" with path, moved_to, err) and the agent goes on
  // with an empty one.
  // Then tells what the configuration holds that will fail or is not what
  // the host has (preflight.hpp: owners and groups that do not resolve,
  // unusable credential files) and gives the deployed files the configured
  // access where it differs.
  static std::unique_ptr<Agent> New(const config::Config& cfg,
                                    logging::Logger log,
                                    std::string state_path);

  // Logs "starting corvane", runs a cycle at once and then one per
  // poll_interval until `ctx` is cancelled; returns Error::Canceled().
  // Cycles never overlap; while one runs at most one tick is held back.
  // With a splay, the first cycle waits a random time below it (unless an
  // entry has never been deployed) and every tick moves by up to a tenth of
  // it. A request on `on_demand` runs a cycle at the next wait, outside the
  // ticker's rhythm; with a `config_path`, that cycle first reads the
  // configuration there again (see Reconfigure). Logs INFO "configuration
  // reloaded" (path) when the new one was taken, ERROR "configuration not
  // reloaded" (err) when it cannot be read, decoded or validated or is
  // refused: the old one then stays. A changed poll_interval or splay
  // starts the rhythm afresh from that cycle. A cycle on demand contacts
  // the service even while it asked to be left alone, and with
  // rollout.reload_is_urgent deploys at once (CycleUrgency::kReload).
  // Besides the ticks, a cycle runs when a deployment's roll-out turn comes
  // (rollout.hpp); with server.backoff_max, the waits stretch while the
  // service fails or asks for a pause (manners.hpp).
  Status Run(const Context& ctx, CycleTrigger* on_demand = nullptr,
             const std::string& config_path = "");

  // Takes `next` (loaded, defaulted and validated) as the configuration of
  // the cycles to come. The recorded serials, the ledger, the user database
  // and the observer's figures of entries that remain are kept; the client
  // is made anew when the server settings changed. Settings read only at
  // start-up (the sentry section, which also places the state file) keep
  // their old values, with WARN "configuration change needs a restart"
  // (key) for each that differs. Then as New: records of missing files
  // forgotten, the preflight checks, the configured access applied. Error:
  // the new client's (api::Client::New); nothing is changed then.
  Status Reconfigure(config::Config next);

  // One pass over all entries in configuration order (Cycle::syncOne),
  // then (with service_actions per_cycle) the actions of the units of every
  // changed entry, then a save of the state file if a serial changed or
  // the file lacks a record that memory holds (Cycle::stateToSave), then
  // the observer's end of cycle and a save of the ledger if it changed,
  // and last the status record beside the state file (each entry's last
  // success or error, for -status; a failed save is WARN "status record
  // not saved" with path and err, and fails nothing).
  // Every failure is captured as it happens (Reporter); the result combines
  // them ("ssl \"NAME\": ..." per entry, a unit's own error per failed
  // per-cycle action or check, "save state: ..." and "save ledger: ..."
  // for the saves), one per line. `urgency` says whether new serials go
  // out at once, whatever their roll-out turn.
  Status PollOnce(const Context& ctx,
                  CycleUrgency urgency = CycleUrgency::kNone);

 private:
  friend class AgentTestPeer;  // agent_test_helper.hpp

  Agent(const config::Config& cfg, logging::Logger log, api::Client client,
        std::string state_path, state::State st, state::Ledger ledger);

  // WaitForCycle, with keep-alives to the service manager's watchdog.
  Wake waitForCycle(const Context& ctx,
                    std::chrono::steady_clock::time_point due,
                    CycleTrigger* on_demand) const;
  // When the first cycle of Run may start (see agent.cpp).
  std::chrono::steady_clock::time_point firstCycleAt() const;
  // When a later cycle is due, and why (see agent.cpp).
  struct Due {
    enum class Why { kTick, kBackoff, kTurn };
    std::chrono::steady_clock::time_point at;
    Why why;
  };
  Due nextCycle(const Ticker& ticker) const;
  // Forgets recorded serials whose entries lack a file (see agent.cpp).
  void forgetMissingFiles();
  // Removes reserved links that no recorded transaction owns (see
  // agent.cpp).
  void dropStrayLinks();
  // What New and Reconfigure do once the configuration is in place: the
  // preflight warnings and the configured access of deployed files.
  void checkConfiguration();
  // Hands the roll-out and back-off settings to the gate and the manners.
  void takeUpWaits();
  // Writes the status record (see PollOnce).
  void saveRecord();
  // Reads the configuration at `path` and takes it up (Run's reload).
  void reload(const std::string& path);

  config::Config cfg_;
  logging::Logger log_;
  api::Client client_;
  std::string statePath_;
  state::State st_;
  state::State disk_;  // what the state file holds, as far as we wrote it
  std::string ledgerPath_;
  state::Ledger ledger_;  // what the agent remembers beyond the serials
  Reporter report_;       // failures to the log and the error reporter
  Accounts accounts_;
  Observer obs_;         // metrics and expiry, fed as the cycle goes
  RolloutGate rollout_;  // whether a new serial may be deployed now
  Manners manners_;      // toward a service that struggles
  // Each entry's last success and last error, for -status.
  std::string recordPath_;
  state::CycleRecord record_;
};

}  // namespace corvane::agent
