// Staged roll-out: may the new serial of an entry be deployed on this host
// now?
//
// A host replaces a deployed certificate only after its own share of
// rollout.window, counted from when it first saw the new serial, and then
// in the next opening of rollout.hours. The share comes from a hash of the
// machine identity and the entry's name, so that the same host is always
// early (or late) for the same name: the earliest hosts are stable
// canaries, and a certificate that is bad in a way no host can see breaks
// them first. Urgency beats both: a host whose deployed certificate is
// gone, broken, expired or about to expire has nothing to protect, and an
// operator's reload (with rollout.reload_is_urgent) means "now".
//
// A first deployment (nothing recorded) is never held back, nor is
// anything while the roll-out is off (config::RolloutConfig::Active).
//
// HostShare and DeployAt are pure functions of their arguments, time
// included. DeployedUrgency reads the entry's files. RolloutGate keeps what
// lives across cycles: the time each pending serial was first seen (in the
// ledger, section "rollout", so that a restart keeps the clock) and, in
// memory, what was logged and what waits. Main thread only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/ledger.hpp"

namespace corvane::agent {

using RolloutClock = std::chrono::system_clock;

// Why a whole cycle deploys at once, whatever the window and the hours: a
// reload with rollout.reload_is_urgent, or a one-shot run with -force,
// which also deploys entries whose recorded serial is the active one and
// acts on their units when no file changed (Cycle::syncOne).
enum class CycleUrgency { kNone, kReload, kForce };

// Why one deployment goes ahead at once.
enum class UrgentReason {
  kNone,
  kFilesMissing,   // a file of the entry does not exist
  kExpired,        // the deployed certificate has expired
  kMaterialCheck,  // the deployed files fail the check of the material
  kExpiresSoon,    // the deployed certificate expires within urgent_before
  kReload,         // CycleUrgency::kReload
  kForce,          // CycleUrgency::kForce
};

// The `reason` of the log record: "files_missing", "expired",
// "material_check", "expires_soon", "reload", "forced" ("" for kNone).
std::string_view ReasonName(UrgentReason reason);

// This host's delay for `name` within `window`: the first 64 bits of
// SHA-256(machine_id, NUL, name) as a fraction of the window, so uniform
// over [0, window) across hosts and fixed for one host and name. 0 when the
// window is not positive.
std::chrono::nanoseconds HostShare(std::string_view machine_id,
                                   std::string_view name,
                                   std::chrono::nanoseconds window);

// When a serial first seen at `first_seen` may be deployed, as seen at
// `now`: first_seen + share, then (with `hours`) the next opening at or
// after the later of that and `now`. A result at or before `now` means at
// once.
RolloutClock::time_point DeployAt(RolloutClock::time_point first_seen,
                                  std::chrono::nanoseconds share,
                                  const std::optional<config::Hours>& hours,
                                  RolloutClock::time_point now);

// Whether the files of `entry` as they are at `now` make waiting pointless,
// checked in this order: a file missing; the deployed leaf expired; (with
// the entry's verify on) the files failing the check of the material, or a
// file that cannot be read as a regular file; the leaf expiring within
// `urgent_before`. kNone otherwise. Reads at most 1 MiB per file; key
// bytes are wiped after use and never leave this function.
UrgentReason DeployedUrgency(const config::SSLConfig& entry,
                             std::chrono::nanoseconds urgent_before,
                             RolloutClock::time_point now);

// Where the machine identity is read from.
inline constexpr char kMachineIdPath[] = "/etc/machine-id";

// The machine identity: the first line of the file at `path` (a regular
// file of at most 4 KiB, 32 hexadecimal digits as systemd writes it), or
// when that cannot be read the host name, with the reason in `fallback`.
struct MachineIdentity {
  std::string id;
  std::optional<Error> fallback;
};
MachineIdentity ReadMachineIdentity(const std::string& path);

class RolloutGate {
 public:
  explicit RolloutGate(logging::Logger log,
                       std::string machine_id_path = kMachineIdPath);

  // Takes up a reloaded configuration: names it no longer has stop
  // waiting; a changed window or hours count as a new schedule for every
  // pending serial (logged again).
  void Reconfigure(const config::Config& cfg);

  // The recorded serial of `name` is the active one: whatever was pending
  // for it is forgotten.
  void InStep(const std::string& name, state::Ledger& ledger);

  // Whether the active `serial` of `name`, which differs from the recorded
  // one (`recorded`: none for a first deployment), may be deployed now.
  // Keeps the serial's first-seen time in `ledger`. Logs INFO "urgent
  // deployment" (name, serial, reason) when urgency lets it through, and
  // INFO "deployment scheduled" (name, serial, at) the first time a serial
  // waits, once per serial and agent start. The machine identity is read
  // the first time a window needs it; a fallback is logged as WARN
  // "machine id unavailable" (path, err).
  // `first` is the position in cfg.SSL of the name's first entry; every
  // entry of the name is judged for urgency.
  bool MayDeploy(const config::Config& cfg, size_t first,
                 const std::string& serial, bool recorded,
                 state::Ledger& ledger, CycleUrgency urgency,
                 RolloutClock::time_point now);

  // A deployment that waits: its serial and when its turn comes.
  struct Waiting {
    std::string serial;
    RolloutClock::time_point at;
  };
  // Everything that waits, by name.
  const std::map<std::string, Waiting>& waiting() const { return waiting_; }
  // The earliest turn of a waiting deployment, if any.
  std::optional<RolloutClock::time_point> NextTurn() const;

 private:
  // The first-seen time of `serial` for `name`, recorded now when the
  // ledger holds none for it.
  RolloutClock::time_point firstSeen(const std::string& name,
                                     const std::string& serial,
                                     state::Ledger& ledger,
                                     RolloutClock::time_point now);
  const std::string& machineId();

  logging::Logger log_;
  std::string machine_id_path_;
  std::optional<std::string> machine_id_;
  config::Duration window_;
  std::optional<config::Hours> hours_;
  std::set<std::pair<std::string, std::string>> told_;  // (name, serial)
  std::map<std::string, Waiting> waiting_;
};

}  // namespace corvane::agent
