#include "internal/agent/services.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/systemd/systemd.hpp"

namespace corvane::agent {
namespace {

using config::ServiceAction;

int strength(ServiceAction action) {
  switch (action) {
    case ServiceAction::kRestart:
      return 3;
    case ServiceAction::kReloadOrRestart:
      return 2;
    case ServiceAction::kReload:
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
      return systemd::Reload(ctx, act.unit);
    case ServiceAction::kRestart:
      return systemd::Restart(ctx, act.unit);
    case ServiceAction::kReloadOrRestart:
      return systemd::ReloadOrRestart(ctx, act.unit);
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

void MergeAction(std::vector<UnitAction>& queued, UnitAction act) {
  auto it = std::ranges::find(queued, act.unit, &UnitAction::unit);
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

Result<UnitAction> ActionOf(const config::Service& svc,
                            const std::string& entry_name,
                            const std::optional<certcheck::Leaf>& leaf,
                            const std::string& serial) {
  if (svc.Effective == ServiceAction::kUnknown) {
    return Fail("unknown service.action " + Quote(svc.Action) +
                " for service " + Quote(svc.Name));
  }
  UnitAction act{svc.Name, svc.Effective, {}, {{entry_name, serial}}};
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

Status Act(const Context& ctx, const logging::Logger& log,
           const UnitAction& act) {
  const std::string action(config::ActionName(act.action));
  if (act.action == ServiceAction::kNone) {
    log.Info("service action skipped",
             {{"service", act.unit}, {"action", action}});
    return {};
  }
  log.Info("service action", {{"service", act.unit}, {"action", action}});
  return runSystemctl(ctx, act);
}

}  // namespace corvane::agent
