// Service actions: what the units of an entry are told once its files
// changed, and the check that a unit then serves the certificate deployed.
//
// The decisions are small pure functions over config::ServiceAction: which
// action a unit named by several entries gets, and how a cycle's actions
// merge. Act runs one action with systemctl (internal/systemd), CheckServed
// one of the checks that follow it. When actions run (after each entry, or
// once per cycle), which checks follow, and how a failure is captured and
// remembered is the cycle's affair (cycle.hpp). Main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/certcheck/served.hpp"
#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "internal/systemd/systemd.hpp"

namespace corvane::agent {

// After an action, the unit must present the leaf `want` (the certificate
// of `serial`, deployed for the entry `entry`) at `at`.
struct ServedCheck {
  certcheck::ServedAddress at;
  std::optional<certcheck::Leaf> want;  // none: the certificate did not parse
  std::string serial;
  std::string entry;
  std::string address;  // `at` as configured, HOST:PORT
};

// An entry that asked for an action: its name and the serial it deployed.
struct Asker {
  std::string name;
  std::string serial;
  bool operator==(const Asker&) const = default;
};

// A unit to act on, with the checks that follow the action and the entries
// that asked for it.
struct UnitAction {
  std::string unit;  // the service's name; a systemd unit unless `command`
  config::ServiceAction action = config::ServiceAction::kUnknown;
  // The service's command (config::Service::Command), run in place of
  // systemctl; empty: systemctl acts on `unit`.
  std::vector<std::string> command;
  std::vector<ServedCheck> checks;
  std::vector<Asker> askers;
  // After the action, before the checks: the unit must be active
  // (ProveActive), and a failed action's error tells the unit's state.
  // Without effect for a command, which has no unit state: its checks
  // are its proof.
  bool prove = false;
  // service_timeout: for each command, and (when set) how long the unit
  // may take to settle.
  systemd::TimeLimit limit = {};
};

// How long a unit may stay activating or reloading before it is judged:
// the limit's, or kSettleLimit without one.
std::chrono::nanoseconds SettleLimit(const systemd::TimeLimit& limit);

// The stronger of two actions asked for one unit: restart over
// reload_or_restart over reload over none.
config::ServiceAction Strongest(config::ServiceAction a,
                                config::ServiceAction b);

// Whether `a` and `b` act on the same unit: the same name and the same
// command (a command service is never the systemd unit of its name).
bool SameUnit(const UnitAction& a, const UnitAction& b);

// Adds `act` to a cycle's `queued` actions: a unit not queued yet goes
// last, so units keep the order in which they were first named; a unit
// queued already keeps its place, takes the stronger action (Strongest) and
// gains the checks and the askers of `act` after its own. A unit is its
// name and command together: a command service is never merged with the
// systemd unit of the same name, nor with another command.
void MergeAction(std::vector<UnitAction>& queued, UnitAction act);

// What `svc` of the entry named `entry_name` asks for once the certificate
// of `serial`, whose leaf is `leaf`, is deployed: its effective action and,
// with a check address, the check (server name by default the entry's).
// Error: "unknown service.action %q for service %q" with the action as
// written and the unit; only a configuration built in code can hold one.
// `limit` goes with the action.
Result<UnitAction> ActionOf(const config::Service& svc,
                            const std::string& entry_name,
                            const std::optional<certcheck::Leaf>& leaf,
                            const std::string& serial,
                            const systemd::TimeLimit& limit = {});

// The configuration's service_timeout as a command's time limit.
systemd::TimeLimit CommandLimit(const config::Config& cfg);

// Runs the action of `act`, not its checks. kNone writes INFO "service
// action skipped" and nothing else. With a command, any other action
// writes INFO "service action" (service, action, command: the program as
// configured) and runs the command (no shell, only PATH and LANG of the
// environment, limited by `act.limit`); its exit status is the result, and
// its error is run's: "PROGRAM [ARGS] failed: ... (output=...)". Nothing
// waits for or asks about a unit then. Without a command, a try_ action, and
// any with `act.prove`, first asks systemd for the unit's state, waiting while
// it is activating or reloading (up to SettleLimit). For a try_ action, a unit
// that is not running is then left alone, with INFO "service action skipped"
// (service, action, state: "ActiveState=... SubState=... Result=...") and no
// proof. Otherwise writes INFO "service action" (service, action) first, then
// runs systemctl (ReloadOrRestart falls back to a restart), each command
// limited by `act.limit`. With `act.prove`, the unit must be active afterwards
// (ProveActive), and a failed action's error ends with the unit's state
// ("; ActiveState=A SubState=S Result=R"). Errors: systemctl's, or
// ProveActive's. Nothing is captured here.
Status Act(const Context& ctx, const logging::Logger& log,
           const UnitAction& act);

// What a check found.
struct CheckOutcome {
  // What the unit was seen serving: the check's serial when it is the
  // deployed certificate, else the serial (hex) of the one it presented;
  // empty when it presented none.
  std::string seen;
  // Errors, of kind::kServedCheck: "service %q: no deployed certificate to
  // compare", "service %q still serves serial X, want Y" (X and Y in hex),
  // or "check HOST:PORT: " and the last connection error.
  Status status;
};

// Runs `check` after an action on `unit`: waits up to 10 s for the reload
// to take effect and writes INFO "service serves the new certificate"
// (service, serial) when it does. Nothing is captured here.
CheckOutcome CheckServed(const Context& ctx, const logging::Logger& log,
                         const std::string& unit, const ServedCheck& check);

// How long a unit may stay activating or reloading before it is judged.
inline constexpr std::chrono::seconds kSettleLimit{90};

// Makes sure `unit` is active: asks systemd (systemctl show) and, while the
// unit is activating, reloading or deactivating, asks again until `limit`
// has passed. Error: "service %q is not active (ActiveState=A SubState=S
// Result=R)", or systemctl's own.
// Each query is limited by `limit`, the wait by SettleLimit(limit).
Status ProveActive(const Context& ctx, const std::string& unit,
                   const systemd::TimeLimit& limit = {});

// Runs the consumer test `argv` of `unit` (no shell, the agent's PATH),
// limited by `limit`. Error: "test of service %q: PROGRAM [ARGS] failed:
// ... (output=...)".
Status RunTest(const Context& ctx, const std::string& unit,
               const std::vector<std::string>& argv,
               const systemd::TimeLimit& limit = {});

}  // namespace corvane::agent
