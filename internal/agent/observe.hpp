// What the agent shows of itself beyond its log records: the metrics file
// for Prometheus, the warning before a deployed certificate expires, and
// the service manager's status line and watchdog keep-alives.
//
// The poll cycle reports to an Observer as it goes (cycle start, each
// entry's outcome, each deployment, each failed service action, cycle end);
// the Observer keeps the running figures and acts at the end of a cycle.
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
  Observer(const config::Config& cfg, logging::Logger log,
           const state::State& st);

  // Takes up a new configuration between cycles: the figures of entries
  // and units it still names are kept (counters, last success, expiry and
  // its warning), those it no longer names are dropped, new ones start as
  // at construction, and the metrics file and expiry_warning settings are
  // the new ones.
  void Reconfigure(const config::Config& cfg, const state::State& st);

  void CycleStarted();
  // `serial` is what the state records for the entry after its sync. Sends
  // a watchdog keep-alive: the gap between two is at most one entry's sync.
  void EntryDone(const std::string& name, bool ok,
                 const std::optional<std::string>& serial);
  // The entry's files now hold the certificate of `serial`, whose leaf is
  // `leaf` (none when its certificate text did not parse).
  void Deployed(const std::string& name, const std::string& serial,
                const std::optional<certcheck::Leaf>& leaf);
  void ServiceFailed(const std::string& unit);
  // Sets the service manager's status line ("5 entries in step, 0 failing;
  // last cycle 12:00:01") when there is one to notify, writes the metrics
  // file (when configured) and warns of entries whose certificate expires
  // within expiry_warning: WARN "certificate expires soon" (name, serial,
  // not_after) and a warning event to the error reporter, at most once a
  // day per entry.
  void CycleDone();

 private:
  struct EntryState {
    bool ok = false;
    bool seen = false;  // reported in this cycle (entries sharing a name)
    std::optional<double> last_success;
    uint64_t failures = 0;
    std::string serial;
    std::optional<int64_t> not_after;
    std::optional<std::chrono::steady_clock::time_point> warned;
  };

  // The entries and units of `cfg`, carrying over what is known of them.
  void track(const config::Config& cfg, const state::State& st);
  void writeMetrics();
  void sendStatus() const;
  void warnOfExpiry();

  logging::Logger log_;
  std::string metrics_file_;
  int64_t expiry_warning_;          // seconds; 0 = off
  std::vector<std::string> names_;  // configuration order, each once
  std::map<std::string, EntryState> entries_;
  std::vector<std::pair<std::string, uint64_t>> service_failures_;
  uint64_t cycles_ = 0;
  std::chrono::steady_clock::time_point began_;
  double last_duration_ = 0;
  double last_end_ = 0;
};

}  // namespace corvane::agent
