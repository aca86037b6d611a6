#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/agent/agent.hpp"
#include "internal/base/format.hpp"
#include "internal/systemd/systemd.hpp"

namespace corvane::agent {
namespace {

// The action as written, without surrounding white space and in lower case;
// empty means the default. ASCII lowering is enough: no other letter lowers
// to one of the known action names.
std::string effectiveAction(const std::string& action) {
  const std::string a = LowerASCII(TrimSpace(action));
  return a.empty() ? "reload_or_restart" : a;
}

// How strong an action is: a unit asked for several gets the strongest.
int strength(const std::string& action) {
  if (action == "restart") return 3;
  if (action == "reload_or_restart") return 2;
  if (action == "reload") return 1;
  return 0;  // none
}

bool knownAction(const std::string& action) {
  return action == "none" || strength(action) > 0;
}

Status unknownAction(const config::Service& svc) {
  return Fail("unknown service.action " + Quote(svc.Action) + " for service " +
              Quote(svc.Name));
}

// A reload finishes asynchronously: the served certificate is looked at
// for this long before the action counts as failed.
constexpr std::chrono::seconds kServedCheckLimit{10};

}  // namespace

std::vector<Agent::ServedCheck> Agent::checksOf(
    const NameWork& w, const config::SSLConfig& entry,
    const config::Service& svc) const {
  if (svc.Check.empty()) return {};
  auto hp = config::ParseHostPort(svc.Check);
  if (!hp) return {};  // refused by the configuration's validation
  ServedCheck check{{hp->host, hp->port,
                     svc.ServerName.empty() ? entry.Name : svc.ServerName},
                    w.leaf,
                    w.serial};
  return {check};
}

// Logs "service action", runs it, then makes sure the unit serves what was
// deployed. The caller captures a failure.
Status Agent::actOn(const Context& ctx, const UnitAction& act) {
  log_.Info("service action", {{"service", act.unit}, {"action", act.action}});
  Status done = act.action == "reload" ? systemd::Reload(ctx, act.unit)
                : act.action == "restart"
                    ? systemd::Restart(ctx, act.unit)
                    : systemd::ReloadOrRestart(ctx, act.unit);
  if (!done) return done;
  for (const ServedCheck& check : act.checks) {
    if (!check.want)
      return Fail(Error(
          "service " + Quote(act.unit) + ": no deployed certificate to compare",
          kind::kServedCheck));
    auto served = certcheck::AwaitServedLeaf(ctx, check.at, check.want->sha256,
                                             kServedCheckLimit);
    if (!served) return Fail(served.error().Classified(kind::kServedCheck));
    if (served->sha256 != check.want->sha256) {
      return Fail(Error("service " + Quote(act.unit) + " still serves serial " +
                            served->serial_hex + ", want " +
                            check.want->serial_hex,
                        kind::kServedCheck));
    }
    log_.Info("service serves the new certificate",
              {{"service", act.unit}, {"serial", check.serial}});
  }
  return {};
}

Status Agent::runServices(const Context& ctx, const config::SSLConfig& entry,
                          const NameWork& w) {
  for (const config::Service& svc : entry.Service) {
    const std::string action = effectiveAction(svc.Action);
    if (!knownAction(action)) return unknownAction(svc);
    if (action == "none") {
      log_.Info("service action skipped",
                {{"service", svc.Name}, {"action", action}});
      continue;
    }
    if (auto done = actOn(ctx, {svc.Name, action, checksOf(w, entry, svc)});
        !done) {
      obs_.ServiceFailed(svc.Name);
      capture(done.error(), {{"service", svc.Name}, {"action", action}});
      return done;
    }
  }
  return {};
}

Status Agent::queueServices(const config::SSLConfig& entry, const NameWork& w,
                            std::vector<UnitAction>& queued) {
  for (const config::Service& svc : entry.Service) {
    const std::string action = effectiveAction(svc.Action);
    if (!knownAction(action)) return unknownAction(svc);
    auto it =
        std::find_if(queued.begin(), queued.end(),
                     [&](const UnitAction& a) { return a.unit == svc.Name; });
    if (it == queued.end())
      it = queued.insert(queued.end(), UnitAction{svc.Name, action, {}});
    if (strength(action) > strength(it->action)) it->action = action;
    for (ServedCheck& c : checksOf(w, entry, svc))
      it->checks.push_back(std::move(c));
  }
  return {};
}

// per_cycle: every unit once, after every file of the cycle is in place. A
// unit's failure does not keep the others from theirs.
void Agent::runQueuedActions(const Context& ctx,
                             const std::vector<UnitAction>& queued,
                             std::vector<Error>& errs) {
  for (const UnitAction& act : queued) {
    if (act.action == "none") {
      log_.Info("service action skipped",
                {{"service", act.unit}, {"action", act.action}});
      continue;
    }
    if (auto done = actOn(ctx, act); !done) {
      obs_.ServiceFailed(act.unit);
      capture(done.error(), {{"service", act.unit}, {"action", act.action}});
      errs.push_back(done.error());
    }
  }
}

}  // namespace corvane::agent
