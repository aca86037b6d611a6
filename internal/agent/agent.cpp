#include "internal/agent/agent.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/agent/cycle.hpp"
#include "internal/agent/layout.hpp"
#include "internal/agent/notify.hpp"
#include "internal/agent/preflight.hpp"
#include "internal/agent/sections.hpp"
#include "internal/agent/ticker.hpp"
#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/fsatomic/generation.hpp"

namespace corvane::agent {

Agent::Agent(const config::Config& cfg, logging::Logger log, api::Client client,
             std::string state_path, state::State st, state::Ledger ledger)
    : cfg_(cfg),
      log_(std::move(log)),
      client_(std::move(client)),
      statePath_(std::move(state_path)),
      st_(std::move(st)),
      disk_(st_),
      ledgerPath_(state::Ledger::PathFor(statePath_)),
      ledger_(std::move(ledger)),
      report_(log_, ledger_),
      obs_(cfg_, log_, st_, ledger_),
      rollout_(log_),
      recordPath_(state::CycleRecord::PathFor(statePath_)) {
  takeUpWaits();
  // A record that cannot be read is only what -status shows until the
  // first cycle replaces it.
  if (auto record = state::CycleRecord::Load(recordPath_)) {
    record_ = std::move(*record);
  }
}

namespace {

// The ledger is the agent's own memory, not the operator's: a file it
// cannot read (cut short by a full disk, say) must never keep it from
// starting. It is kept aside for a person to look at, and the features
// that used it start afresh.
state::Ledger loadLedger(const logging::Logger& log, const std::string& path) {
  auto ledger = state::Ledger::Load(path);
  if (ledger) return std::move(*ledger);
  auto moved = state::MoveAside(path, static_cast<int64_t>(std::time(nullptr)));
  log.Warn("ledger moved aside", {{"path", path},
                                  {"moved_to", moved ? *moved : std::string()},
                                  {"err", ledger.error()}});
  return state::Ledger();
}

// The state file is the agent's own too: one that it could read but that
// holds no state (cut short, or grown past what the reader takes) would
// otherwise stop every later start until a person deletes it. It is kept
// aside and the agent starts empty: the first cycle downloads every
// certificate once and finds the files matching. A file that cannot be
// read at all (a FIFO, a device, a link, a permission) is not the agent's
// doing and still stops the start, as does a failure to move one aside.
std::optional<state::State> loadState(const logging::Logger& log,
                                      const std::string& path) {
  state::LoadFailure why{};
  auto st = state::State::Load(path, &why);
  if (st) return std::move(*st);
  log.Error("failed to load state", {{"path", path}, {"err", st.error()}});
  if (why != state::LoadFailure::kBadContent) return std::nullopt;
  auto moved = state::MoveAside(path, static_cast<int64_t>(std::time(nullptr)));
  if (!moved) return std::nullopt;
  log.Warn("state file moved aside", {{"path", path}, {"moved_to", *moved}});
  return state::State::New();
}

Result<api::Client> clientFor(const config::ServerConfig& server) {
  return api::Client::New(
      server.BaseURL, server.Timeout,
      {server.CAFile, server.ClientCert, server.ClientKey, server.TokenFile});
}

bool sameServer(const config::ServerConfig& a, const config::ServerConfig& b) {
  return std::tie(a.BaseURL, a.Timeout, a.CAFile, a.ClientCert, a.ClientKey,
                  a.TokenFile) == std::tie(b.BaseURL, b.Timeout, b.CAFile,
                                           b.ClientCert, b.ClientKey,
                                           b.TokenFile);
}

// The sentry section is read once, before the logger exists, to set up the
// error reporter, and its environment places the state file: neither can
// change under a running agent.
std::vector<std::string> needRestart(const config::SentryConfig& was,
                                     const config::SentryConfig& now) {
  std::vector<std::string> keys;
  const auto differs = [&](const char* key, bool changed) {
    if (changed) keys.push_back(std::string("sentry.") + key);
  };
  differs("dsn", was.DSN != now.DSN);
  differs("debug", was.Debug != now.Debug);
  differs("stacktrace", was.StackTrace != now.StackTrace);
  differs("sample", was.Sample != now.Sample);
  differs("tracing", was.Tracing != now.Tracing);
  differs("default_pii", was.DefaultPII != now.DefaultPII);
  differs("release", was.Release != now.Release);
  differs("environment", was.Environment != now.Environment);
  differs("logs", was.Logs != now.Logs);
  differs("sync_transport", was.SyncTransport != now.SyncTransport);
  return keys;
}

// The deployments that wait, as the metrics file shows them.
std::vector<metrics::Scheduled> scheduled(const RolloutGate& gate) {
  std::vector<metrics::Scheduled> out;
  for (const auto& [name, w] : gate.waiting()) {
    out.push_back(
        {name, w.serial,
         std::chrono::duration<double>(w.at.time_since_epoch()).count()});
  }
  return out;
}

}  // namespace

std::unique_ptr<Agent> Agent::New(const config::Config& cfg,
                                  logging::Logger log, std::string state_path) {
  auto client = clientFor(cfg.Server);
  if (!client) {
    log.Error("invalid server config", {{"err", client.error()}});
    return nullptr;
  }
  auto st = loadState(log, state_path);
  if (!st) return nullptr;
  state::Ledger ledger = loadLedger(log, state::Ledger::PathFor(state_path));
  std::unique_ptr<Agent> agent(
      new Agent(cfg, std::move(log), std::move(*client), std::move(state_path),
                std::move(*st), std::move(ledger)));
  agent->forgetMissingFiles();
  agent->dropStrayLinks();
  agent->checkConfiguration();
  return agent;
}

void Agent::takeUpWaits() {
  rollout_.Reconfigure(cfg_);
  manners_.Configure(std::chrono::nanoseconds(cfg_.Server.BackoffMax.ns),
                     std::chrono::nanoseconds(cfg_.PollInterval.ns));
}

void Agent::checkConfiguration() {
  WarnUnusableCredentials(log_, cfg_.Server);
  WarnUnresolvedAccess(log_, accounts_, cfg_);
  ApplyConfiguredAccess(log_, report_, accounts_, cfg_, st_);
}

Status Agent::Reconfigure(config::Config next) {
  std::optional<api::Client> client;
  if (!sameServer(cfg_.Server, next.Server)) {
    auto made = clientFor(next.Server);
    if (!made) return Fail(made.error());
    client.emplace(std::move(*made));
  }
  for (const std::string& key : needRestart(cfg_.Sentry, next.Sentry)) {
    log_.Warn("configuration change needs a restart", {{"key", key}});
  }
  next.Sentry = cfg_.Sentry;  // what is in effect until the restart
  cfg_ = std::move(next);
  if (client) client_ = std::move(*client);
  forgetMissingFiles();
  obs_.Reconfigure(cfg_, st_);
  takeUpWaits();
  checkConfiguration();
  return {};
}

void Agent::reload(const std::string& path) {
  std::vector<std::string> unknown;
  auto next = config::Load(path, &unknown);
  if (next) WarnUnknownKeys(log_, unknown);
  Status taken = next ? Reconfigure(std::move(*next)) : Fail(next.error());
  if (!taken) {
    log_.Error("configuration not reloaded", {{"err", taken.error()}});
    return;
  }
  log_.Info("configuration reloaded", {{"path", path}});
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

Status Agent::Run(const Context& ctx, CycleTrigger* on_demand,
                  const std::string& config_path) {
  log_.Info("starting corvane", {{"poll_interval", cfg_.PollInterval.String()},
                                 {"state_file", statePath_}});
  // A request for a cycle is the operator's way to say the configuration
  // was edited (systemctl reload), so it is read before that cycle. The
  // operator wants that cycle to reach the service, even when it asked
  // for a pause, and with reload_is_urgent to deploy at once.
  const auto onDemand = [&] {
    if (!config_path.empty()) reload(config_path);
    manners_.ForgetPause();
    return cfg_.Rollout.ReloadIsUrgent ? CycleUrgency::kReload
                                       : CycleUrgency::kNone;
  };
  // WaitForCycle looks at the cancellation before the clock, so when both a
  // tick and the cancellation are ready, the cancellation wins: a stop
  // request never costs one more (failing) cycle.
  Wake wake = waitForCycle(ctx, firstCycleAt(), on_demand);
  if (wake == Wake::kCanceled) return Fail(Error::Canceled());
  const CycleUrgency first =
      wake == Wake::kDemand ? onDemand() : CycleUrgency::kNone;
  // A cycle's failures are logged and reported inside it; the loop goes on
  // and the next cycle retries whatever is still outdated.
  (void)PollOnce(ctx, first);
  const auto rhythm = [this] {
    return Ticker(Ticker::Clock::now(),
                  std::chrono::nanoseconds(cfg_.PollInterval.ns),
                  splayJitter(cfg_.Splay));
  };
  Ticker ticker = rhythm();
  for (;;) {
    const Due due = nextCycle(ticker);
    wake = waitForCycle(ctx, due.at, on_demand);
    if (wake == Wake::kCanceled) return Fail(Error::Canceled());
    if (wake == Wake::kDemand) {
      const auto before = std::make_pair(cfg_.PollInterval, cfg_.Splay);
      const CycleUrgency urgency = onDemand();
      // A cycle on demand leaves the ticker alone, so the rhythm is kept,
      // unless the reload gave it another period.
      if (before != std::make_pair(cfg_.PollInterval, cfg_.Splay)) {
        ticker = rhythm();
      }
      (void)PollOnce(ctx, urgency);  // reported inside, as above
    } else if (ticker.Take(Ticker::Clock::now()) ||
               due.why != Due::Why::kTick) {
      (void)PollOnce(ctx);  // reported inside, as above
      // After a stretched wait the rhythm starts afresh, so that the next
      // wait is a whole poll_interval again.
      if (due.why == Due::Why::kBackoff) ticker = rhythm();
    }
  }
}

// The ticker's next tick, unless the service is being spared (then not
// before the back-off allows, and no roll-out turn brings it forward), or a
// deployment's roll-out turn comes first.
Agent::Due Agent::nextCycle(const Ticker& ticker) const {
  const auto now = std::chrono::steady_clock::now();
  Due due{ticker.Due(), Due::Why::kTick};
  if (auto not_before = manners_.NotBefore(); not_before && *not_before > now) {
    if (*not_before > due.at) due = {*not_before, Due::Why::kBackoff};
    return due;
  }
  // Turns are wall-clock times. One already past is not chased: its cycle
  // ran, and failed before it could deploy (the next tick tries again). The
  // few milliseconds added keep a wake-up from coming just before the turn
  // when the two clocks drift apart.
  const auto wall = RolloutClock::now();
  if (auto turn = rollout_.NextTurn(); turn && *turn > wall) {
    const auto at =
        now + std::chrono::milliseconds(10) +
        std::chrono::duration_cast<std::chrono::nanoseconds>(*turn - wall);
    if (at < due.at) due = {at, Due::Why::kTurn};
  }
  return due;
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

Status Agent::PollOnce(const Context& ctx, CycleUrgency urgency) {
  std::vector<Error> errs;
  bool changed = false;
  obs_.CycleStarted();
  record_.CycleStarted(static_cast<int64_t>(std::time(nullptr)));
  // Everything that lives for this cycle only. Its directory syncs are taken
  // by each save of the state before it records a serial; what no save took
  // is synced when the cycle ends.
  Cycle cycle({.cfg = cfg_,
               .log = log_,
               .client = client_,
               .accounts = accounts_,
               .obs = obs_,
               .report = report_,
               .state_path = statePath_,
               .st = st_,
               .disk = disk_,
               .ledger = ledger_,
               .rollout = &rollout_,
               .urgency = urgency,
               .manners = &manners_});
  cycle.finishUnfinished(ctx, errs);
  std::set<std::string> failed;
  const auto done = [&](size_t i, const SyncResult& r) {
    const config::SSLConfig& entry = cfg_.SSL[i];
    if (r.err) {
      failed.insert(entry.Name);
      errs.push_back(Error::Wrap("ssl " + Quote(entry.Name), *r.err));
      if (!r.quiet) report_.Capture(*r.err, {{"name", entry.Name}}, r.tags);
    } else if (r.changed) {
      changed = true;
    }
    obs_.EntryDone(entry.Name, r.err, st_.Get(entry.Name));
    if (r.err) {
      record_.Failed(entry.Name, r.err->message());
    } else {
      record_.Succeeded(entry.Name);
    }
  };
  for (size_t i = 0; i < cfg_.SSL.size(); ++i) {
    SyncResult r = cycle.syncOne(ctx, i);
    // A transaction left open is told of once the cycle settles it.
    if (!r.deferred) done(i, r);
  }
  cycle.forgetMaterial();
  for (const auto& [i, r] : cycle.settleTransactions(ctx)) done(i, r);
  cycle.runQueuedActions(ctx, errs);
  cycle.runOwedActions(ctx, failed, errs);
  cycle.rememberActions();
  // Besides new serials, records withdrawn for writes that then replaced
  // no file go back to the file: it names what is on disk.
  bool state_saved = true;
  if (auto next = cycle.stateToSave(changed)) {
    if (auto saved = cycle.saveState(*next); !saved) {
      state_saved = false;
      report_.Capture(saved.error(), {{"state_file", statePath_}});
      errs.push_back(Error::Wrap("save state", saved.error()));
    } else {
      log_.Info("state saved", {{"state_file", statePath_}});
    }
  }
  if (state_saved) cycle.closeFinished();
  manners_.CycleDone(Manners::Clock::now());
  obs_.Waits(scheduled(rollout_), manners_.On()
                                      ? std::optional(manners_.BackoffSeconds())
                                      : std::nullopt);
  // Before the ledger's save: the observer keeps its expiry records there.
  obs_.CycleDone();
  // After the state: a ledger record may speak of files the state vouches
  // for, never the other way round.
  if (auto saved = cycle.saveLedger(ledgerPath_); !saved) {
    report_.Capture(saved.error(), {{"ledger_file", ledgerPath_}});
    errs.push_back(Error::Wrap("save ledger", saved.error()));
  } else {
    cycle.dropPreviousGenerations();
  }
  saveRecord();
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

// Last, and never a failure of the cycle: the record only tells the
// operator what the log already told. Names no cycle reported for 30 days
// are no longer configured.
void Agent::saveRecord() {
  constexpr int64_t kForgetAfter = 30 * 86400;
  record_.ForgetUnreportedSince(static_cast<int64_t>(std::time(nullptr)) -
                                kForgetAfter);
  if (auto saved = record_.Save(recordPath_); !saved) {
    log_.Warn("status record not saved",
              {{"path", recordPath_}, {"err", saved.error()}});
  }
}

// A recorded serial says the entry's files hold that certificate. When a
// file is gone (deleted, or an entry added for a certificate another entry
// already deploys), the record is dropped at start, so that the first cycle
// deploys it even when a splay would delay a cycle with nothing new. Every
// cycle checks again (Cycle::syncOne).
void Agent::forgetMissingFiles() {
  for (const config::SSLConfig& e : cfg_.SSL) {
    if (!st_.Get(e.Name)) continue;
    if (auto gone = missingFile(e)) {
      log_.Warn("certificate file missing",
                {{"name", e.Name}, {"path", *gone}});
      st_.SerialByName.erase(e.Name);
    }
  }
}

// A run killed after it kept an entry's previous generation but before it
// recorded the transaction leaves reserved links that no transaction owns,
// each keeping an old file (a key among them) alive under another name
// until that file is deployed again, which may be never. They go at start,
// when no other run can be deploying (the state directory is locked by
// now); the links of a transaction the ledger records are
// Cycle::finishUnfinished's. A link that cannot be removed is replaced by
// the next deployment of its file.
void Agent::dropStrayLinks() {
  for (const config::SSLConfig& e : cfg_.SSL) {
    if (ledger_.Get(e.Name, section::kDeployment) != nullptr) continue;
    for (const std::string& path : entryFiles(e)) {
      if (fsatomic::HasPrevious(path)) (void)fsatomic::DropPrevious(path);
    }
  }
}

}  // namespace corvane::agent
