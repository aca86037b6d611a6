#include "internal/agent/agent.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "internal/agent/layout.hpp"
#include "internal/agent/notify.hpp"
#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/verify.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::agent {

Agent::Agent(const config::Config& cfg, logging::Logger log, api::Client client,
             std::string state_path, state::State st)
    : cfg_(cfg),
      log_(std::move(log)),
      client_(std::move(client)),
      statePath_(std::move(state_path)),
      st_(std::move(st)),
      disk_(st_),
      obs_(cfg_, log_, st_) {}

std::unique_ptr<Agent> Agent::New(const config::Config& cfg,
                                  logging::Logger log, std::string state_path) {
  auto client = api::Client::New(cfg.Server.BaseURL, cfg.Server.Timeout,
                                 {cfg.Server.CAFile, cfg.Server.ClientCert,
                                  cfg.Server.ClientKey, cfg.Server.TokenFile});
  if (!client) {
    log.Error("invalid server config", {{"err", client.error()}});
    return nullptr;
  }
  auto st = state::State::Load(state_path);
  if (!st) {
    log.Error("failed to load state",
              {{"path", state_path}, {"err", st.error()}});
    return nullptr;
  }
  std::unique_ptr<Agent> agent(
      new Agent(cfg, std::move(log), std::move(*client), std::move(state_path),
                std::move(*st)));
  agent->forgetMissingFiles();
  return agent;
}

void Agent::capture(const Error& err, std::vector<logging::Attr> pairs) const {
  std::vector<logging::Attr> attrs;
  attrs.reserve(pairs.size() + 1);
  attrs.emplace_back("err", err);
  for (auto& p : pairs) attrs.push_back(std::move(p));
  log_.Error("error", std::move(attrs));
  sentryx::CaptureError(err);
}

namespace {

// Up to a tenth of the splay either way, drawn afresh for every tick.
Ticker::Jitter splayJitter(config::Duration splay) {
  const int64_t reach = splay.ns / 10;
  if (reach <= 0) return nullptr;
  return [reach] {
    const auto draw =
        static_cast<int64_t>(RandomBelow(2 * uint64_t(reach) + 1));
    return std::chrono::nanoseconds(draw - reach);
  };
}

}  // namespace

Status Agent::Run(const Context& ctx, CycleTrigger* on_demand) {
  log_.Info("starting corvane", {{"poll_interval", cfg_.PollInterval.String()},
                                 {"state_file", statePath_}});
  // WaitForCycle looks at the cancellation before the clock, so when both a
  // tick and the cancellation are ready, the cancellation wins: a stop
  // request never costs one more (failing) cycle.
  if (waitForCycle(ctx, firstCycleAt(), on_demand) == Wake::kCanceled) {
    return Fail(Error::Canceled());
  }
  // A cycle's failures are logged and reported inside it; the loop goes on
  // and the next cycle retries whatever is still outdated.
  (void)PollOnce(ctx);
  Ticker ticker(Ticker::Clock::now(),
                std::chrono::nanoseconds(cfg_.PollInterval.ns),
                splayJitter(cfg_.Splay));
  for (;;) {
    const Wake wake = waitForCycle(ctx, ticker.Due(), on_demand);
    if (wake == Wake::kCanceled) return Fail(Error::Canceled());
    // A cycle on demand leaves the ticker alone, so the rhythm is kept.
    if (wake == Wake::kDemand || ticker.Take(Ticker::Clock::now())) {
      (void)PollOnce(ctx);  // reported inside, as above
    }
  }
}

// A wait can be far longer than the watchdog's period: it is cut into
// slices of half that period, each followed by a keep-alive.
Wake Agent::waitForCycle(const Context& ctx,
                         std::chrono::steady_clock::time_point due,
                         CycleTrigger* on_demand) const {
  const auto slice = notify::WatchdogInterval();
  for (;;) {
    auto until = due;
    if (slice.count() > 0) {
      until = std::min(due, std::chrono::steady_clock::now() + slice);
    }
    const Wake wake = WaitForCycle(ctx, until, on_demand);
    notify::Watchdog();
    if (wake != Wake::kDue || until == due) return wake;
  }
}

// Hosts that start together (a fleet-wide restart, a power event) would
// otherwise poll together for ever: the first cycle is spread over
// [0, splay). A host with an entry never deployed has no certificate for
// it yet and starts at once.
std::chrono::steady_clock::time_point Agent::firstCycleAt() const {
  const auto now = std::chrono::steady_clock::now();
  if (cfg_.Splay.ns <= 0) return now;
  for (const config::SSLConfig& entry : cfg_.SSL) {
    if (!st_.Get(entry.Name)) return now;
  }
  const config::Duration delay{
      static_cast<int64_t>(RandomBelow(static_cast<uint64_t>(cfg_.Splay.ns)))};
  log_.Info("first cycle delayed", {{"delay", delay.String()}});
  return now + std::chrono::nanoseconds(delay.ns);
}

Status Agent::PollOnce(const Context& ctx) {
  std::vector<Error> errs;
  bool changed = false;
  obs_.CycleStarted();
  // Everything that lives for this cycle only. Its directory syncs are taken
  // by each save of the state before it records a serial; what no save took
  // is synced when the cycle ends.
  Cycle cycle;
  for (size_t i = 0; i < cfg_.SSL.size(); ++i) {
    const config::SSLConfig& entry = cfg_.SSL[i];
    cycle.pos = i;
    SyncResult r = syncOne(ctx, cycle, entry);
    if (r.err) {
      errs.push_back(Error::Wrap("ssl " + Quote(entry.Name), *r.err));
      capture(*r.err, {{"name", entry.Name}});
    } else if (r.changed) {
      changed = true;
    }
    obs_.EntryDone(entry.Name, !r.err, st_.Get(entry.Name));
  }
  // The material of the cycle is not kept, and its keys not left behind.
  for (auto& [name, work] : cycle.names) Wipe(work.detail.Key);
  cycle.names.clear();
  runQueuedActions(ctx, cycle.queued, errs);
  if (changed) {
    if (auto saved = st_.Save(statePath_, cycle.syncs); !saved) {
      capture(saved.error(), {{"state_file", statePath_}});
      errs.push_back(Error::Wrap("save state", saved.error()));
    } else {
      disk_ = st_;
      log_.Info("state saved", {{"state_file", statePath_}});
    }
  }
  obs_.CycleDone();
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

// The summary, the detail and the checks of the material, once per name and
// cycle: entries sharing a name deploy the same certificate.
Agent::NameWork Agent::fetchName(const Context& ctx, const std::string& name) {
  NameWork w;
  auto summaries = client_.GetActiveSummary(ctx, name);
  if (!summaries) {
    w.err = summaries.error();
    return w;
  }
  const api::CertSummary* active = nullptr;
  for (const api::CertSummary& s : *summaries) {
    if (s.Active) {
      active = &s;
      break;
    }
  }
  if (active == nullptr || active->Serial.empty()) {
    w.err = Error("no active certificate found from /api/v1/cert/" + name,
                  kind::kServiceAnswer);
    return w;
  }
  w.serial = active->Serial;
  if (auto recorded = st_.Get(name); recorded && *recorded == w.serial) {
    log_.Debug("no change (serial matches state)",
               {{"name", name}, {"serial", w.serial}});
    w.unchanged = true;
    return w;
  }
  auto detail = client_.GetBySerial(ctx, name, w.serial);
  if (!detail) {
    w.err = detail.error();
    return w;
  }
  if (!detail->Active) {
    w.err = Error("empty response from /api/v1/cert/" + name + "/" + w.serial,
                  kind::kServiceAnswer);
    return w;
  }
  w.detail = std::move(*detail);
  w.verified = certcheck::VerifyMaterial(
      {normalizePEM(w.detail.Cert), normalizePEM(w.detail.Chain),
       normalizePEM(w.detail.Key)},
      static_cast<std::int64_t>(std::time(nullptr)));
  if (w.verified) {
    w.leaf = *w.verified;
  } else if (auto leaf = certcheck::ParseLeaf(w.detail.Cert)) {
    w.leaf = *leaf;
  }
  return w;
}

SyncResult Agent::syncOne(const Context& ctx, Cycle& cycle,
                          const config::SSLConfig& entry) {
  auto it = cycle.names.find(entry.Name);
  if (it == cycle.names.end()) {
    it = cycle.names.emplace(entry.Name, fetchName(ctx, entry.Name)).first;
    it->second.left = static_cast<size_t>(std::count_if(
        cfg_.SSL.begin(), cfg_.SSL.end(),
        [&](const config::SSLConfig& e) { return e.Name == entry.Name; }));
  }
  NameWork& w = it->second;
  if (w.left > 0) --w.left;
  if (w.unchanged) return {false, std::nullopt};
  std::optional<Error> failure = w.err;
  if (!failure && entry.Verify && !w.verified) {
    failure = Error::Wrap("verify certificate", w.verified.error());
  }
  if (failure) {
    w.all_written = false;
    if (std::exchange(w.reported, true)) return {false, std::nullopt};
    return {false, *failure};
  }

  if (auto withdrawn = withdrawBeforeWrite(cycle, entry.Name); !withdrawn) {
    w.all_written = false;
    return {false, withdrawn.error()};
  }
  auto files_changed = writeFiles(accounts_, entry, w.detail, cycle.syncs);
  if (!files_changed) {
    w.all_written = false;
    return {false, files_changed.error()};
  }
  // The serial vouches for the files of every entry of the name, so it is
  // recorded with the last of them, and only when all have theirs.
  const bool recorded = w.left == 0 && w.all_written;
  if (recorded) {
    st_.Set(entry.Name, w.serial);
    obs_.Deployed(entry.Name, w.serial, w.leaf);
  }
  if (!*files_changed) {
    log_.Info("serial updated but files already match",
              {{"name", entry.Name}, {"serial", w.serial}});
    return {recorded, std::nullopt};
  }
  log_.Info("updated certificate files",
            {{"name", entry.Name}, {"serial", w.serial}});
  auto services = cfg_.ServiceActions == "per_cycle"
                      ? queueServices(entry, w, cycle.queued)
                      : runServices(ctx, entry, w);
  if (!services) return {recorded, services.error()};
  return {recorded, std::nullopt};
}

// A recorded serial says the entry's files hold that certificate. When a
// file is gone (deleted, or an entry added for a certificate another entry
// already deploys), the record is dropped at start, so that the first cycle
// deploys it. Checked once: later cycles with an unchanged serial touch no
// file.
void Agent::forgetMissingFiles() {
  for (const config::SSLConfig& e : cfg_.SSL) {
    if (!st_.Get(e.Name)) continue;
    const std::vector<std::string> paths =
        e.Path.Full.empty() ? std::vector<std::string>{e.Path.Cert, e.Path.Key}
                            : std::vector<std::string>{e.Path.Full};
    for (const std::string& path : paths) {
      struct stat sb {};
      if (::stat(path.c_str(), &sb) != 0 &&
          (errno == ENOENT || errno == ENOTDIR)) {
        st_.SerialByName.erase(e.Name);
        break;
      }
    }
  }
}

// A recorded serial vouches for the entry's files, so it must not outlive
// them: otherwise a process killed after the files were written but before
// the cycle's save (or a split write that failed after its certificate
// file) leaves the old serial recorded beside files of another one, and
// once the service returns to that old serial, a rollback, it is taken for
// "no change" and the wrong certificate stays deployed.
//
// The record leaves memory at once. On disk, one save per cycle, before the
// first file changes, withdraws the records of this entry and of every entry
// the cycle has not reached yet, so later entries need no save of their own.
// Should the process die mid-cycle, those entries merely download their
// detail once more and find their files matching. When the save fails and
// the file still records this entry, its files must not change (the old
// serial would still vouch for them), so the entry fails with the save's
// error; the next entry that reaches this point tries the save again.
Status Agent::withdrawBeforeWrite(Cycle& cycle, const std::string& name) {
  st_.SerialByName.erase(name);
  if (cycle.withdrawn) return {};
  state::State pending = st_;
  for (size_t i = cycle.pos; i < cfg_.SSL.size(); ++i) {
    pending.SerialByName.erase(cfg_.SSL[i].Name);
  }
  pending.SerialByName.erase(name);
  if (pending.SerialByName != disk_.SerialByName) {
    if (auto saved = pending.Save(statePath_, cycle.syncs); !saved) {
      // Only a record of this entry on disk makes its write unsafe.
      if (disk_.SerialByName.contains(name)) return Fail(saved.error());
      return {};
    }
    disk_ = std::move(pending);
  }
  cycle.withdrawn = true;
  return {};
}

Ticker::Ticker(Clock::time_point start, std::chrono::nanoseconds period,
               Jitter jitter)
    : period_(std::max(period, std::chrono::nanoseconds(1))),
      jitter_(std::move(jitter)) {
  next_ = after(start);
}

Ticker::Clock::time_point Ticker::after(Clock::time_point from) const {
  const auto moved = jitter_ ? jitter_() : std::chrono::nanoseconds(0);
  // A wait is never below zero, whatever the jitter.
  return from + std::max(period_ + moved, std::chrono::nanoseconds(0));
}

Ticker::Clock::time_point Ticker::Due() const {
  return held_ ? Clock::time_point() : next_;
}

void Ticker::advance(Clock::time_point now) {
  if (now < next_) return;
  held_ = true;
  // Every tick due up to `now` beyond the held one is dropped.
  const auto missed = (now - next_) / period_;
  next_ = after(next_ + missed * period_);
}

bool Ticker::Take(Clock::time_point now) {
  advance(now);
  return std::exchange(held_, false);
}

}  // namespace corvane::agent
