#include "internal/agent/observe.hpp"

#include <fcntl.h>

#include <algorithm>
#include <ctime>

#include "internal/agent/notify.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/base/fileio.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::agent {
namespace {

double unixNow() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file whose first certificate is the entry's leaf.
const std::string& certPath(const config::SSLConfig& e) {
  return e.Path.Full.empty() ? e.Path.Cert : e.Path.Full;
}

// The not-after time of the leaf in a deployed entry's certificate file.
// Its directory may be writable by others, who could have put a FIFO, a
// device or a huge file there: the shared reader takes only a regular file
// of a sane size, without blocking, and does not follow a symbolic link.
std::optional<int64_t> deployedNotAfter(const std::string& path) {
  constexpr size_t kMaxSize = 1 << 20;
  auto pem = ReadRegularFile(path, kMaxSize, O_NOFOLLOW);
  if (!pem) return std::nullopt;
  auto leaf = certcheck::ParseLeaf(*pem);
  if (!leaf) return std::nullopt;
  return leaf->not_after;
}

}  // namespace

Observer::Observer(const config::Config& cfg, logging::Logger log,
                   const state::State& st)
    : log_(std::move(log)) {
  track(cfg, st);
}

void Observer::Reconfigure(const config::Config& cfg, const state::State& st) {
  track(cfg, st);
}

void Observer::track(const config::Config& cfg, const state::State& st) {
  metrics_file_ = cfg.MetricsFile;
  expiry_warning_ = cfg.ExpiryWarning.ns / 1'000'000'000;
  using Failures = std::pair<std::string, uint64_t>;
  std::map<std::string, EntryState> entries;
  std::vector<std::string> names;
  std::vector<Failures> service_failures;
  for (const config::SSLConfig& e : cfg.SSL) {
    auto [it, added] = entries.try_emplace(e.Name);
    if (added) {
      names.push_back(e.Name);
      if (auto old = entries_.find(e.Name); old != entries_.end())
        it->second = std::move(old->second);
    }
    for (const config::Service& svc : e.Service) {
      if (std::ranges::find(service_failures, svc.Name, &Failures::first) !=
          service_failures.end())
        continue;
      auto old =
          std::ranges::find(service_failures_, svc.Name, &Failures::first);
      service_failures.emplace_back(
          svc.Name, old == service_failures_.end() ? 0 : old->second);
    }
    const auto serial = st.Get(e.Name);
    if (!serial) continue;
    if (it->second.serial != *serial) it->second.not_after.reset();
    it->second.serial = *serial;
    if (!it->second.not_after &&
        (!metrics_file_.empty() || expiry_warning_ > 0))
      it->second.not_after = deployedNotAfter(certPath(e));
  }
  entries_ = std::move(entries);
  names_ = std::move(names);
  service_failures_ = std::move(service_failures);
}

void Observer::CycleStarted() {
  began_ = std::chrono::steady_clock::now();
  for (auto& [name, e] : entries_) e.seen = false;
}

void Observer::EntryDone(const std::string& name, bool ok,
                         const std::optional<std::string>& serial) {
  notify::Watchdog();
  EntryState& e = entries_[name];
  // Entries sharing a name count as one: in step only if all of them are.
  e.ok = e.seen ? e.ok && ok : ok;
  e.seen = true;
  if (ok) {
    e.last_success = unixNow();
  } else {
    ++e.failures;
  }
  // A record withdrawn or changed without a deployment seen here: whatever
  // the files hold now is not known.
  if (serial.value_or("") != e.serial) {
    e.serial = serial.value_or("");
    e.not_after.reset();
  }
}

void Observer::Deployed(const std::string& name, const std::string& serial,
                        const std::optional<certcheck::Leaf>& leaf) {
  EntryState& e = entries_[name];
  e.serial = serial;
  e.not_after.reset();
  if (leaf) e.not_after = leaf->not_after;
}

void Observer::ServiceFailed(const std::string& unit) {
  for (auto& [name, failures] : service_failures_) {
    if (name == unit) ++failures;
  }
}

void Observer::CycleDone() {
  ++cycles_;
  last_duration_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began_)
          .count();
  last_end_ = unixNow();
  sendStatus();
  if (!metrics_file_.empty()) writeMetrics();
  if (expiry_warning_ > 0) warnOfExpiry();
}

void Observer::sendStatus() const {
  if (!notify::Active()) return;
  size_t failing = 0;
  for (const auto& [name, e] : entries_) failing += !e.ok;
  const std::time_t end = static_cast<std::time_t>(last_end_);
  struct tm local {};
  localtime_r(&end, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  notify::Status(std::to_string(entries_.size() - failing) +
                 " entries in step, " + std::to_string(failing) +
                 " failing; last cycle " + clock);
}

// A certificate close to its end while the agent keeps running means the
// central service stopped rotating it: the one sign that comes early enough
// to act. Once a day per entry is enough to be seen without flooding.
void Observer::warnOfExpiry() {
  constexpr auto kRepeat = std::chrono::hours(24);
  const auto now = std::chrono::steady_clock::now();
  const auto unix_now = static_cast<int64_t>(unixNow());
  for (const std::string& name : names_) {
    EntryState& e = entries_.at(name);
    if (!e.not_after || *e.not_after - unix_now >= expiry_warning_) continue;
    if (e.warned && now - *e.warned < kRepeat) continue;
    e.warned = now;
    const std::string not_after = certcheck::FormatTime(*e.not_after);
    log_.Warn("certificate expires soon",
              {{"name", name}, {"serial", e.serial}, {"not_after", not_after}});
    sentryx::Capture(
        "warning",
        {{"message",
          {{"formatted", "certificate expires soon: " + name + " (serial " +
                             e.serial + ", not after " + not_after + ")"}}},
         {"extra",
          {{"name", name}, {"serial", e.serial}, {"not_after", not_after}}}});
  }
}

void Observer::writeMetrics() {
  metrics::Snapshot s{.cycles = cycles_,
                      .last_duration = last_duration_,
                      .last_end = last_end_,
                      .entries = {},
                      .service_failures = service_failures_};
  for (const std::string& name : names_) {
    const EntryState& e = entries_.at(name);
    s.entries.push_back({.name = name,
                         .last_ok = e.ok,
                         .last_success = e.last_success,
                         .failures = e.failures,
                         .serial = e.serial,
                         .not_after = e.not_after});
  }
  std::vector<std::string> created;
  auto written = metrics::Write(metrics_file_, s, &created);
  TellWriteNotes(log_, {.created_dirs = created, .access_updated = {}});
  if (!written) {
    log_.Warn("metrics file not written",
              {{"metrics_file", metrics_file_}, {"err", written.error()}});
  }
}

}  // namespace corvane::agent
