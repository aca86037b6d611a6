/*
 * Decides whether a pending serial may replace a deployed one now. RolloutGate::MayDeploy takes
 * the first-seen time from the ledger, adds the host's share of the window, moves the result into
 * the opening hours, and looks for urgency only when that moment is still ahead. Whatever is held
 * back stands in waiting_, from which NextTurn takes the earliest time. InStep must be called once
 * the serial is recorded, since it is what clears the ledger section.
 */
#include "internal/agent/rollout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/agent/layout.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/certcheck/verify.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {
namespace {

using std::chrono::nanoseconds;

// The ledger's section for a pending serial:
//   {"serial": "02", "first_seen": 1767225600.5}  (Unix seconds)
constexpr char kSection[] = "rollout";

// A deployed certificate or key file is a few KiB; the cap only stops a
// wrong file from being read whole.
constexpr size_t kMaxDeployedBytes = 1 << 20;

// A double near 1.8e9 still resolves less than a microsecond, so milliseconds survive the way to
// the ledger and back.
double unixSeconds(RolloutClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// First-seen times are kept to the millisecond, so that one read back from
// the ledger is the one that was written.
RolloutClock::time_point fromUnixSeconds(double s) {
  return RolloutClock::time_point(std::chrono::round<std::chrono::milliseconds>(
      std::chrono::duration<double>(s)));
}

// ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
// Other errors, such as a denied permission, do not count as missing.
bool isMissing(const Error& err) {
  return err.sys_errno() == ENOENT || err.sys_errno() == ENOTDIR;
}

// What the texts of the deployed files say; `key` is wiped by the caller.
UrgentReason judgeMaterial(const config::SSLConfig& entry,
                           const std::string& cert, const std::string& key,
                           std::chrono::nanoseconds urgent_before,
                           RolloutClock::time_point now) {
  const auto now_unix = RolloutClock::to_time_t(now);
  auto leaf = certcheck::ParseLeaf(cert);
  // Tested before the material check, so that an expired certificate is reported as expired and
  // not as a failed check. In the very second of not_after it does not count as expired yet.
  if (leaf && leaf->not_after < now_unix) return UrgentReason::kExpired;
  if (entry.Verify) {
    // The bundle holds the key among the certificates: as the key text it
    // gives its one key, as the certificate text its first certificate.
    auto checked = certcheck::VerifyMaterial({cert, "", key}, now_unix);
    if (!checked) return UrgentReason::kMaterialCheck;
  }
  // With verify off, a certificate that cannot be parsed gives no expiry to judge and is no reason
  // to hurry.
  if (!leaf) return UrgentReason::kNone;
  const auto left = std::chrono::seconds(leaf->not_after - now_unix);
  // Strictly less: with 3600 s left and a margin of one hour the answer is still kNone, one second
  // later it is kExpiresSoon. With a margin of 0 this reason cannot occur.
  return left < urgent_before ? UrgentReason::kExpiresSoon
                              : UrgentReason::kNone;
}

}  // namespace

std::string_view ReasonName(UrgentReason reason) {
  switch (reason) {
    case UrgentReason::kNone:
      return "";
    case UrgentReason::kFilesMissing:
      return "files_missing";
    case UrgentReason::kExpired:
      return "expired";
    case UrgentReason::kMaterialCheck:
      return "material_check";
    case UrgentReason::kExpiresSoon:
      return "expires_soon";
    case UrgentReason::kReload:
      return "reload";
    case UrgentReason::kForce:
      return "forced";
  }
  return "";
}

nanoseconds HostShare(std::string_view machine_id, std::string_view name,
                      nanoseconds window) {
  if (window.count() <= 0) return nanoseconds(0);
  std::string input(machine_id);
  // The NUL keeps the two parts apart: without it "ab" with "c" would hash the same as "a" with
  // "bc".
  input += '\0';
  input += name;
  const std::string hex = fsatomic::SHA256Hex(input);
  uint64_t h = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = hex[i];
    // Sixteen hexadecimal digits of four bits each fill h exactly. The arithmetic relies on
    // lower-case digits.
    h = h << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  // h / 2^64 of the window, without overflow: [0, window).
  __extension__ using U128 = unsigned __int128;
  // For example h = 2^63 with a window of one hour (3.6e12 ns) gives 1.8e12 ns, half an hour. The
  // product needs the 128 bits.
  const U128 scaled = (U128{h} * static_cast<uint64_t>(window.count())) >> 64;
  return nanoseconds(static_cast<int64_t>(scaled));
}

RolloutClock::time_point DeployAt(RolloutClock::time_point first_seen,
                                  nanoseconds share,
                                  const std::optional<config::Hours>& hours,
                                  RolloutClock::time_point now) {
  // First seen at 10:00 with a share of 30 minutes, the turn is 10:30. At 12:00 without hours that
  // lies in the past and means at once; with hours the search for an opening starts from 12:00, so
  // an overdue turn still respects them.
  const auto turn =
      first_seen + std::chrono::duration_cast<RolloutClock::duration>(share);
  if (!hours) return turn;
  return hours->NextOpening(std::max(turn, now));
}

UrgentReason DeployedUrgency(const config::SSLConfig& entry,
                             nanoseconds urgent_before,
                             RolloutClock::time_point now) {
  // Outputs in other forms than the PEM pair read below are only looked
  // for.
  if (!entry.Outputs.empty() && missingFile(entry)) {
    return UrgentReason::kFilesMissing;
  }
  const auto files = pemFiles(entry);
  if (!files) return UrgentReason::kNone;
  // A bundle is read once, and key then refers to the same text as cert. split_key stays an empty
  // success, which makes the wipe at the end harmless.
  const bool bundle = files->cert == files->key;
  auto cert = ReadRegularFile(files->cert, kMaxDeployedBytes);
  Result<std::string> split_key = std::string();
  if (!bundle) split_key = ReadRegularFile(files->key, kMaxDeployedBytes);
  const Result<std::string>& key = bundle ? cert : split_key;
  // A lambda, so that each early return in it still passes through the wipes below.
  const auto judge = [&] {
    // Absence of either file wins over any other read error of the other one.
    if ((!cert && isMissing(cert.error())) ||
        (!key && isMissing(key.error()))) {
      return UrgentReason::kFilesMissing;
    }
    // A FIFO, a device or a huge file where a service reads its files.
    if (!cert || !key) {
      return entry.Verify ? UrgentReason::kMaterialCheck : UrgentReason::kNone;
    }
    return judgeMaterial(entry, *cert, *key, urgent_before, now);
  };
  const UrgentReason reason = judge();
  // The certificate text is wiped as well, because in a bundle it contains the key.
  if (cert) Wipe(*cert);
  if (split_key) Wipe(*split_key);
  return reason;
}

MachineIdentity ReadMachineIdentity(const std::string& path) {
  MachineIdentity out;
  auto text = ReadRegularFile(path, 4096);
  if (text) {
    std::string_view line = TrimASCIISpace(*text);
    // Surrounding space is trimmed first, so this is the first line that has text.
    line = line.substr(0, line.find('\n'));
    const bool hex =
        line.size() == 32 && std::all_of(line.begin(), line.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                 (c >= 'A' && c <= 'F');
        });
    if (hex) {
      // Lower-cased because the text itself is hashed: the same identity in other case would give
      // another share.
      out.id = LowerASCII(line);
      return out;
    }
    out.fallback = Error("read " + path + ": not a machine id");
  } else {
    out.fallback = text.error();
  }
  // The zeroed buffer with one byte held back keeps the name terminated even when it is cut short.
  // If this call fails too, id stays empty and the share depends on the entry's name alone.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) out.id = host;
  return out;
}

RolloutGate::RolloutGate(logging::Logger log, std::string machine_id_path)
    : log_(std::move(log)), machine_id_path_(std::move(machine_id_path)) {}

void RolloutGate::Reconfigure(const config::Config& cfg) {
  std::erase_if(waiting_, [&](const auto& w) {
    return std::none_of(cfg.SSL.begin(), cfg.SSL.end(),
                        [&](const auto& e) { return e.Name == w.first; });
  });
  // Compared before the members are overwritten below. First-seen times in the ledger are left
  // alone, so a new window is still counted from the original sighting.
  if (cfg.Rollout.Window != window_ || cfg.Rollout.OpenHours != hours_) {
    told_.clear();
  }
  window_ = cfg.Rollout.Window;
  hours_ = cfg.Rollout.OpenHours;
}

// Dropping the section also means that the same serial, should it become pending again, starts
// with a new first-seen time.
void RolloutGate::InStep(const std::string& name, state::Ledger& ledger) {
  waiting_.erase(name);
  ledger.Erase(name, kSection);
}

// The result is kept for the life of the gate, the fallback included: the warning appears once,
// and shares do not shift between cycles.
const std::string& RolloutGate::machineId() {
  if (!machine_id_) {
    MachineIdentity identity = ReadMachineIdentity(machine_id_path_);
    if (identity.fallback) {
      log_.Warn("machine id unavailable",
                {{"path", machine_id_path_}, {"err", *identity.fallback}});
    }
    machine_id_ = std::move(identity.id);
  }
  return *machine_id_;
}

// Only one serial is remembered per name. When "03" replaces a pending "02", the section is
// overwritten and the wait starts afresh.
RolloutClock::time_point RolloutGate::firstSeen(const std::string& name,
                                                const std::string& serial,
                                                state::Ledger& ledger,
                                                RolloutClock::time_point now) {
  // A section this agent cannot read is treated as absent: the serial's
  // clock starts now, which only ever delays.
  if (const auto* seen = ledger.Get(name, kSection);
      seen != nullptr && seen->is_object()) {
    const auto s = seen->find("serial");
    const auto t = seen->find("first_seen");
    if (s != seen->end() && t != seen->end() && s->is_string() &&
        *s == serial && t->is_number()) {
      return fromUnixSeconds(t->get<double>());
    }
  }
  // Rounded down, not to nearest, so that the time is never later than now: with a share of 0 and
  // no hours the serial is due in this same cycle.
  const auto seen = std::chrono::floor<std::chrono::milliseconds>(now);
  ledger.Put(name, kSection,
             {{"serial", serial}, {"first_seen", unixSeconds(seen)}});
  return seen;
}

bool RolloutGate::MayDeploy(const config::Config& cfg, size_t first,
                            const std::string& serial, bool recorded,
                            state::Ledger& ledger, CycleUrgency urgency,
                            RolloutClock::time_point now) {
  const std::string& name = cfg.SSL[first].Name;
  if (!cfg.Rollout.Active() || !recorded) {
    InStep(name, ledger);
    return true;
  }
  const nanoseconds window(cfg.Rollout.Window.ns);
  const nanoseconds share = window.count() > 0
                                ? HostShare(machineId(), name, window)
                                : nanoseconds(0);
  // Runs before urgency is looked at, so the first-seen time is recorded even for a deployment
  // that goes ahead at once.
  const auto at = DeployAt(firstSeen(name, serial, ledger, now), share,
                           cfg.Rollout.OpenHours, now);
  // The ledger section stays here. If the deployment fails, the next cycle finds the share already
  // used up and does not wait through it again.
  if (at <= now) {
    waiting_.erase(name);
    return true;
  }
  // Urgency of the whole cycle settles the reason at once, and the loop below then reads no files.
  UrgentReason reason = urgency == CycleUrgency::kReload ? UrgentReason::kReload
                        : urgency == CycleUrgency::kForce ? UrgentReason::kForce
                                                          : UrgentReason::kNone;
  const nanoseconds before(
      cfg.Rollout.UrgentBefore.value_or(config::Duration{}).ns);
  // Follows the chain of entries with the same name and stops at the first one with a reason,
  // which is the reason logged for the name.
  for (size_t i = first;
       reason == UrgentReason::kNone && i != config::SSLConfig::kNoNamesake;
       i = cfg.SSL[i].NextNamesake) {
    reason = DeployedUrgency(cfg.SSL[i], before, now);
  }
  if (reason != UrgentReason::kNone) {
    log_.Info("urgent deployment",
              {{"name", name},
               {"serial", serial},
               {"reason", std::string(ReasonName(reason))}});
    waiting_.erase(name);
    return true;
  }
  // The insertion succeeds only for a pair not told yet, so later cycles stay silent about it.
  if (told_.emplace(name, serial).second) {
    log_.Info("deployment scheduled",
              {{"name", name},
               {"serial", serial},
               {"at", logging::FormatTime(
                          std::chrono::floor<std::chrono::milliseconds>(at))}});
  }
  // Written anew in each cycle that holds the serial back, so a changed window, other hours or a
  // newer serial replace the earlier turn.
  waiting_[name] = {serial, at};
  return false;
}

// The map is ordered by name, not by time, hence the full scan. With nothing waiting the result is
// empty.
std::optional<RolloutClock::time_point> RolloutGate::NextTurn() const {
  std::optional<RolloutClock::time_point> next;
  for (const auto& [name, w] : waiting_) {
    if (!next || w.at < *next) next = w.at;
  }
  return next;
}

}  // namespace corvane::agent
