#include "internal/agent/services.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::agent {
namespace {

using config::ServiceAction;
constexpr ServiceAction kNone = ServiceAction::kNone;
constexpr ServiceAction kReload = ServiceAction::kReload;
constexpr ServiceAction kBoth = ServiceAction::kReloadOrRestart;
constexpr ServiceAction kRestart = ServiceAction::kRestart;

TEST(Services, StrongestActionWins) {
  // Weakest first: each one loses to every one after it.
  const ServiceAction ranked[] = {kNone,
                                  ServiceAction::kTryReloadOrRestart,
                                  ServiceAction::kTryRestart,
                                  kReload,
                                  kBoth,
                                  kRestart};
  for (size_t i = 0; i < std::size(ranked); ++i) {
    for (size_t j = 0; j < std::size(ranked); ++j) {
      SCOPED_TRACE(std::string(config::ActionName(ranked[i])) + " and " +
                   std::string(config::ActionName(ranked[j])));
      EXPECT_EQ(Strongest(ranked[i], ranked[j]), ranked[std::max(i, j)]);
    }
  }
}

// A check stands for itself by its port, an entry that asked by its name.
UnitAction asked(const std::string& unit, ServiceAction action,
                 std::vector<int> ports = {},
                 std::vector<std::string> askers = {}) {
  UnitAction act{.unit = unit, .action = action, .checks = {}, .askers = {}};
  for (int port : ports) {
    act.checks.push_back({.at = {"127.0.0.1", port, ""},
                          .want = std::nullopt,
                          .serial = "",
                          .entry = "",
                          .address = ""});
  }
  for (const std::string& name : askers) act.askers.push_back({name, "S1"});
  return act;
}

TEST(Services, MergeKeepsFirstNamedOrderAndTheStrongestAction) {
  struct Case {
    const char* name;
    std::vector<UnitAction> asked;
    std::vector<UnitAction> queued;
  } cases[] = {
      {"each unit once, in the order first named",
       {asked("b", kReload), asked("a", kReload), asked("b", kRestart)},
       {asked("b", kRestart), asked("a", kReload)}},
      {"a weaker action later keeps the stronger",
       {asked("a", kRestart), asked("a", kReload), asked("a", kBoth)},
       {asked("a", kRestart)}},
      {"reload_or_restart over reload",
       {asked("a", kReload), asked("a", kBoth)},
       {asked("a", kBoth)}},
      {"none only when nothing else is asked",
       {asked("a", kNone), asked("b", kNone), asked("a", kReload)},
       {asked("a", kReload), asked("b", kNone)}},
      {"the checks of every entry, in order",
       {asked("a", kReload, {1}), asked("b", kReload, {2}),
        asked("a", kNone, {3, 4})},
       {asked("a", kReload, {1, 3, 4}), asked("b", kReload, {2})}},
      // A failure of the unit fails each entry that asked, once.
      {"the entries that asked, each once, in order",
       {asked("a", kReload, {}, {"web"}), asked("a", kReload, {}, {"mail"}),
        asked("a", kReload, {}, {"web"})},
       {asked("a", kReload, {}, {"web", "mail"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UnitAction> queued;
    for (const UnitAction& act : c.asked) MergeAction(queued, act);
    ASSERT_EQ(queued.size(), c.queued.size());
    for (size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i].unit, c.queued[i].unit);
      EXPECT_EQ(queued[i].action, c.queued[i].action);
      ASSERT_EQ(queued[i].checks.size(), c.queued[i].checks.size());
      for (size_t k = 0; k < queued[i].checks.size(); ++k) {
        EXPECT_EQ(queued[i].checks[k].at.port, c.queued[i].checks[k].at.port);
      }
      EXPECT_EQ(queued[i].askers, c.queued[i].askers);
    }
  }
}

// A service of unit web.service for the entry "web".
config::Service service(const std::string& action, const std::string& check,
                        const std::string& server_name) {
  config::Service svc;
  svc.Name = "web.service";
  svc.Action = action;
  svc.Check = check;
  svc.ServerName = server_name;
  return svc;
}

// What a service asks for, from a configuration built in code: the action
// as applyDefaults decodes it, the check with its server name, and the
// refusal of an action no name matches, quoted as written.
TEST(Services, ActionOfAService) {
  struct Case {
    std::string action, check, server_name;  // as configured
    ServiceAction want;
    std::string want_check;  // "HOST PORT SNI", or empty for none
    std::string err;         // empty: no error
  } cases[] = {
      {"reload", "", "", kReload, "", ""},
      {"", "", "", kBoth, "", ""},
      {" Restart\n", "", "", kRestart, "", ""},
      {"none", "127.0.0.1:8443", "", kNone, "127.0.0.1 8443 web", ""},
      {"reload", "[::1]:443", "www.example", kReload, "::1 443 www.example",
       ""},
      {" Bogus\t", "", "", kNone, "",
       "unknown service.action \" Bogus\\t\" for service \"web.service\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("action '" + c.action + "'");
    config::Config cfg;
    cfg.SSL.resize(1);
    cfg.SSL[0].Name = "web";
    cfg.SSL[0].Service = {service(c.action, c.check, c.server_name)};
    cfg.applyDefaults();
    auto act = ActionOf(cfg.SSL[0].Service[0], "web", std::nullopt, "S1");
    if (!c.err.empty()) {
      ASSERT_FALSE(act);
      EXPECT_EQ(act.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(act) << act.error().message();
    EXPECT_EQ(act->unit, "web.service");
    EXPECT_EQ(act->action, c.want);
    std::string check;
    for (const ServedCheck& s : act->checks) {
      check +=
          s.at.host + " " + std::to_string(s.at.port) + " " + s.at.server_name;
      EXPECT_EQ(s.serial, "S1");
    }
    EXPECT_EQ(check, c.want_check);
  }

  // A service that never went through applyDefaults has no action yet.
  auto act = ActionOf(service("reload", "", ""), "web", std::nullopt, "S1");
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error().message(),
            "unknown service.action \"reload\" for service \"web.service\"");
}

}  // namespace
}  // namespace corvane::agent
