#include "internal/agent/agent.hpp"

#include <algorithm>
#include <utility>

#include "internal/agent/layout.hpp"
#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::agent {

Agent::Agent(const config::Config& cfg, logging::Logger log, api::Client client,
             std::string state_path, state::State st)
    : cfg_(cfg),
      log_(std::move(log)),
      client_(std::move(client)),
      statePath_(std::move(state_path)),
      st_(std::move(st)),
      disk_(st_) {}

std::unique_ptr<Agent> Agent::New(const config::Config& cfg,
                                  logging::Logger log, std::string state_path) {
  auto client = api::Client::New(cfg.Server.BaseURL, cfg.Server.Timeout);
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
  return std::unique_ptr<Agent>(
      new Agent(cfg, std::move(log), std::move(*client), std::move(state_path),
                std::move(*st)));
}

void Agent::capture(const Error& err, std::vector<logging::Attr> pairs) const {
  std::vector<logging::Attr> attrs;
  attrs.reserve(pairs.size() + 1);
  attrs.emplace_back("err", err);
  for (auto& p : pairs) attrs.push_back(std::move(p));
  log_.Error("error", std::move(attrs));
  sentryx::CaptureError(err);
}

Status Agent::Run(const Context& ctx) {
  log_.Info("starting corvane", {{"poll_interval", cfg_.PollInterval.String()},
                                 {"state_file", statePath_}});
  (void)PollOnce(ctx);
  Ticker ticker(Ticker::Clock::now(),
                std::chrono::nanoseconds(cfg_.PollInterval.ns));
  for (;;) {
    // WaitUntil looks at the cancellation before the clock, so when both a
    // tick and the cancellation are ready, the cancellation wins: a stop
    // request never costs one more (failing) cycle.
    if (ctx.WaitUntil(ticker.Due())) return Fail(Error::Canceled());
    if (ticker.Take(Ticker::Clock::now())) (void)PollOnce(ctx);
  }
}

Status Agent::PollOnce(const Context& ctx) {
  std::vector<Error> errs;
  bool changed = false;
  withdrawn_ = false;
  for (size_t i = 0; i < cfg_.SSL.size(); ++i) {
    const config::SSLConfig& entry = cfg_.SSL[i];
    cycle_pos_ = i;
    SyncResult r = syncOne(ctx, entry);
    if (r.err) {
      errs.push_back(Error::Wrap("ssl " + Quote(entry.Name), *r.err));
      capture(*r.err, {{"name", entry.Name}});
    } else if (r.changed) {
      changed = true;
    }
  }
  if (changed) {
    if (auto saved = st_.Save(statePath_); !saved) {
      capture(saved.error(), {{"state_file", statePath_}});
      errs.push_back(Error::Wrap("save state", saved.error()));
    } else {
      disk_ = st_;
      log_.Info("state saved", {{"state_file", statePath_}});
    }
  }
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

SyncResult Agent::syncOne(const Context& ctx, const config::SSLConfig& entry) {
  auto summaries = client_.GetActiveSummary(ctx, entry.Name);
  if (!summaries) return {false, summaries.error()};
  const api::CertSummary* active = nullptr;
  for (const api::CertSummary& s : *summaries) {
    if (s.Active) {
      active = &s;
      break;
    }
  }
  if (active == nullptr || active->Serial.empty()) {
    return {false, Error("no active certificate found from /api/v1/cert/" +
                         entry.Name)};
  }
  const std::string serial = active->Serial;
  if (auto recorded = st_.Get(entry.Name); recorded && *recorded == serial) {
    log_.Debug("no change (serial matches state)",
               {{"name", entry.Name}, {"serial", serial}});
    return {false, std::nullopt};
  }

  auto detail = client_.GetBySerial(ctx, entry.Name, serial);
  if (!detail) return {false, detail.error()};
  const WipeOnExit wipe_key(detail->Key);
  if (!detail->Active) {
    return {false, Error("empty response from /api/v1/cert/" + entry.Name +
                         "/" + serial)};
  }
  withdrawBeforeWrite(entry.Name);
  auto files_changed = writeFiles(accounts_, entry, *detail);
  if (!files_changed) return {false, files_changed.error()};

  st_.Set(entry.Name, serial);
  if (!*files_changed) {
    log_.Info("serial updated but files already match",
              {{"name", entry.Name}, {"serial", serial}});
    return {true, std::nullopt};
  }
  log_.Info("updated certificate files",
            {{"name", entry.Name}, {"serial", serial}});
  if (auto services = runServices(ctx, entry); !services)
    return {true, services.error()};
  return {true, std::nullopt};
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
// detail once more and find their files matching. The save is silent: a
// state file that cannot be written shows in the cycle's own save, and the
// certificate is deployed regardless.
void Agent::withdrawBeforeWrite(const std::string& name) {
  st_.SerialByName.erase(name);
  if (withdrawn_) return;
  withdrawn_ = true;
  state::State pending = st_;
  for (size_t i = cycle_pos_; i < cfg_.SSL.size(); ++i) {
    pending.SerialByName.erase(cfg_.SSL[i].Name);
  }
  pending.SerialByName.erase(name);
  if (pending.SerialByName == disk_.SerialByName) return;
  if (pending.Save(statePath_)) disk_ = std::move(pending);
}

Ticker::Ticker(Clock::time_point start, std::chrono::nanoseconds period)
    : period_(std::max(period, std::chrono::nanoseconds(1))) {
  next_ = start + period_;
}

Ticker::Clock::time_point Ticker::Due() const {
  return held_ ? Clock::time_point() : next_;
}

void Ticker::advance(Clock::time_point now) {
  if (now < next_) return;
  held_ = true;
  // Every tick due up to `now` beyond the held one is dropped.
  const auto missed = (now - next_) / period_;
  next_ += (missed + 1) * period_;
}

bool Ticker::Take(Clock::time_point now) {
  advance(now);
  return std::exchange(held_, false);
}

}  // namespace corvane::agent
