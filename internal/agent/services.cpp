#include "internal/agent/agent.hpp"
#include "internal/agent/layout.hpp"
#include "internal/base/format.hpp"
#include "internal/systemd/systemd.hpp"

namespace corvane::agent {
namespace {

// The action as written, without surrounding white space and in lower case;
// empty means the default. ASCII lowering is enough: no other letter lowers
// to one of the known action names.
std::string effectiveAction(const std::string& action) {
  std::string a = trimSpace(action);
  for (char& c : a) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return a.empty() ? "reload_or_restart" : a;
}

}  // namespace

Status Agent::runServices(const Context& ctx, const config::SSLConfig& entry) {
  for (const config::Service& svc : entry.Service) {
    const std::string action = effectiveAction(svc.Action);
    Status (*command)(const Context&, const std::string&) = nullptr;
    if (action == "none") {
      log_.Info("service action skipped", {{"service", svc.Name}, {"action", action}});
      continue;
    } else if (action == "reload") {
      command = systemd::Reload;
    } else if (action == "restart") {
      command = systemd::Restart;
    } else if (action == "reload_or_restart") {
      command = systemd::ReloadOrRestart;
    } else {
      return Fail("unknown service.action " + Quote(svc.Action) + " for service " +
                  Quote(svc.Name));
    }
    log_.Info("service action", {{"service", svc.Name}, {"action", action}});
    if (auto done = command(ctx, svc.Name); !done) {
      obs_.ServiceFailed(svc.Name);
      capture(done.error(), {{"service", svc.Name}, {"action", action}});
      return done;
    }
  }
  return {};
}

}  // namespace corvane::agent
