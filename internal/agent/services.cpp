#include "internal/agent/services.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/systemd/systemd.hpp"

namespace corvane::agent {
namespace {

using config::ServiceAction;

// A try_ action is weaker than any action that would start a stopped
// unit: whoever asks for that one wants the unit running.
int strength(ServiceAction action) {
  switch (action) {
    case ServiceAction::kRestart:
      return 5;
    case ServiceAction::kReloadOrRestart:
      return 4;
    case ServiceAction::kReload:
      return 3;
    case ServiceAction::kTryRestart:
      return 2;
    case ServiceAction::kTryReloadOrRestart:
      return 1;
    case ServiceAction::kNone:
    case ServiceAction::kUnknown:
      break;
  }
  return 0;
}

// A reload finishes asynchronously: the served certificate is looked at
// for this long before the action counts as failed.
constexpr std::chrono::seconds kServedCheckLimit{10};

Status runSystemctl(const Context& ctx, const UnitAction& act) {
  switch (act.action) {
    case ServiceAction::kReload:
      return systemd::Reload(ctx, act.unit, act.limit);
    case ServiceAction::kRestart:
      return systemd::Restart(ctx, act.unit, act.limit);
    case ServiceAction::kReloadOrRestart:
      return systemd::ReloadOrRestart(ctx, act.unit, act.limit);
    case ServiceAction::kTryReloadOrRestart:
      return systemd::TryReloadOrRestart(ctx, act.unit, act.limit);
    case ServiceAction::kTryRestart:
      return systemd::TryRestart(ctx, act.unit, act.limit);
    case ServiceAction::kNone:
      return {};
    case ServiceAction::kUnknown:
      break;
  }
  // ActionOf lets no unknown action through.
  return Fail("unknown service.action for service " + Quote(act.unit));
}

}  // namespace

CheckOutcome CheckServed(const Context& ctx, const logging::Logger& log,
                         const std::string& unit, const ServedCheck& check) {
  if (!check.want)
    return {.seen = "",
            .status = Fail(Error("service " + Quote(unit) +
                                     ": no deployed certificate to compare",
                                 kind::kServedCheck))};
  auto served = certcheck::AwaitServedLeaf(ctx, check.at, check.want->sha256,
                                           kServedCheckLimit);
  if (!served) {
    return {.seen = "",
            .status = Fail(Error::Wrap("check " + check.address, served.error())
                               .Classified(kind::kServedCheck))};
  }
  if (served->sha256 != check.want->sha256) {
    return {.seen = served->serial_hex,
            .status = Fail(Error(
                "service " + Quote(unit) + " still serves serial " +
                    served->serial_hex + ", want " + check.want->serial_hex,
                kind::kServedCheck))};
  }
  log.Info("service serves the new certificate",
           {{"service", unit}, {"serial", check.serial}});
  return {.seen = check.serial, .status = {}};
}

ServiceAction Strongest(ServiceAction a, ServiceAction b) {
  return strength(b) > strength(a) ? b : a;
}

bool SameUnit(const UnitAction& a, const UnitAction& b) {
  return a.unit == b.unit && a.command == b.command;
}

void MergeAction(std::vector<UnitAction>& queued, UnitAction act) {
  auto it = std::ranges::find_if(
      queued, [&](const UnitAction& q) { return SameUnit(q, act); });
  if (it == queued.end()) {
    queued.push_back(std::move(act));
    return;
  }
  it->action = Strongest(it->action, act.action);
  for (ServedCheck& c : act.checks) it->checks.push_back(std::move(c));
  for (Asker& a : act.askers) {
    if (std::ranges::find(it->askers, a) == it->askers.end()) {
      it->askers.push_back(std::move(a));
    }
  }
}

systemd::TimeLimit CommandLimit(const config::Config& cfg) {
  if (cfg.ServiceTimeout.ns <= 0) return {};
  return {.after = std::chrono::nanoseconds(cfg.ServiceTimeout.ns),
          .text = cfg.ServiceTimeout.String()};
}

Result<UnitAction> ActionOf(const config::Service& svc,
                            const std::string& entry_name,
                            const std::optional<certcheck::Leaf>& leaf,
                            const std::string& serial,
                            const systemd::TimeLimit& limit) {
  if (svc.Effective == ServiceAction::kUnknown) {
    return Fail("unknown service.action " + Quote(svc.Action) +
                " for service " + Quote(svc.Name));
  }
  UnitAction act{.unit = svc.Name,
                 .action = svc.Effective,
                 .command = svc.Command.value_or(std::vector<std::string>{}),
                 .checks = {},
                 .askers = {{entry_name, serial}},
                 .limit = limit};
  if (svc.Check.empty()) return act;
  auto hp = config::ParseHostPort(svc.Check);
  if (!hp) return act;  // refused by the configuration's validation
  act.checks.push_back(
      {.at = {hp->host, hp->port,
              svc.ServerName.empty() ? entry_name : svc.ServerName},
       .want = leaf,
       .serial = serial,
       .entry = entry_name,
       .address = svc.Check});
  return act;
}

std::chrono::nanoseconds SettleLimit(const systemd::TimeLimit& limit) {
  if (limit.after.count() > 0) return limit.after;
  return kSettleLimit;
}

namespace {

// The unit's state once it is neither activating, reloading nor
// deactivating, or as it is when SettleLimit(limit) has passed.
Result<systemd::UnitState> settled(const Context& ctx, const std::string& unit,
                                   const systemd::TimeLimit& limit) {
  const auto until = std::chrono::steady_clock::now() + SettleLimit(limit);
  for (;;) {
    auto state = systemd::Show(ctx, unit, limit);
    if (!state || !state->Settling() ||
        std::chrono::steady_clock::now() >= until) {
      return state;
    }
    if (ctx.WaitFor(std::chrono::milliseconds(200))) {
      return Fail(Error::Canceled());
    }
  }
}

bool isTry(ServiceAction action) {
  return action == ServiceAction::kTryReloadOrRestart ||
         action == ServiceAction::kTryRestart;
}

// The operator's command in place of systemctl. Its environment is the
// smallest that lets it find programs and speak the operator's language:
// it may be anything (a container runtime, a signal to a daemon, a call to
// an API), so nothing of systemd's settings goes with it.
Status runCommand(const Context& ctx, const logging::Logger& log,
                  const UnitAction& act) {
  log.Info("service action",
           {{"service", act.unit},
            {"action", std::string(config::ActionName(act.action))},
            {"command", act.command.front()}});
  const std::vector<std::string> args(act.command.begin() + 1,
                                      act.command.end());
  return systemd::run(ctx, act.command.front(), args, act.limit,
                      systemd::ChildEnv::kMinimal);
}

}  // namespace

Status Act(const Context& ctx, const logging::Logger& log,
           const UnitAction& act) {
  const std::string action(config::ActionName(act.action));
  if (act.action == ServiceAction::kNone) {
    log.Info("service action skipped",
             {{"service", act.unit}, {"action", action}});
    return {};
  }
  if (!act.command.empty()) return runCommand(ctx, log, act);
  if (isTry(act.action) || act.prove) {
    // A unit still starting or reloading is waited for: an action now
    // would be folded into that job, which may have read the old files.
    // What the operator stopped stays stopped.
    auto state = settled(ctx, act.unit, act.limit);
    if (!state) return Fail(state.error());
    if (isTry(act.action) &&
        (state->active == "inactive" || state->active == "failed")) {
      log.Info("service action skipped", {{"service", act.unit},
                                          {"action", action},
                                          {"state", state->Describe()}});
      return {};
    }
  }
  log.Info("service action", {{"service", act.unit}, {"action", action}});
  if (Status done = runSystemctl(ctx, act); !done) {
    if (!act.prove) return done;
    // "control process exited with error code" alone does not say that
    // the unit hit its start limit or is down now: systemd does.
    auto state = systemd::Show(ctx, act.unit, act.limit);
    if (!state) return done;
    return Fail(Error::WithCause(
        done.error().message() + "; " + state->Describe(), done.error()));
  }
  if (act.prove) {
    if (Status active = ProveActive(ctx, act.unit, act.limit); !active) {
      return active;
    }
  }
  return {};
}

Status ProveActive(const Context& ctx, const std::string& unit,
                   const systemd::TimeLimit& limit) {
  auto state = settled(ctx, unit, limit);
  if (!state) return Fail(state.error());
  if (state->active == "active") return {};
  return Fail("service " + Quote(unit) + " is not active (" +
              state->Describe() + ")");
}

Status RunTest(const Context& ctx, const std::string& unit,
               const std::vector<std::string>& argv,
               const systemd::TimeLimit& limit) {
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (Status ok = systemd::run(ctx, argv[0], args, limit); !ok) {
    return Fail(Error::Wrap("test of service " + Quote(unit), ok.error()));
  }
  return {};
}

}  // namespace corvane::agent
