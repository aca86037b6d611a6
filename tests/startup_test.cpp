// End-to-end tests of what the agent does with its configuration beyond
// loading it, at start-up and when SIGHUP (systemctl reload) makes it read
// the file again: the settings it ignores or cannot use, the directories it
// makes, the configured access of files already deployed, and the lock of
// its state directory (the harness: internal/testsupport/e2e.hpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/permissions.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
// The parsed log and the files, as every test here reads them.
using testsupport::AttrKeys, testsupport::Find, testsupport::Messages,
    testsupport::Records, testsupport::ReadFile, testsupport::WriteFile;
using testsupport::ProcessResult;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

using StartupE2E = testsupport::E2E;

// What would otherwise fail silently or only at the next rotation is told
// at once, and nothing else changes: the typo is still ignored (the file
// gets the default mode), the entry whose owner does not exist still fails
// at its deployment, the other is deployed. Directories the agent makes for
// certificates and for the metrics file are named.
TEST_F(StartupE2E, WarnsOfKeysOwnersAndGroupsThatDoNotResolve) {
  Serve("good", {"G1"});
  Serve("bad", {"B1"});
  const std::string tls = dir.Join("new/tls"), prom = dir.Join("prom");
  const ProcessResult r = RunOnce(Config(
      Entry("good", tls + "/good.pem", "    access: {permission: \"0644\"}\n") +
          Entry("bad", dir.Join("bad.pem"),
                "    access: {owner: corvane-no-user, group: "
                "corvane-no-group}\n"),
      {.top =
           "poll_intervall: 60\nmetrics_file: " + prom + "/corvane.prom\n"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto recs = Records(r.out);
  EXPECT_EQ(Messages(recs),
            (std::vector<std::string>{
                "unknown configuration key", "unknown configuration key",
                "unknown owner", "unknown group", "created directory",
                "created directory", "updated certificate files", "error",
                "state saved", "created directory", "poll failed"}));
  const struct {
    size_t at;
    std::vector<std::string> keys;
    std::string key, value;
  } attrs[] = {
      {0, {"key"}, "key", "poll_intervall"},
      {1, {"key"}, "key", "ssl[0].access.permission"},
      {2, {"name", "owner"}, "owner", "corvane-no-user"},
      {3, {"name", "group"}, "group", "corvane-no-group"},
      {4, {"path"}, "path", dir.Join("new")},
      {5, {"path"}, "path", tls},
      {9, {"path"}, "path", prom},
  };
  for (const auto& a : attrs) {
    SCOPED_TRACE(a.at);
    EXPECT_EQ(AttrKeys(recs[a.at]), a.keys);
    EXPECT_EQ(recs[a.at][a.key], a.value);
  }
  EXPECT_EQ(recs[2]["name"], "bad");
  EXPECT_TRUE(recs[7]["err"].get<std::string>().starts_with(
      "lookup user \"corvane-no-user\""))
      << recs[7];
  EXPECT_EQ(statOf(tls + "/good.pem").st_mode & 07777, 0600u);

  // Made once: the next run finds them.
  const auto again = Records(
      RunOnce(Config(Entry("good", tls + "/good.pem"),
                     {.top = "metrics_file: " + prom + "/corvane.prom\n"}))
          .out);
  EXPECT_TRUE(Find(again, "created directory").empty()) << again.size();
}

// Over plain HTTP the configuration names no ca_file of its own, so each
// credential setting can name a file that cannot be used: each is named at
// start-up with the error a request will meet, the agent runs its cycle,
// and the request fails as it always did.
class PlainStartupE2E : public testsupport::E2E {
 protected:
  PlainStartupE2E() : E2E(Scheme::kHttp) {}
};

TEST_F(PlainStartupE2E, WarnsOfCredentialFilesItCannotUse) {
  const std::string ca = dir.Join("missing-ca.pem"), cert = dir.Join("c.crt"),
                    key = dir.Join("missing.key"), token = dir.Join("token");
  WriteFile(dir.Join("real.crt"), "-----BEGIN CERTIFICATE-----\n");
  ASSERT_EQ(symlink(dir.Join("real.crt").c_str(), cert.c_str()), 0);
  WriteFile(token, "\n  secret on the second line\n", 0600);
  Serve("web", {"W1"});
  const ProcessResult r = RunOnce(
      Config(Entry("web", dir.Join("web.pem")),
             {.server = "  ca_file: " + ca + "\n  client_cert: " + cert +
                        "\n  client_key: " + key + "\n  token_file: " + token +
                        "\n"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto recs = Records(r.out);
  const auto warned = Find(recs, "credential file unusable");
  const std::pair<std::string, std::string> want[] = {
      {ca, "server.ca_file: open " + ca + ": No such file or directory"},
      {cert, "server.client_cert: open " + cert + ": is a symbolic link"},
      {key, "server.client_key: open " + key + ": No such file or directory"},
      {token,
       "server.token_file: " + token + ": the first line holds no token"},
  };
  ASSERT_EQ(warned.size(), std::size(want)) << r.out;
  for (size_t i = 0; i < warned.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(AttrKeys(warned[i]), (std::vector<std::string>{"path", "err"}));
    EXPECT_EQ(warned[i]["path"], want[i].first);
    EXPECT_EQ(warned[i]["err"], want[i].second);
  }
  EXPECT_EQ(recs[0]["msg"], "credential file unusable");
  const auto errors = Find(recs, "error", "web");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["err"], want[0].second);
  EXPECT_EQ(certs.Requests().size(), 0u);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

// A changed mode or owner reaches files whose certificate did not change:
// at start-up, with one stat per file, in place (same inode, same mtime, no
// download); a second start finds nothing to do.
TEST_F(StartupE2E, ConfiguredAccessReachesDeployedFilesAtStart) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "changing owners needs root";
  const std::string cert = dir.Join("tls/web.crt"),
                    key = dir.Join("tls/web.key");
  WriteFile(cert, CertFile("web", "S1"));
  WriteFile(key, KeyFile("web", "S1"));
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1"}})");
  Serve("web", {"S1"});
  const struct stat cert_before = statOf(cert), key_before = statOf(key);
  const std::string cfg = Config(
      "  - name: web\n    path: {cert: " + cert + ", key: " + key +
      "}\n    access: {permissions: \"0640\", owner: nobody, group: daemon}\n");

  ProcessResult r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = Records(r.out);
  ASSERT_EQ(Messages(recs), (std::vector<std::string>{"file access updated",
                                                      "file access updated"}));
  for (size_t i = 0; i < 2; ++i) {
    const std::string& path = i == 0 ? cert : key;
    const struct stat& before = i == 0 ? cert_before : key_before;
    SCOPED_TRACE(path);
    EXPECT_EQ(recs[i]["path"], path);
    EXPECT_EQ(recs[i]["mode"], "0640");
    EXPECT_EQ(recs[i]["owner"], testsupport::kNobodyUID);
    EXPECT_EQ(recs[i]["group"], 1);  // daemon
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, testsupport::kNobodyUID);
    EXPECT_EQ(after.st_gid, 1u);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  EXPECT_EQ(ReadFile(key), KeyFile("web", "S1"));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 0u);

  r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// One agent per state directory. A second long-running agent gives up at
// once; a one-shot run waits up to server.timeout for the holder, gives up
// the same way, and runs as soon as the holder has gone within that time.
TEST_F(StartupE2E, OneAgentPerStateDirectory) {
  Serve("web", {"W1"});
  const std::string entry = Entry("web", dir.Join("web.pem"));
  // The holder's own first cycle is not what is measured: it gets a
  // timeout a slow build's TLS handshake fits in. The others, started with
  // the file rewritten once it runs, wait for the lock for their
  // server.timeout, a second.
  std::string cfg = Config(entry, {.timeout = "20s", .poll_interval = "1h"});
  testsupport::Child holder;
  ASSERT_TRUE(holder.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(holder.WaitForOutput("\"msg\":\"state saved\"")) << holder.out();
  cfg = Config(entry, {.timeout = "1s", .poll_interval = "1h"});
  EXPECT_EQ(statOf(dir.Join("temp/lock")).st_mode & 07777, 0600u);

  for (const Mode mode : {Mode::kContinuous, Mode::kOnce}) {
    SCOPED_TRACE(mode == Mode::kOnce ? "once" : "continuous");
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = testsupport::RunProcess(Options(cfg, mode));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "start-up abandoned (see the log)\n");
    const auto recs = Records(r.out);
    ASSERT_EQ(Messages(recs),
              std::vector<std::string>{"state directory in use"});
    EXPECT_EQ(recs[0]["level"], "ERROR");
    EXPECT_EQ(AttrKeys(recs[0]), std::vector<std::string>{"path"});
    EXPECT_EQ(recs[0]["path"], "temp/lock");
    if (mode == Mode::kOnce) {
      EXPECT_GE(took, 1s);
    } else {
      EXPECT_LT(took, testsupport::Scaled(1s));
    }
  }
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 1u);  // the holder's

  cfg = Config(entry, {.timeout = "20s", .poll_interval = "1h"});
  testsupport::Child waiting;
  ASSERT_TRUE(waiting.Start(Options(cfg, Mode::kOnce)));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(testsupport::Alive(waiting.pid()));
  std::chrono::milliseconds took{};
  ProcessResult r = Stop(holder, took);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = waiting.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 2u);
}

// The agent starts against the wrong service with two entries and an
// interval of an hour. The operator mends the file (the right service, one
// entry replaced by another, a short interval; with a typo and a changed
// error-reporter release) and reloads: the next cycle uses all of it, the
// rhythm is the new one, the typo is named, the release is said to need a
// restart, the figures of the entry that stayed are kept and those of the
// one removed are gone. A broken file then is refused and the agent
// carries on with the configuration it has.
TEST_F(StartupE2E, HangupTakesUpTheEditedConfigurationAndRefusesABrokenOne) {
  testsupport::HttpServer elsewhere;  // answers 404 to everything
  Serve("a", {"A1"});
  Serve("b", {"B1"});
  const std::string metrics = dir.Join("corvane.prom");
  const std::string top = "metrics_file: " + metrics + "\n";
  base_url = elsewhere.URL();
  const std::string cfg =
      Config(Entry("a", dir.Join("a.pem")) + Entry("gone", dir.Join("g.pem")),
             {.poll_interval = "1h", .top = top});
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(AwaitErrors(child, "gone", 1)) << child.out();

  base_url = "";
  Config(Entry("a", dir.Join("a.pem")) + Entry("b", dir.Join("b.pem")),
         {.poll_interval = "200ms",
          .top = top + "poll_intervall: 1h\n",
          .sentry = "  release: next\n"});
  child.Signal(SIGHUP);
  // One cycle on demand, then the new rhythm without another signal.
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/b", 3, testsupport::Scaled(20s)))
      << child.out() << child.err();

  WriteFile(cfg, "server: {base_url: ''}\n");
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"configuration not reloaded\""))
      << child.out();
  const size_t asked = certs.CountRequests("/api/v1/cert/b");
  ASSERT_TRUE(certs.WaitForRequests("/api/v1/cert/b", asked + 2,
                                    testsupport::Scaled(20s)))
      << child.out();
  // Read while the agent runs: the last whole cycle's figures (a stop
  // would fail the entries of a cycle under way as cancelled). a's failure
  // before the reload still counts; its success since shows.
  const std::string text = ReadFile(metrics);
  const auto value = [&](const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(series)) return line.substr(line.rfind(' ') + 1);
    }
    return std::string("absent");
  };
  EXPECT_EQ(value("corvane_entry_failures_total{name=\"a\""), "1") << text;
  EXPECT_EQ(value("corvane_entry_last_cycle_success{name=\"a\""), "1") << text;
  EXPECT_EQ(value("corvane_entry_last_cycle_success{name=\"b\""), "1") << text;
  EXPECT_EQ(text.find("\"gone\""), std::string::npos) << text;
  std::chrono::milliseconds took{};
  const ProcessResult r = Stop(child, took);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto recs = Records(r.out);
  std::vector<std::string> about_config;
  for (const std::string& msg : Messages(recs)) {
    if (msg.find("config") != std::string::npos) about_config.push_back(msg);
  }
  EXPECT_EQ(
      about_config,
      (std::vector<std::string>{
          "unknown configuration key", "configuration change needs a restart",
          "configuration reloaded", "configuration not reloaded"}));
  EXPECT_EQ(Find(recs, "unknown configuration key")[0]["key"],
            "poll_intervall");
  EXPECT_EQ(Find(recs, "configuration change needs a restart")[0]["key"],
            "sentry.release");
  EXPECT_EQ(Find(recs, "configuration reloaded")[0]["path"], cfg);
  EXPECT_EQ(Find(recs, "configuration not reloaded")[0]["err"],
            "server.base_url is required\nssl list must not be empty");
  EXPECT_EQ(Find(recs, "updated certificate files", "a").size(), 1u);
  EXPECT_EQ(Find(recs, "updated certificate files", "b").size(), 1u);
  EXPECT_EQ(ReadFile(dir.Join("b.pem")), Bundle("b", "B1"));
  EXPECT_EQ(State(),
            nlohmann::json::parse(R"({"serial_by_name":{"a":"A1","b":"B1"}})"));
}

}  // namespace
}  // namespace corvane
