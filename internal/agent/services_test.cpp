#include "internal/agent/services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/fileio.hpp"
#include "internal/testsupport/fake_systemctl.hpp"
#include "internal/testsupport/log_records.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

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
  UnitAction act{.unit = unit,
                 .action = action,
                 .command = {},
                 .checks = {},
                 .askers = {}};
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

// A command service is its own unit: never merged with the systemd unit of
// its name, nor with another command of that name.
TEST(Services, CommandsAreMergedOnlyWithTheSameCommand) {
  std::vector<UnitAction> queued;
  UnitAction unit = asked("app", kReload, {}, {"web"});
  UnitAction hup = asked("app", kReload, {}, {"mail"});
  hup.command = {"kill", "-HUP", "1"};
  UnitAction other = asked("app", kRestart, {}, {"api"});
  other.command = {"kill", "-USR1", "1"};
  UnitAction hup_again = hup;
  hup_again.action = kRestart;
  hup_again.askers = {{"api", "S1"}};
  for (const UnitAction& act : {unit, hup, other, hup_again}) {
    MergeAction(queued, act);
  }
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_TRUE(queued[0].command.empty());
  EXPECT_EQ(queued[0].askers, (std::vector<Asker>{{"web", "S1"}}));
  EXPECT_EQ(queued[1].command, hup.command);
  EXPECT_EQ(queued[1].action, kRestart);
  EXPECT_EQ(queued[1].askers,
            (std::vector<Asker>{{"mail", "S1"}, {"api", "S1"}}));
  EXPECT_EQ(queued[2].command, other.command);

  config::Service svc = service("", "", "");
  svc.Command = hup.command;
  config::Config cfg;
  cfg.SSL.resize(1);
  cfg.SSL[0].Service = {svc};
  cfg.applyDefaults();
  auto act = ActionOf(cfg.SSL[0].Service[0], "web", std::nullopt, "S1");
  ASSERT_TRUE(act) << act.error().message();
  EXPECT_EQ(act->command, hup.command);
}

// A command runs in place of systemctl: its argv reaches it as written, no
// shell in between; it gets no descriptor of the agent's but 0-2, and only
// PATH and LANG of the environment; its exit status is the result, with
// systemctl's error form; nothing asks systemd about a unit, even with a
// proof asked for; and a command past service_timeout goes with its
// process group.
class CommandAction : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH");
    // A systemctl first on PATH that logs every call: there must be none.
    path_ = systemctl.PathValue();
    setenv("PATH", path_.c_str(), 1);
    setenv("SYSTEMD_LOG_LEVEL", "debug", 1);
    setenv("LC_TIME", "C", 1);
    setenv("SENTRY_DSN", "https://key@sentry.example/1", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    for (const char* name : {"SYSTEMD_LOG_LEVEL", "LC_TIME", "SENTRY_DSN"}) {
      unsetenv(name);
    }
  }
  // Runs `command` as the action of service "app" and returns its result;
  // what was logged goes to `records`.
  Status act(std::vector<std::string> command,
             config::ServiceAction action = kReload,
             const systemd::TimeLimit& limit = {}) {
    UniqueFd log_fd(::open(dir.Join("log").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    logging::Logger log(std::make_shared<logging::JSONHandler>(
        log_fd.get(), logging::Level::kInfo));
    UnitAction a{.unit = "app",
                 .action = action,
                 .command = std::move(command),
                 .checks = {},
                 .askers = {},
                 .prove = true,
                 .limit = limit};
    Status done = Act(Context(), log, a);
    records = testsupport::Records(testsupport::ReadFile(dir.Join("log")));
    return done;
  }

  testsupport::TempDir dir;
  testsupport::FakeSystemctl systemctl{dir};
  std::string path_;  // PATH while a test runs
  std::vector<testsupport::LogRecord> records;

 private:
  std::string old_path_;
};

TEST_F(CommandAction, ArgvEnvironmentAndDescriptors) {
  // A descriptor the agent would leak if it passed them on. The listing is
  // of the shell, by a child of it: a last command the shell would run in
  // its own place, with descriptors of its own. bash, as dash keeps a
  // descriptor of its own.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leak.get(), 3);
  const std::string script =
      "printf '%s\\n' \"$@\" >" + dir.Join("args") + "; env >" +
      dir.Join("env") + "; ls /proc/$$/fd >" + dir.Join("fds") + "; exit 0";
  ASSERT_TRUE(
      act({"bash", "-c", script, "bash", "$(touch " + dir.Join("x") + ")",
           "; touch " + dir.Join("y"), "a b"}));
  EXPECT_EQ(
      testsupport::ReadFile(dir.Join("args")),
      "$(touch " + dir.Join("x") + ")\n; touch " + dir.Join("y") + "\na b\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("x")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("y")));
  const std::string env = testsupport::ReadFile(dir.Join("env"));
  EXPECT_NE(env.find("PATH=" + path_ + "\n"), std::string::npos) << env;
  for (const char* gone : {"SYSTEMD_", "LC_TIME", "SENTRY_DSN"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << env;
  }
  EXPECT_EQ(testsupport::ReadFile(dir.Join("fds")), "0\n1\n2\n");
  EXPECT_TRUE(systemctl.Calls().empty());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "service action");
  EXPECT_EQ(records[0]["service"], "app");
  EXPECT_EQ(records[0]["action"], "reload");
  EXPECT_EQ(records[0]["command"], "bash");
}

TEST_F(CommandAction, FailuresTimeLimitAndNone) {
  Status st = act({"sh", "-c", "echo refused; exit 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "sh [-c echo refused; exit 3] failed: exit status 3 "
            "(output=\"refused\\n\")");

  const std::string pid_file = dir.Join("bg.pid");
  const std::string hang =
      "sleep 30 & echo $! >" + pid_file + "; echo started; sleep 30";
  const auto begin = std::chrono::steady_clock::now();
  st = act({"sh", "-c", hang}, kRestart,
           {.after = std::chrono::milliseconds(300), .text = "300ms"});
  EXPECT_LT(std::chrono::steady_clock::now() - begin,
            testsupport::Scaled(std::chrono::seconds(5)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh [-c " + hang +
                                      "] failed: timed out after 300ms "
                                      "(output=\"started\\n\")");
  const pid_t bg = std::stoi(testsupport::ReadFile(pid_file));
  const auto until = std::chrono::steady_clock::now() +
                     testsupport::Scaled(std::chrono::seconds(5));
  while (::kill(bg, 0) == 0 && std::chrono::steady_clock::now() < until) {
    ::usleep(10'000);
  }
  EXPECT_NE(::kill(bg, 0), 0) << "pid " << bg;

  st = act({"sh", "-c", "touch " + dir.Join("ran")}, kNone);
  ASSERT_TRUE(st);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "service action skipped");
  EXPECT_TRUE(systemctl.Calls().empty());
}

}  // namespace
}  // namespace corvane::agent
