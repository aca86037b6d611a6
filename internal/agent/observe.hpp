// What the agent shows of itself beyond its log records: the metrics file
// for Prometheus, the warning before a deployed certificate expires, and
// the service manager's status line and watchdog keep-alives.
//
// The poll cycle reports to an Observer as it goes (cycle start, each
// entry's outcome, each deployment, each failed service action, cycle end);
// the Observer keeps the running figures and acts at the end of a cycle.
// What must outlive the process it reads from, and writes to, the ledger
// (sections.hpp): entries failing since a failed action or check, what
// units were seen serving, and the last expiry record of each entry.
// Nothing it does can fail a cycle: a metrics file that cannot be written
// is logged (WARN) and tried again after the next cycle. Main thread only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/certcheck/leaf.hpp"
#include "internal/config/config.hpp"
#include "internal/logging/logging.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

class Observer {
 public:
  // When the metrics file or the expiry warning is on (the two users of
  // the time), reads, once, the not-after time of every entry `st` records
  // a serial for, from the entry's certificate file (cert, or full); a file
  // that cannot be read or parsed leaves the time unknown until the next
  // deployment. With both off, no file is read: parsing a certificate is
  // most of what a one-shot run over unchanged entries would otherwise
  // spend beyond its requests.
  // The ledger is the Agent's and outlives the Observer.
  Observer(const config::Config& cfg, logging::Logger log,
           const state::State& st, state::Ledger& ledger);

  // Takes up a new configuration between cycles: the figures of entries
  // and units it still names are kept (counters, last success, expiry and
  // its warning), those it no longer names are dropped, new ones start as
  // at construction, and the metrics file and expiry_warning settings are
  // the new ones.
  void Reconfigure(const config::Config& cfg, const state::State& st);

  void CycleStarted();
  // `serial` is what the state records for the entry after its sync, `err`
  // its failure if it failed (counted by metrics::ReasonOf). Sends a
  // watchdog keep-alive: the gap between two is at most one entry's sync.
  void EntryDone(const std::string& name, const std::optional<Error>& err,
                 const std::optional<std::string>& serial);
  // The entry's files now hold the certificate of `serial`, whose leaf is
  // `leaf` (none when its certificate text did not parse).
  void Deployed(const std::string& name, const std::string& serial,
                const std::optional<certcheck::Leaf>& leaf);
  void ServiceFailed(const std::string& unit, const Error& err);
  // A deployment of the entry was rolled back. The serial held back since
  // is read from the ledger (section::kFailedSerial).
  void RolledBack(const std::string& name);
  // Drifted files of entry `name` were written again (heal).
  void Healed(const std::string& name);
  // What the agent waits for after this cycle, for the metrics file: the
  // deployments whose roll-out turn has not come, and the back-off's wait
  // (none while the back-off is off).
  void Waits(std::vector<metrics::Scheduled> scheduled,
             std::optional<double> backoff_seconds);
  // An entry whose sync succeeded but which the ledger holds failing
  // (section::kFailing) counts as failing. Sets the service manager's
  // status line ("5 entries in step, 0 failing; last cycle 12:00:01", "1
  // entry in step") when there is one to notify, writes the metrics file
  // (when configured) and, with expiry_warning, tells of entries whose
  // certificate expires within it: WARN "certificate expires soon" (name,
  // serial, not_after) and a warning event, or, once it has expired, ERROR
  // "certificate expired" (the same attributes) and an error event; each
  // at most once a day per entry (a certificate that expires meanwhile is
  // told of at once), remembered in the ledger (section::kExpiry).
  void CycleDone();

 private:
  struct EntryState {
    bool ok = false;
    bool seen = false;  // reported in this cycle (entries sharing a name)
    std::optional<double> last_success;
    metrics::ReasonCounts failures{};
    uint64_t deployments = 0;
    std::string serial;
    std::optional<int64_t> not_after;
    uint64_t rollbacks = 0;
    uint64_t healed = 0;
  };

  // The entries and units of `cfg`, carrying over what is known of them.
  void track(const config::Config& cfg, const state::State& st);
  void writeMetrics();
  void sendStatus() const;
  void warnOfExpiry();
  // Whether the ledger holds entry `name` failing.
  bool rememberedFailing(const std::string& name) const;
  // The serial of `name` the ledger holds back after a rollback, or "".
  std::string heldSerial(const std::string& name) const;

  logging::Logger log_;
  state::Ledger& ledger_;
  std::string metrics_file_;
  int64_t expiry_warning_;          // seconds; 0 = off
  std::vector<std::string> names_;  // configuration order, each once
  std::map<std::string, EntryState> entries_;
  std::vector<metrics::Service> services_;  // configuration order
  uint64_t cycles_ = 0;
  std::chrono::steady_clock::time_point began_;
  double last_duration_ = 0;
  double last_end_ = 0;
  std::vector<metrics::Scheduled> scheduled_;
  std::optional<double> backoff_;
};

}  // namespace corvane::agent
