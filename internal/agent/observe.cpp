#include "internal/agent/observe.hpp"

#include <fcntl.h>

#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/agent/layout.hpp"
#include "internal/agent/notify.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/agent/sections.hpp"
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

// The file whose first certificate is the entry's leaf; empty when no file
// holds it as PEM.
std::string certPath(const config::SSLConfig& e) {
  auto files = pemFiles(e);
  return files ? files->cert : std::string();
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
                   const state::State& st, state::Ledger& ledger)
    : log_(std::move(log)), ledger_(ledger) {
  track(cfg, st);
}

void Observer::Reconfigure(const config::Config& cfg, const state::State& st) {
  track(cfg, st);
}

void Observer::track(const config::Config& cfg, const state::State& st) {
  metrics_file_ = cfg.MetricsFile;
  expiry_warning_ = cfg.ExpiryWarning.ns / 1'000'000'000;
  std::map<std::string, EntryState> entries;
  std::vector<std::string> names;
  std::vector<metrics::Service> services;
  std::unordered_set<std::string_view> units;
  std::unordered_map<std::string, size_t> old_units;
  for (size_t i = 0; i < services_.size(); ++i)
    old_units.emplace(services_[i].unit, i);
  for (const config::SSLConfig& e : cfg.SSL) {
    auto [it, added] = entries.try_emplace(e.Name);
    if (added) {
      names.push_back(e.Name);
      if (auto old = entries_.find(e.Name); old != entries_.end())
        it->second = std::move(old->second);
    }
    for (const config::Service& svc : e.Service) {
      // Sets rather than searches of the lists: a long list of entries
      // must not be searched once per unit.
      if (!units.insert(svc.Name).second) continue;
      auto old = old_units.find(svc.Name);
      services.push_back(old == old_units.end()
                             ? metrics::Service{.unit = svc.Name}
                             : std::move(services_[old->second]));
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
  services_ = std::move(services);
}

void Observer::CycleStarted() {
  began_ = std::chrono::steady_clock::now();
  for (auto& [name, e] : entries_) e.seen = false;
}

void Observer::EntryDone(const std::string& name,
                         const std::optional<Error>& err,
                         const std::optional<std::string>& serial) {
  notify::Watchdog();
  const bool ok = !err;
  EntryState& e = entries_[name];
  // Entries sharing a name count as one: in step only if all of them are.
  e.ok = e.seen ? e.ok && ok : ok;
  e.seen = true;
  if (!ok) ++e.failures[static_cast<size_t>(metrics::ReasonOf(*err))];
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
  ++e.deployments;
  e.serial = serial;
  e.not_after.reset();
  if (leaf) e.not_after = leaf->not_after;
}

void Observer::ServiceFailed(const std::string& unit, const Error& err) {
  for (metrics::Service& svc : services_) {
    if (svc.unit == unit) {
      ++svc.failures[static_cast<size_t>(metrics::ReasonOf(err))];
    }
  }
}

void Observer::RolledBack(const std::string& name) {
  ++entries_[name].rollbacks;
}

void Observer::Healed(const std::string& name) { ++entries_[name].healed; }

bool Observer::rememberedFailing(const std::string& name) const {
  return ledger_.Get(name, section::kFailing) != nullptr;
}

std::string Observer::heldSerial(const std::string& name) const {
  const nlohmann::json* held = ledger_.Get(name, section::kFailedSerial);
  if (held == nullptr || !held->is_object()) return "";
  auto it = held->find("serial");
  return it != held->end() && it->is_string() ? it->get<std::string>() : "";
}

void Observer::Waits(std::vector<metrics::Scheduled> scheduled,
                     std::optional<double> backoff_seconds) {
  scheduled_ = std::move(scheduled);
  backoff_ = backoff_seconds;
}

void Observer::CycleDone() {
  ++cycles_;
  last_duration_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began_)
          .count();
  last_end_ = unixNow();
  // A failed action is not repeated, so a later sync of the entry succeeds
  // without mending anything: the entry stays failing until a deployment
  // acts with success.
  for (auto& [name, e] : entries_) {
    if (!e.seen) continue;
    if (e.ok && rememberedFailing(name)) e.ok = false;
    if (e.ok) e.last_success = last_end_;
  }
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
  const size_t in_step = entries_.size() - failing;
  notify::Status(std::to_string(in_step) +
                 (in_step == 1 ? " entry in step, " : " entries in step, ") +
                 std::to_string(failing) + " failing; last cycle " + clock);
}

// A certificate close to its end while the agent keeps running means the
// central service stopped rotating it: the one sign that comes early enough
// to act. Once a day per entry is enough to be seen without flooding; the
// day is counted in the ledger, so a restart or a one-shot run from a timer
// does not tell it again. An expired certificate is an error: the services
// using it are failing their clients now.
void Observer::warnOfExpiry() {
  constexpr int64_t kRepeat = 24 * 3600;
  const auto now = static_cast<int64_t>(unixNow());
  for (const std::string& name : names_) {
    const EntryState& e = entries_.at(name);
    if (!e.not_after || *e.not_after - now >= expiry_warning_) continue;
    const bool expired = *e.not_after <= now;
    const nlohmann::json* last = ledger_.Get(name, section::kExpiry);
    const int64_t at = section::IntField(last, "at");
    if (last != nullptr && section::BoolField(last, "expired") == expired &&
        now - at < kRepeat && at <= now) {
      continue;
    }
    ledger_.Put(name, std::string(section::kExpiry),
                {{"at", now}, {"serial", e.serial}, {"expired", expired}});
    const std::string not_after = certcheck::FormatTime(*e.not_after);
    const std::string what =
        expired ? "certificate expired" : "certificate expires soon";
    const std::vector<logging::Attr> attrs{
        {"name", name}, {"serial", e.serial}, {"not_after", not_after}};
    if (expired) {
      log_.Error(what, attrs);
    } else {
      log_.Warn(what, attrs);
    }
    sentryx::Capture(
        expired ? "error" : "warning",
        {{"message",
          {{"formatted", what + ": " + name + " (serial " + e.serial +
                             ", not after " + not_after + ")"}}},
         {"tags", {{"name", name}, {"serial", e.serial}}},
         {"extra",
          {{"name", name}, {"serial", e.serial}, {"not_after", not_after}}}});
  }
}

void Observer::writeMetrics() {
  metrics::Snapshot s{.cycles = cycles_,
                      .last_duration = last_duration_,
                      .last_end = last_end_,
                      .entries = {},
                      .services = services_,
                      .served = {},
                      .scheduled = scheduled_,
                      .backoff = backoff_};
  for (const std::string& name : names_) {
    const EntryState& e = entries_.at(name);
    s.entries.push_back({.name = name,
                         .last_ok = e.ok,
                         .last_success = e.last_success,
                         .failures = e.failures,
                         .deployments = e.deployments,
                         .serial = e.serial,
                         .not_after = e.not_after,
                         .rollbacks = e.rollbacks,
                         .healed = e.healed,
                         .failed_serial = heldSerial(name)});
  }
  for (const std::string& name : names_) {
    const nlohmann::json* served = ledger_.Get(name, section::kServed);
    if (served == nullptr || !served->is_object()) continue;
    for (const auto& [unit, serial] : served->items()) {
      if (!serial.is_string()) continue;
      s.served.push_back(
          {.service = unit, .name = name, .serial = serial.get<std::string>()});
    }
  }
  std::vector<std::string> created;
  auto written = metrics::Write(metrics_file_, s, &created);
  TellWriteNotes(
      log_, {.created_dirs = created, .access_updated = {}, .replaced = 0});
  if (!written) {
    log_.Warn("metrics file not written",
              {{"metrics_file", metrics_file_}, {"err", written.error()}});
  }
}

}  // namespace corvane::agent
