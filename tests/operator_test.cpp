// The operator's commands of the built binary: -check names every problem
// of a configuration and changes nothing, -status tells what is deployed
// from the state directory and the files, as root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/permissions.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::WriteFile;

std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    lines.push_back(json::parse(out.substr(at, end - at)));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

class CommandE2E : public testsupport::E2E {
 protected:
  // The binary with -config `cfg` and `args`, as the harness runs it.
  ProcessResult run(const std::string& cfg, std::vector<std::string> args,
                    std::vector<std::string> wrapper = {}) const {
    testsupport::ProcessOptions o = Options(cfg, Mode::kContinuous);
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.wrapper = std::move(wrapper);
    return RunProcess(o);
  }
  // The mtimes of every file below the temporary directory.
  std::map<std::string, fs::file_time_type> times() const {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
      if (f.is_regular_file()) out[f.path()] = f.last_write_time();
    }
    return out;
  }
};

// One broken configuration per row, each with what -check must say and
// the status it must end with; nothing is created, written or asked.
TEST_F(CommandE2E, CheckNamesEveryProblemAndChangesNothing) {
  fs::create_directories(dir.Join("out/adir.pem"));
  WriteFile(dir.Join("open.pass"), "pw\n", 0644);
  systemctl.FailOn("cat -- typo.service");
  const std::string web = dir.Join("out/web.pem");
  struct Case {
    std::string what;
    std::string ssl;  // entries; empty: `raw` is the whole file
    std::string server = "";
    std::string top = "";
    std::string raw = "";
    int status = 0;
    std::vector<std::string> says = {};  // in this order
  } cases[] = {
      {"clean", Entry("web", web), "", "", "", 0, {"configuration ok\n"}},
      {"unknown key",
       Entry("web", web),
       "",
       "poll_intervall: 5m\n",
       "",
       1,
       {"warning: unknown configuration key poll_intervall\n",
        "0 errors, 1 warning\n"}},
      {"missing directory",
       Entry("web", dir.Join("new/sub/web.pem")),
       "",
       "",
       "",
       1,
       {"warning: ssl \"web\": directory " + dir.Join("new/sub") +
        " does not exist: it will be created"}},
      {"owner and group typos",
       Entry("web", web, "    access: {owner: ngnix, group: wwwdata}\n"),
       "",
       "",
       "",
       2,
       {"error: ssl \"web\": unknown owner \"ngnix\": ",
        "error: ssl \"web\": unknown group \"wwwdata\": ",
        "2 errors, 0 warnings\n"}},
      {"credential file missing",
       Entry("web", web),
       "  token_file: " + dir.Join("no-token") + "\n",
       "",
       "",
       2,
       {"error: credential file unusable: server.token_file: "}},
      {"outputs: an owner typo and a password file others can read",
       "  - name: web\n    outputs:\n      - {path: " + web +
           ", content: cert, owner: ngnix}\n      - {path: " +
           dir.Join("out/web.p12") +
           ", content: bundle, format: pkcs12, password_file: " +
           dir.Join("open.pass") + "}\n",
       "",
       "",
       "",
       2,
       {"error: ssl \"web\": unknown owner \"ngnix\": ",
        "error: ssl \"web\": password file unusable: " + dir.Join("open.pass") +
            " is readable by group or others (mode 0644)",
        "2 errors, 0 warnings\n"}},
      {"unit typo",
       Entry("web", web, "    service: [{name: typo.service}]\n"),
       "",
       "",
       "",
       2,
       {"error: ssl \"web\": unit typo.service: systemctl [cat -- "
        "typo.service] failed"}},
      {"consumer test that cannot be run",
       Entry("web", web,
             "    on_failure: rollback\n    service: [{name: web.service, "
             "test: [" +
                 dir.Join("no-such-tool") + ", -t]}]\n"),
       "",
       "",
       "",
       2,
       {"error: ssl \"web\": test of service \"web.service\": exec: \"" +
        dir.Join("no-such-tool") + "\": No such file or directory\n"}},
      // A service with a command is no unit: only its program is looked at.
      {"command that cannot be run",
       Entry("web", web,
             "    service:\n      - {name: app, command: [" +
                 dir.Join("no-such-tool") +
                 ", HUP]}\n      - {name: other, command: [true]}\n"),
       "",
       "",
       "",
       2,
       {"error: ssl \"web\": command of service \"app\": exec: \"" +
            dir.Join("no-such-tool") + "\": No such file or directory\n",
        "1 error, 0 warnings\n"}},
      {"target is a directory",
       Entry("web", dir.Join("out/adir.pem")),
       "",
       "",
       "",
       2,
       {"out/adir.pem: not a regular file (directory)\n"}},
      {"two validation problems and an unknown key",
       "",
       "",
       "",
       "server:\n  timeout: 5s\nssl: []\nsplay_time: 1s\n",
       2,
       {"error: server.base_url is required\n",
        "error: ssl list must not be empty\n",
        "warning: unknown configuration key splay_time\n"}},
      {"not YAML", "", "", "", "ssl: [\n", 2, {"error: "}},
  };
  const auto before = times();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cfg;
    if (c.ssl.empty()) {
      cfg = dir.Join("raw.yaml");
      WriteFile(cfg, c.raw);
    } else {
      cfg = Config(c.ssl, {.server = c.server, .top = c.top});
    }
    const ProcessResult r = run(cfg, {"-check"});
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    size_t at = 0;
    for (const std::string& s : c.says) {
      const size_t found = r.out.find(s, at);
      EXPECT_NE(found, std::string::npos) << s << "\nin:\n" << r.out;
      if (found != std::string::npos) at = found + s.size();
    }
  }
  EXPECT_FALSE(fs::exists(dir.Join("new")));
  EXPECT_FALSE(fs::exists(dir.Join("temp")));
  EXPECT_FALSE(fs::exists(dir.Join("out/web.pem")));
  for (const auto& [path, time] : before) {
    if (path.find("corvane.yaml") == std::string::npos &&
        path.find("raw.yaml") == std::string::npos &&
        path.find("systemctl") == std::string::npos) {
      EXPECT_EQ(times()[path], time) << path;
    }
  }
  for (const std::string& call : systemctl.Calls()) {
    EXPECT_EQ(call.rfind("cat -- ", 0), 0u) << call;
    EXPECT_TRUE(call != "cat -- app" && call != "cat -- other") << call;
  }
  EXPECT_TRUE(certs.Requests().empty());
  EXPECT_EQ(ReportCount(), 0u);
}

// A walk that meets a directory of another user holding one of root's is
// refused by the writer, so -check names it as an error.
TEST_F(CommandE2E, CheckNamesAnUnsafePath) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to chown";
  fs::create_directories(dir.Join("theirs/ours"));
  ASSERT_EQ(chown(dir.Join("theirs").c_str(), testsupport::kNobodyUID,
                  testsupport::kNobodyGID),
            0);
  const ProcessResult r =
      run(Config(Entry("web", dir.Join("theirs/ours/web.pem"))), {"-check"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find("error: ssl \"web\": unsafe path "), std::string::npos)
      << r.out;
}

// The state file as start-up would meet it: one it cannot decode is moved
// aside (a warning), one it cannot read abandons the start (an error).
TEST_F(CommandE2E, CheckLooksAtTheStateFile) {
  const std::string cfg = Config(Entry("web", dir.Join("web.pem")));
  fs::create_directories(dir.Join("temp"));
  WriteFile(StatePath(), "{not json");
  ProcessResult r = run(cfg, {"-check"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The path as the agent names it, relative to its working directory.
  EXPECT_NE(r.out.find("warning: decode state file temp/state.json: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testsupport::ReadFile(StatePath()), "{not json");
  fs::remove(StatePath());
  fs::create_directory(StatePath());
  r = run(cfg, {"-check"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find("error: read state file temp/state.json: "),
            std::string::npos)
      << r.out;
}

// -json: one object per problem with its severity, entry, subject and
// message; nothing else on standard output.
TEST_F(CommandE2E, CheckJSONLines) {
  systemctl.FailOn("cat -- typo.service");
  const std::string cfg = Config(Entry("web", dir.Join("web.pem"),
                                       "    service: [{name: typo.service}]\n"),
                                 {.top = "poll_intervall: 5m\n"});
  const ProcessResult r = run(cfg, {"-check", "-json"});
  EXPECT_EQ(r.exit_code, 2);
  const std::vector<json> lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["severity"], "warning");
  EXPECT_EQ(lines[0]["entry"], "");
  EXPECT_EQ(lines[0]["subject"], "poll_intervall");
  EXPECT_EQ(lines[0]["message"], "unknown configuration key poll_intervall");
  EXPECT_EQ(lines[1]["severity"], "error");
  EXPECT_EQ(lines[1]["entry"], "web");
  EXPECT_EQ(lines[1]["subject"], "typo.service");
  EXPECT_EQ(
      lines[1]["message"].get<std::string>().rfind("unit typo.service: ", 0),
      0u);
}

// Online, every name's summary is asked for once with the configured
// trust, and nothing more: no detail, no file.
TEST_F(CommandE2E, CheckOnlineAsksForEverySummary) {
  Serve("web", {"S1"});
  const std::string cfg = Config(Entry("web", dir.Join("web.pem")) +
                                 Entry("web", dir.Join("web2.pem")) +
                                 Entry("gone", dir.Join("gone.pem")));
  const ProcessResult r = run(cfg, {"-check=online"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.out.find("ssl \"web\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error: ssl \"gone\": service: "), std::string::npos)
      << r.out;
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 1u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/gone"), 1u);
  EXPECT_EQ(certs.Requests().size(), 2u);
  EXPECT_FALSE(fs::exists(dir.Join("web.pem")));
  // Offline, the same configuration asks nothing.
  EXPECT_EQ(run(cfg, {"-check"}).exit_code, 0);
  EXPECT_EQ(certs.Requests().size(), 2u);
}

// The plan of an up-to-date host, then of one with a rotation pending and
// a failing entry: the cycle's own decisions, with no file, state, ledger
// or metrics written, no unit acted on, and no request beyond the
// summaries and the details.
TEST_F(CommandE2E, PlanTellsWhatACycleWouldDoAndDoesNone) {
  Serve("web", {"S1"});
  Serve("api", {"S7"});
  const std::string web = dir.Join("web.pem");
  // web deploys as a transaction: the plan must take it through the same
  // decisions without keeping, restoring or proving anything.
  const std::string ssl =
      Entry("web", web,
            "    on_failure: rollback\n    service: [{name: web.service}]\n") +
      "  - name: api\n    path: {cert: " + dir.Join("api.crt") +
      ", key: " + dir.Join("api.key") + "}\n";
  const std::string cfg =
      Config(ssl, {.top = "metrics_file: " + dir.Join("m.prom") + "\n"});
  ASSERT_EQ(RunOnce(cfg).exit_code, 0);
  const size_t calls = systemctl.Calls().size();
  const auto before = times();

  size_t asked = certs.Requests().size();
  ProcessResult r = run(cfg, {"-plan"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "web: in step (serial S1)\napi: in step (serial S7)\n");
  EXPECT_EQ(certs.Requests().size(), asked + 2);

  Serve("web", {"S1", "S2"});
  Serve("api", {"S8"}, Detail::kInactive);
  asked = certs.Requests().size();
  r = run(cfg, {"-plan"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "web: would deploy serial S2: files " + web +
                       " (changed); services web.service (reload_or_restart)\n"
                       "api: error: empty response from /api/v1/cert/api/S8\n");
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S2"), 1u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/api/S8"), 1u);
  EXPECT_EQ(certs.Requests().size(), asked + 4);  // two summaries too

  r = run(cfg, {"-plan", "-json", "-entry", "web"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  const std::vector<json> lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0], json::parse(R"({"name": "web", "outcome": "deploy",
      "serial": "S2", "files": [{"path": ")" +
                                  web + R"(", "changed": true}],
      "services": [{"unit": "web.service", "action": "reload_or_restart"}]})"));
  // The key never reaches the output.
  EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);

  EXPECT_EQ(systemctl.Calls().size(), calls);
  EXPECT_EQ(times(), before);
  EXPECT_EQ(ReportCount(), 0u);
}

// -once -force deploys an entry whose serial is recorded: the detail is
// fetched again, the matching file is left alone, and the unit is told
// once. -once -entry runs the cycle of that entry only, and leaves the
// others, their status and the metrics file alone.
TEST_F(CommandE2E, ForcedAndLimitedOneShotRuns) {
  Serve("web", {"S1"});
  Serve("api", {"S7"});
  const std::string web = dir.Join("web.pem");
  const std::string metrics = dir.Join("m.prom");
  const std::string cfg =
      Config(Entry("web", web, "    service: [{name: web.service}]\n") +
                 Entry("api", dir.Join("api.pem")),
             {.top = "metrics_file: " + metrics + "\n"});
  ASSERT_EQ(RunOnce(cfg).exit_code, 0);
  ASSERT_EQ(systemctl.Calls(), std::vector<std::string>{"reload web.service"});
  struct stat before {};
  ASSERT_EQ(stat(web.c_str(), &before), 0);

  ProcessResult r = run(cfg, {"-once", "-force", "-entry", "web"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::Messages(testsupport::Records(r.out)),
            (std::vector<std::string>{"serial updated but files already match",
                                      "service action", "state saved"}));
  EXPECT_EQ(
      systemctl.Calls(),
      (std::vector<std::string>{"reload web.service", "reload web.service"}));
  struct stat after {};
  ASSERT_EQ(stat(web.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 2u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/api"), 1u);  // not asked

  // Without -force a limited run of an entry in step does nothing.
  const auto metrics_time = fs::last_write_time(metrics);
  r = run(cfg, {"-once", "-entry", "web"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(systemctl.Calls().size(), 2u);
  EXPECT_EQ(fs::last_write_time(metrics), metrics_time);
  const json status =
      json::parse(testsupport::ReadFile(dir.Join("temp/status.json")));
  EXPECT_TRUE(status["entries"].contains("api")) << status;

  r = run(cfg, {"-once", "-entry", "nope"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "unknown entry \"nope\"\n");
}

// A healthy host, then a file deleted by hand: -status reads, never
// writes, and asks the service nothing.
TEST_F(CommandE2E, StatusOfAHealthyHostAndOfADeletedFile) {
  Serve("web", {"S1"});
  Serve("api", {"S7"});
  const std::string web = dir.Join("web.pem");
  const std::string cfg =
      Config(Entry("web", web) + "  - name: api\n    path: {cert: " +
             dir.Join("api.crt") + ", key: " + dir.Join("api.key") + "}\n");
  ASSERT_EQ(RunOnce(cfg).exit_code, 0);
  const size_t asked = certs.Requests().size();
  const auto before = times();

  ProcessResult r = run(cfg, {"-status"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("web: ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("api: ok\n"), std::string::npos) << r.out;

  r = run(cfg, {"-status", "-json", "-entry", "web"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<json> lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const json& e = lines[0];
  EXPECT_EQ(e["name"], "web");
  EXPECT_EQ(e["healthy"], true);
  EXPECT_EQ(e["problems"], json::array());
  EXPECT_EQ(e["recorded_serial"], "S1");
  EXPECT_FALSE(e["certificate"]["serial"].get<std::string>().empty());
  EXPECT_NE(e["certificate"]["subject"].get<std::string>().find("web"),
            std::string::npos)
      << e;
  EXPECT_GT(e["certificate"]["days_left"].get<int>(), 0);
  EXPECT_EQ(e["key_matches"], true);
  ASSERT_EQ(e["files"].size(), 1u);
  EXPECT_EQ(e["files"][0]["path"], web);
  EXPECT_EQ(e["files"][0]["present"], true);
  EXPECT_EQ(e["files"][0]["mode"], "0600");
  EXPECT_EQ(e["files"][0]["uid"], getuid());
  EXPECT_TRUE(e["last_success"].is_string()) << e;
  EXPECT_TRUE(e["last_error"].is_null());
  EXPECT_TRUE(e["failed_action"].is_null());
  EXPECT_TRUE(e["last_cycle"].is_string());

  ASSERT_TRUE(fs::remove(dir.Join("api.key")));
  r = run(cfg, {"-status", "-json"});
  EXPECT_EQ(r.exit_code, 1);
  lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["healthy"], true);
  EXPECT_EQ(lines[1]["name"], "api");
  EXPECT_EQ(lines[1]["healthy"], false);
  EXPECT_EQ(lines[1]["problems"][0], "file missing: " + dir.Join("api.key"));
  EXPECT_EQ(lines[1]["files"][1]["present"], false);

  r = run(cfg, {"-status", "-entry", "web", "-entry", "nope"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "unknown entry \"nope\"\n");
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(certs.Requests().size(), asked);
  for (const auto& [path, time] : before) {
    if (path.find("api.key") == std::string::npos) {
      EXPECT_EQ(times()[path], time) << path;
    }
  }
}

// A unit whose action failed after the deployment: the entry counts as
// failing, with the action's error and the cycle's, and with on_failure
// retry the actions it owes.
TEST_F(CommandE2E, StatusAfterAFailedAction) {
  Serve("web", {"S1"});
  Serve("api", {"S7"});
  systemctl.FailOn("reload web.service");
  systemctl.FailOn("restart web.service");
  // -plan of the entry with on_failure retry, whose next try is due at
  // the next cycle, acts on the unit again.
  const std::string cfg = Config(
      Entry("web", dir.Join("web.pem"),
            "    service: [{name: web.service}]\n") +
      Entry("api", dir.Join("api.pem"),
            "    on_failure: retry\n    service: [{name: web.service}]\n"));
  ASSERT_EQ(RunOnce(cfg).exit_code, 1);
  struct Case {
    std::string name;
    std::vector<std::string> problems;
    bool owed;
  } cases[] = {
      // The new serial waits for the next save: the failed action is not
      // repeated, and the record comes with the next cycle that saves.
      {"web",
       {"no serial recorded", "last cycle failed", "service action failed"},
       false},
      {"api",
       {"no serial recorded", "last cycle failed", "service action failed",
        "service actions owed"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run(cfg, {"-status", "-json", "-entry", c.name});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::vector<json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    const json& e = lines[0];
    EXPECT_EQ(e["healthy"], false);
    EXPECT_EQ(e["problems"], json(c.problems));
    EXPECT_NE(
        e["failed_action"]["message"].get<std::string>().find("web.service: "),
        std::string::npos)
        << e;
    EXPECT_TRUE(e["failed_action"]["at"].is_string());
    EXPECT_NE(e["last_error"]["message"].get<std::string>().find("web.service"),
              std::string::npos)
        << e;
    EXPECT_TRUE(e["last_success"].is_null());
    if (c.owed) {
      EXPECT_EQ(e["owed_actions"]["serial"], "S7");
      EXPECT_TRUE(e["owed_actions"]["next_try"].is_string()) << e;
    } else {
      EXPECT_TRUE(e["owed_actions"].is_null()) << e;
    }
  }
  const ProcessResult plan = run(cfg, {"-plan", "-entry", "api"});
  EXPECT_EQ(plan.out, "api: would deploy serial S7: files " +
                          dir.Join("api.pem") +
                          " (same); services web.service (reload_or_restart)\n")
      << plan.err;
}

// An ordinary user reads what the files allow and says what it cannot;
// a key it may not read is no failure.
TEST_F(CommandE2E, StatusAsAnOrdinaryUser) {
  if (!testsupport::IsRoot() || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  Serve("api", {"S7"});
  const std::string cfg =
      Config("  - name: api\n    path: {cert: " + dir.Join("api.crt") +
             ", key: " + dir.Join("api.key") + "}\n");
  ASSERT_EQ(RunOnce(cfg).exit_code, 0);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec |
                                  fs::perms::others_read |
                                  fs::perms::others_exec);
  fs::permissions(cfg, fs::perms::others_read, fs::perm_options::add);
  fs::permissions(dir.Join("api.crt"), fs::perms::others_read,
                  fs::perm_options::add);
  const ProcessResult r =
      run(cfg, {"-status"},
          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("api: ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  key: cannot tell: open " + dir.Join("api.key") +
                       ": Permission denied\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  certificate: serial "), std::string::npos) << r.out;
}

// The shipped completion offers the options, and after -entry the entry
// names of the configuration given (not the units listed under them).
TEST(Completion, OffersOptionsAndEntryNames) {
  testsupport::TempDir dir;
  const std::string cfg = dir.Join("c.yaml");
  WriteFile(cfg,
            "server: {base_url: \"http://x\"}\nssl:\n  - name: www.example\n"
            "    service:\n      - name: nginx.service\n"
            "  - name: \"api\"  # the API\npoll_interval: 5m\n");
  struct Case {
    std::string words;  // COMP_WORDS, the last one being completed
    std::string want;   // COMPREPLY, one per line
  } cases[] = {
      {"corvane -p", "-plan\n"},
      {"corvane -st", "-status\n"},
      {"corvane -check = ''", "online\n"},
      {"corvane -config " + cfg + " -status -entry ''", "www.example\napi\n"},
      {"corvane -config = " + cfg + " -once -entry w", "www.example\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const ProcessResult r = RunProcess(
        {.program = "bash",
         .args = {"-c", std::string("source ") + CORVANE_SOURCE_DIR +
                            "/packaging/corvane.bash-completion && "
                            "COMP_WORDS=(" +
                            c.words +
                            ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                            "_corvane && printf '%s\\n' \"${COMPREPLY[@]}\""}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace corvane
