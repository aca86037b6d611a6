// End-to-end tests of the agent (the harness: internal/testsupport/e2e.hpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fileio.hpp"
#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/permissions.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::AttrKeys;
using testsupport::Find;
using testsupport::kEnvelopePath;
using testsupport::LeftoverTemps;
using testsupport::LogRecord;
using testsupport::Messages;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::Records;
using testsupport::Scaled;
using testsupport::WriteFile;

struct FileInfo {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  ino_t ino;
  struct timespec mtime;
};

FileInfo info(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino, st.st_mtim};
}

using AgentE2E = testsupport::E2E;

// Starts the agent as `opts` says and kills it with SIGKILL while its
// first action runs (the stand-in told to hang on it with HangOn), then
// lets the stand-in go on.
void killDuringAction(const testsupport::FakeSystemctl& systemctl,
                      const testsupport::ProcessOptions& opts) {
  testsupport::Child child;
  ASSERT_TRUE(child.Start(opts));
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"service action\"")) << child.out();
  const auto deadline = std::chrono::steady_clock::now() + Scaled(20s);
  while (systemctl.Actions().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(systemctl.Actions().size(), 1u);
  child.Signal(SIGKILL);
  (void)child.Wait();
  systemctl.Release();
}

TEST_F(AgentE2E, RotatedCertificateInBothLayoutsThenQuietCycle) {
  const std::string web_cert = dir.Join("tls/web.crt"),
                    web_key = dir.Join("tls/web.key");
  const std::string mail = dir.Join("tls/mail.pem");
  WriteFile(web_cert, CertFile("web", "S1"));
  WriteFile(web_key, KeyFile("web", "S1"));
  WriteFile(mail, "deployed before\n");
  for (const std::string& f : {web_cert, web_key}) {  // as configured below
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(mail.c_str(), 0600), 0);
  ASSERT_EQ(chown(mail.c_str(), 1, 1), 0);
  WriteFile(StatePath(),
            R"({"serial_by_name":{"web":"S1","mail":"M1","gone":"G"}})");
  Serve("web", {"S1", "S2"});
  Serve("mail", {"M2"});
  const std::string cfg = Config(
      "  - name: web\n"
      "    path: {cert: " +
      web_cert + ", key: " + web_key +
      "}\n"
      "    access: {permissions: \"0640\", owner: nobody}\n"
      "    service: [{name: nginx.service, action: reload}, {name: x.service, "
      "action: none}]\n"
      "  - name: mail\n"
      "    key_first: true\n"
      "    path: {full: " +
      mail +
      "}\n"
      "    access: {owner: \"1\", group: daemon}\n"
      "    service: [{name: postfix.service}]\n");

  ProcessResult r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto recs = Records(r.out);
  EXPECT_EQ(Messages(recs),
            (std::vector<std::string>{
                "updated certificate files", "service action",
                "service action skipped", "updated certificate files",
                "service action", "state saved"}));
  EXPECT_EQ(recs[0]["name"], "web");
  EXPECT_EQ(recs[0]["serial"], "S2");
  EXPECT_EQ(AttrKeys(recs[1]), (std::vector<std::string>{"service", "action"}));
  EXPECT_EQ(recs[1]["action"], "reload");
  EXPECT_EQ(recs[4]["action"], "reload_or_restart");
  EXPECT_EQ(recs[5]["state_file"], "temp/state.json");
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"reload nginx.service",
                                      "reload postfix.service"}));

  EXPECT_EQ(ReadFile(web_cert), CertFile("web", "S2"));
  EXPECT_EQ(ReadFile(web_key), KeyFile("web", "S2"));
  EXPECT_EQ(ReadFile(mail), KeyFile("mail", "M2") + CertFile("mail", "M2"));
  const FileInfo wc = info(web_cert), wk = info(web_key), m = info(mail);
  EXPECT_EQ(wc.uid, 65534u);
  EXPECT_EQ(wc.gid, 65534u);  // nobody's primary group
  EXPECT_EQ(wc.mode, 0640u);
  EXPECT_EQ(wk.uid, 65534u);
  EXPECT_EQ(m.uid, 1u);
  EXPECT_EQ(m.gid, 1u);
  EXPECT_EQ(m.mode, 0600u);
  EXPECT_EQ(
      State(),
      json::parse(R"({"serial_by_name":{"web":"S2","mail":"M2","gone":"G"}})"));
  EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(ReportCount(), 0u);

  // The next cycle asks once per entry and touches nothing.
  const FileInfo st_before = info(StatePath());
  const size_t requests = certs.Requests().size();
  r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(certs.Requests().size(), requests + 2);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 2u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/mail"), 2u);
  for (const auto& [path, before] : {std::pair{web_cert, wc},
                                     {web_key, wk},
                                     {mail, m},
                                     {StatePath(), st_before}}) {
    SCOPED_TRACE(path);
    const FileInfo after = info(path);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  }
  EXPECT_EQ(systemctl.Calls().size(), 2u);
}

// on_failure: rollback end to end: a reload the unit refuses puts the old
// bundle back and acts again, the run fails (exit 1) with one rollback
// record, the entry's failure and one report tagged with the failing
// service, the state file names S1 again, and the next run holds the
// serial back without touching anything. A transaction the ledger shows
// unfinished (a run killed after its renames) is rolled back at the start of
// the next cycle.
TEST_F(AgentE2E, RefusedReloadIsRolledBackAndHeldBack) {
  const std::string web = dir.Join("tls/web.pem");
  WriteFile(web, Bundle("web", "S1"), 0600);
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1"}})");
  const FileInfo before = info(web);
  Serve("web", {"S2"});
  const std::string cfg =
      Config(Entry("web", web,
                   "    on_failure: rollback\n"
                   "    service: [{name: nginx.service, action: reload}]\n"));
  systemctl.FailOnce("reload nginx.service");

  ProcessResult r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
  EXPECT_EQ(info(web).ino, before.ino);
  EXPECT_EQ(systemctl.Actions(),
            (std::vector<std::string>{"reload nginx.service",
                                      "reload nginx.service"}));
  auto recs = Records(r.out);
  ASSERT_EQ(Find(recs, "deployment rolled back").size(), 1u) << r.out;
  const auto errors = Find(recs, "error");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["name"], "web");
  const std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("tags"), (json{{"name", "web"},
                                        {"serial", "S2"},
                                        {"service", "nginx.service"},
                                        {"action", "reload"},
                                        {"corvane_version", CORVANE_VERSION}}));
  // The record withdrawn before the renames names the files put back.
  EXPECT_EQ(State()["serial_by_name"]["web"], "S1");

  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(Messages(Records(r.out)),
            (std::vector<std::string>{"deployment held back", "poll failed"}));
  EXPECT_EQ(systemctl.Actions().size(), 2u);

  // The files of S3 in place and the ledger's record of that transaction,
  // as a run killed after its renames leaves them.
  const std::string prev = dir.Join("tls/.corvane-prev-web.pem");
  ASSERT_EQ(::link(web.c_str(), prev.c_str()), 0);
  WriteFile(web + ".new", Bundle("web", "S3"), 0600);
  ASSERT_EQ(::rename((web + ".new").c_str(), web.c_str()), 0);
  json ledger = json::parse(ReadFile(dir.Join("temp/ledger.json")));
  ledger["entries"]["web"]["deployment"] = {
      {"serial", "S3"}, {"files", {{{"path", web}, {"absent", false}}}}};
  WriteFile(dir.Join("temp/ledger.json"), ledger.dump());
  Serve("web", {"S1"});
  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  recs = Records(r.out);
  const auto finished = Find(recs, "deployment finished at start");
  ASSERT_EQ(finished.size(), 1u) << r.out;
  EXPECT_EQ(finished[0]["serial"], "S3");
  EXPECT_EQ(finished[0]["outcome"], "rolled back");
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
  EXPECT_FALSE(std::filesystem::exists(prev));
  EXPECT_EQ(State()["serial_by_name"]["web"], "S1");

  // A reserved link that no recorded transaction owns (a run killed before
  // it recorded its transaction) goes at the next start, even when the
  // entry has nothing to deploy.
  ASSERT_EQ(::link(web.c_str(), prev.c_str()), 0);
  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(prev));
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
}

// The same under service_actions: per_cycle with two entries on one unit:
// both bundles go in, the unit is reloaded once and refuses, both go back
// and it is reloaded once more; each entry is rolled back and reported.
TEST_F(AgentE2E, PerCycleRefusedReloadRollsBackEveryEntryOfTheUnit) {
  std::string ssl;
  for (const char* name : {"web", "api"}) {
    const std::string path = dir.Join(std::string("tls/") + name + ".pem");
    WriteFile(path, Bundle(name, "S1"), 0600);
    Serve(name, {"S2"});
    ssl += Entry(name, path,
                 "    on_failure: rollback\n"
                 "    service: [{name: nginx.service, action: reload}]\n");
  }
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1","api":"S1"}})");
  systemctl.FailOnce("reload nginx.service");

  const ProcessResult r =
      RunOnce(Config(ssl, {.top = "service_actions: per_cycle\n"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(systemctl.Actions(),
            (std::vector<std::string>{"reload nginx.service",
                                      "reload nginx.service"}));
  const auto recs = Records(r.out);
  const auto rolled = Find(recs, "deployment rolled back");
  ASSERT_EQ(rolled.size(), 2u) << r.out;
  EXPECT_EQ(rolled[0]["name"], "web");
  EXPECT_EQ(rolled[1]["name"], "api");
  EXPECT_EQ(Events().size(), 2u);
  for (const char* name : {"web", "api"}) {
    EXPECT_EQ(ReadFile(dir.Join(std::string("tls/") + name + ".pem")),
              Bundle(name, "S1"));
    EXPECT_EQ(State()["serial_by_name"][name], "S1");
  }
  EXPECT_EQ(testsupport::ListWithPrefix(dir.Join("tls"), ".corvane-prev-"),
            std::vector<std::string>{});
}

// One entry with outputs for nginx (fullchain 0644, key 0600) and haproxy
// (bundle of nobody's group): deployed with each output's access, left
// alone by the next cycle, and, when a rotation's reload is refused under
// on_failure: rollback, every output is put back.
TEST_F(AgentE2E, OutputsAreDeployedTogetherAndRolledBackTogether) {
  const std::string fullchain = dir.Join("nginx/web.fullchain.pem"),
                    key = dir.Join("nginx/web.key"),
                    bundle = dir.Join("haproxy/web.pem");
  Serve("web", {"S1"});
  const std::string cfg = Config(
      "  - name: web\n"
      "    on_failure: rollback\n"
      "    outputs:\n"
      "      - {path: " +
      fullchain +
      ", content: fullchain, mode: 0644}\n"
      "      - {path: " +
      key +
      ", content: key, mode: 0600}\n"
      "      - {path: " +
      bundle +
      ", content: bundle, group: nogroup, "
      "mode: 0640}\n"
      "    service: [{name: nginx.service, action: reload}]\n");
  ProcessResult r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Messages(Records(r.out)),
            (std::vector<std::string>{"created directory", "created directory",
                                      "updated certificate files",
                                      "service action", "state saved"}));
  // The service's key is PKCS#8 already: written as sent.
  EXPECT_EQ(ReadFile(fullchain), CertFile("web", "S1"));
  EXPECT_EQ(ReadFile(key), KeyFile("web", "S1"));
  EXPECT_EQ(ReadFile(bundle), Bundle("web", "S1"));
  EXPECT_EQ(info(fullchain).mode, 0644u);
  EXPECT_EQ(info(key).mode, 0600u);
  EXPECT_EQ(info(bundle).mode, 0640u);
  EXPECT_EQ(info(bundle).gid, 65534u);
  EXPECT_EQ(info(key).gid, 0u);

  r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  Serve("web", {"S2"});
  systemctl.FailOnce("reload nginx.service");
  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(Find(Records(r.out), "deployment rolled back").size(), 1u) << r.out;
  EXPECT_EQ(ReadFile(fullchain), CertFile("web", "S1"));
  EXPECT_EQ(ReadFile(key), KeyFile("web", "S1"));
  EXPECT_EQ(ReadFile(bundle), Bundle("web", "S1"));
  EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
}

// A service acted on by systemctl, or by a command of its own in its place.
struct OwedCase {
  const char* name;
  std::string service;  // the service's YAML, in a flow mapping
  std::string action;   // the stand-in's log line of its action
  nlohmann::json owed;  // the ledger's record of it
};

class OwedAction : public testsupport::E2E,
                   public ::testing::WithParamInterface<OwedCase> {};

// A run killed between its renames and its action leaves the action owed
// in the ledger (saved before the first rename), and the next run, which
// finds the files already matching, does it; nothing is owed after that.
// A command's arguments stay out of the ledger (anyone may read it): the
// next run takes them from the configuration.
TEST_P(OwedAction, ActionOwedByAKilledRunIsRunAtTheNextStart) {
  const OwedCase& c = GetParam();
  systemctl.AddCommand("hup");
  const std::string web = dir.Join("tls/web.pem");
  WriteFile(web, Bundle("web", "S1"), 0600);
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1"}})");
  Serve("web", {"S2"});
  const std::string cfg =
      Config(Entry("web", web, "    service: [{" + c.service + "}]\n"));
  systemctl.HangOn(c.action);
  // Killed while the action runs.
  killDuringAction(systemctl, Options(cfg, Mode::kContinuous));
  if (HasFatalFailure()) return;
  const std::string left = ReadFile(dir.Join("temp/ledger.json"));
  EXPECT_EQ(json::parse(left)["entries"]["web"]["owed"],
            (json{{"serial", "S2"}, {"actions", {c.owed}}}));
  EXPECT_EQ(left.find("secret"), std::string::npos) << left;
  EXPECT_EQ(ReadFile(web), Bundle("web", "S2"));

  ProcessResult r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = Records(r.out);
  EXPECT_EQ(Messages(recs),
            (std::vector<std::string>{"serial updated but files already match",
                                      "service action", "owed action run",
                                      "state saved"}));
  const auto owed = Find(recs, "owed action run");
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(owed[0]["service"], "nginx.service");
  EXPECT_EQ(owed[0]["action"], "reload");
  EXPECT_EQ(systemctl.Actions(),
            (std::vector<std::string>{c.action, c.action}));
  EXPECT_EQ(State()["serial_by_name"]["web"], "S2");
  const json ledger = json::parse(ReadFile(dir.Join("temp/ledger.json")));
  EXPECT_FALSE(ledger["entries"].contains("web") &&
               ledger["entries"]["web"].contains("owed"));

  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(systemctl.Actions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    , OwedAction,
    ::testing::Values(
        OwedCase{"systemctl",
                 "name: nginx.service, action: reload",
                 "reload nginx.service",
                 {{"service", "nginx.service"}, {"action", "reload"}}},
        OwedCase{"command",
                 "name: nginx.service, action: reload, command: [hup, "
                 "--token, secret]",
                 "hup --token secret",
                 {{"service", "nginx.service"},
                  {"action", "reload"},
                  {"command", "hup"}}}),
    [](const ::testing::TestParamInfo<OwedCase>& param) {
      return std::string(param.param.name);
    });

// How the start after a run killed inside a transaction finds it.
struct FinishCase {
  const char* name;
  bool partial;     // the key's rename had not happened yet
  bool finished;    // the reserved links were dropped, the ledger not saved
  bool refuse;      // the unit refuses every reload from the start on
  bool serves_old;  // the check finds the old certificate served
  const char* outcome;
  // What the start's run leaves: the serial of the files, the one the state
  // file records (none: nullptr) and its exit status.
  const char* ends_with;
  const char* recorded;
  int exit_code;
};

class FinishAtStart : public testsupport::E2E,
                      public ::testing::WithParamInterface<FinishCase> {};

// A run killed while it reloads the unit, its renames done, leaves its
// transaction to the next start. That keeps it only when every file is the
// one written and the unit then proves it (the serial recorded at once);
// otherwise the previous files go back with their serial, and a serial that
// failed its proof is held back. Either way no reserved link and no open
// transaction are left, and the files are of one generation.
TEST_P(FinishAtStart, KilledTransactionIsRolledForwardOnlyWithProof) {
  const FinishCase& c = GetParam();
  const std::string cert = dir.Join("tls/web.crt"),
                    key = dir.Join("tls/web.key");
  WriteFile(cert, CertFile("web", "S1"), 0600);
  WriteFile(key, KeyFile("web", "S1"), 0600);
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1"}})");
  const char* served = c.serves_old ? "S1" : "S2";
  WriteFile(dir.Join("served.crt"), CertFile("web", served));
  WriteFile(dir.Join("served.key"), KeyFile("web", served));
  testsupport::HttpServer server(testsupport::HttpServer::Tls{
      dir.Join("served.crt"), dir.Join("served.key")});
  Serve("web", {"S2"});
  const std::string cfg =
      Config("  - name: web\n    path: {cert: " + cert + ", key: " + key +
             "}\n"
             "    on_failure: rollback\n"
             "    service: [{name: nginx.service, action: reload, check: "
             "'127.0.0.1:" +
             std::to_string(server.port()) + "'}]\n");
  systemctl.HangOn("reload nginx.service");
  killDuringAction(systemctl, Options(cfg, Mode::kContinuous));
  if (HasFatalFailure()) return;
  const std::string prev_key = dir.Join("tls/.corvane-prev-web.key");
  ASSERT_EQ(ReadFile(key), KeyFile("web", "S2"));
  ASSERT_TRUE(std::filesystem::exists(prev_key));
  const ino_t written = info(cert).ino;
  // Held open, so that its inode number cannot go to a file written later.
  const UniqueFd written_fd(::open(cert.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(written_fd.valid());
  if (c.partial) {
    // As a kill between the two renames leaves it: the key's name still
    // the previous inode, its reserved link beside it.
    ASSERT_EQ(::link(prev_key.c_str(), (key + ".old").c_str()), 0);
    ASSERT_EQ(::rename((key + ".old").c_str(), key.c_str()), 0);
  }
  // For good: a FailOnce could be taken by the killed run's reload, which
  // goes on once released.
  if (c.finished) {
    ASSERT_TRUE(std::filesystem::remove(prev_key));
    ASSERT_TRUE(std::filesystem::remove(dir.Join("tls/.corvane-prev-web.crt")));
  }
  if (c.refuse) systemctl.FailOn("reload nginx.service");

  const ProcessResult r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  const auto recs = Records(r.out);
  const auto finished = Find(recs, "deployment finished at start");
  ASSERT_EQ(finished.size(), 1u) << r.out;
  EXPECT_EQ(finished[0]["serial"], "S2");
  EXPECT_EQ(finished[0]["outcome"], c.outcome);
  EXPECT_EQ(ReadFile(cert), CertFile("web", c.ends_with));
  EXPECT_EQ(ReadFile(key), KeyFile("web", c.ends_with));
  // Never a serial the files do not hold.
  if (c.recorded == nullptr) {
    EXPECT_FALSE(State()["serial_by_name"].contains("web")) << State();
  } else {
    EXPECT_EQ(State()["serial_by_name"]["web"], c.recorded);
  }
  // A partial transaction's certificate went back before the cycle wrote
  // it anew; the others are still the file the killed run wrote.
  if (std::string(c.ends_with) == "S2") {
    EXPECT_EQ(info(cert).ino != written, c.partial);
  }
  EXPECT_EQ(testsupport::ListWithPrefix(dir.Join("tls"), "."),
            std::vector<std::string>{});
  const json ledger = json::parse(ReadFile(dir.Join("temp/ledger.json")));
  EXPECT_FALSE(ledger["entries"]["web"].contains("deployment"));
  // A rolled back proof holds the serial back; a partial commit proved
  // nothing, and the cycle deploys the serial anew.
  EXPECT_EQ(Find(recs, "deployment held back").size(),
            c.exit_code == 0 ? 0u : 1u)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    , FinishAtStart,
    ::testing::Values(
        FinishCase{"proven", false, false, false, false, "rolled forward", "S2",
                   "S2", 0},
        FinishCase{"refused", false, false, true, false, "rolled back", "S1",
                   "S1", 1},
        FinishCase{"old_leaf_served", false, false, false, true, "rolled back",
                   "S1", "S1", 1},
        FinishCase{"partial", true, false, false, false, "rolled back", "S2",
                   "S2", 0},
        // Nothing is left to put back, so nothing vouches for the files.
        FinishCase{"finished_then_refused", false, true, true, false,
                   "rolled back", "S2", nullptr, 1}),
    [](const ::testing::TestParamInfo<FinishCase>& param) {
      return std::string(param.param.name);
    });

// A command in place of systemctl under on_failure: rollback: it fails, so
// the previous files (here a certificate and a key of their own owner and
// mode) go back and it runs once more; no systemctl runs at all (no unit
// to query, wait for or prove). The next serial, accepted, stays.
TEST_F(AgentE2E, FailedCommandIsRolledBackWithoutSystemctl) {
  systemctl.AddCommand("hup");
  const std::string cert = dir.Join("tls/web.crt"),
                    key = dir.Join("tls/web.key");
  WriteFile(cert, CertFile("web", "S1"), 0640);
  WriteFile(key, KeyFile("web", "S1"), 0640);
  for (const std::string& f : {cert, key}) {  // as configured below
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  }
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1"}})");
  const FileInfo cert_before = info(cert), key_before = info(key);
  Serve("web", {"S2"});
  const std::string cfg = Config(
      "  - name: web\n    path: {cert: " + cert + ", key: " + key + "}\n" +
      "    access: {permissions: \"0640\", owner: nobody}\n"
      "    on_failure: rollback\n"
      "    service: [{name: app, command: [hup, web]}]\n");
  systemctl.FailOnce("hup web");

  ProcessResult r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(ReadFile(cert), CertFile("web", "S1"));
  EXPECT_EQ(ReadFile(key), KeyFile("web", "S1"));
  for (const auto& [path, before] :
       {std::pair{cert, cert_before}, std::pair{key, key_before}}) {
    const FileInfo after = info(path);
    EXPECT_EQ(after.ino, before.ino) << path;
    EXPECT_EQ(after.mode, before.mode) << path;
    EXPECT_EQ(after.uid, before.uid) << path;
  }

  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"hup web", "hup web"}));
  const auto recs = Records(r.out);
  const auto rolled = Find(recs, "deployment rolled back");
  ASSERT_EQ(rolled.size(), 1u) << r.out;
  EXPECT_TRUE(rolled[0]["err"].get<std::string>().starts_with(
      "hup [web] failed: exit status 1 (output="))
      << r.out;
  const auto acted = Find(recs, "service action");
  ASSERT_EQ(acted.size(), 2u) << r.out;
  EXPECT_EQ(acted[0]["service"], "app");
  EXPECT_EQ(acted[0]["action"], "reload_or_restart");
  EXPECT_EQ(acted[0]["command"], "hup");
  // The files are S1's again, and so is the record.
  EXPECT_EQ(State()["serial_by_name"]["web"], "S1");

  Serve("web", {"S3"});
  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(cert), CertFile("web", "S3"));
  EXPECT_EQ(ReadFile(key), KeyFile("web", "S3"));
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"hup web", "hup web", "hup web"}));
  EXPECT_EQ(State()["serial_by_name"]["web"], "S3");
  EXPECT_TRUE(LeftoverTemps(dir.path()).empty());
}

// on_failure: retry end to end. A run killed during its reload leaves the
// retry owed in the ledger (saved before the first rename), and the next
// run does the reload and records the serial. A unit that then fails its
// proof keeps the new files and the entry failing (exit 1, no serial); the
// running agent tries again at the next cycle and then less and less often,
// a new serial is deployed at once, and once the unit is mended the owed
// reload passes and the serial is recorded.
TEST_F(AgentE2E, RetryOwesTheActionsUntilTheyPass) {
  const std::string web = dir.Join("tls/web.pem");
  WriteFile(web, Bundle("web", "S1"), 0600);
  WriteFile(StatePath(), R"({"serial_by_name":{"web":"S1"}})");
  Serve("web", {"S2"});
  const std::string cfg =
      Config(Entry("web", web,
                   "    on_failure: retry\n"
                   "    service: [{name: nginx.service, action: reload}]\n"),
             {.poll_interval = "100ms"});
  const auto owed = [&] {
    const json ledger = json::parse(ReadFile(dir.Join("temp/ledger.json")));
    return ledger["entries"]
        .value("web", json::object())
        .value("retry", json(nullptr));
  };
  const auto reloads = [&] { return systemctl.Actions().size(); };
  systemctl.HangOn("reload nginx.service");
  killDuringAction(systemctl, Options(cfg, Mode::kContinuous));
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadFile(web), Bundle("web", "S2"));
  EXPECT_EQ(State()["serial_by_name"].count("web"), 0u);
  EXPECT_EQ(owed()["serial"], "S2");
  EXPECT_EQ(owed()["tries"], 0);

  ProcessResult r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Messages(Records(r.out)),
            (std::vector<std::string>{"service action", "owed action run",
                                      "state saved"}));
  EXPECT_EQ(reloads(), 2u);
  EXPECT_EQ(State()["serial_by_name"]["web"], "S2");
  EXPECT_TRUE(owed().is_null());

  // The unit fails after its reload: the files stay, nothing is recorded.
  systemctl.SetState("nginx.service", "failed", "failed", "exit-code");
  Serve("web", {"S3"});
  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(ReadFile(web), Bundle("web", "S3"));
  EXPECT_EQ(State()["serial_by_name"].count("web"), 0u);
  EXPECT_EQ(Find(Records(r.out), "error").size(), 1u) << r.out;
  EXPECT_EQ(reloads(), 3u);

  // At the next cycle, then after one second, two, four: far fewer tries
  // than cycles.
  testsupport::Child agent;
  ASSERT_TRUE(agent.Start(Options(cfg, Mode::kContinuous)));
  const size_t cycles = 15, before = certs.CountRequests("/api/v1/cert/web");
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/web", before + cycles, Scaled(30s)))
      << agent.out();
  const size_t tries = reloads() - 3;
  EXPECT_GE(tries, 2u) << agent.out();
  EXPECT_LT(2 * tries, cycles) << agent.out();
  EXPECT_EQ(State()["serial_by_name"].count("web"), 0u);
  EXPECT_EQ(owed()["serial"], "S3");

  // A new serial does not wait for that back-off; it fails alike, and
  // passes once the unit is mended.
  Serve("web", {"S4"});
  ASSERT_TRUE(agent.WaitUntil(
      [](const std::string& out, const std::string&) {
        const size_t at = out.find("\"msg\":\"updated certificate files\"");
        return at != std::string::npos &&
               out.find("\"msg\":\"error\"", at) != std::string::npos;
      },
      Scaled(10s)))
      << agent.out();
  EXPECT_EQ(ReadFile(web), Bundle("web", "S4"));
  systemctl.SetState("nginx.service", "active", "running", "success");
  ASSERT_TRUE(agent.WaitForOutput("\"msg\":\"owed action run\"", Scaled(20s)))
      << agent.out();
  // The cycle under way is finished first.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exit_code, 0);
  EXPECT_EQ(State()["serial_by_name"]["web"], "S4");
  EXPECT_TRUE(owed().is_null());
}

// Files that already hold the certificate are not rewritten and no unit is
// told, but the configured access reaches them: a file in place since
// before the agent (or before its access was changed) ends up as the
// configuration says, in place.
TEST_F(AgentE2E, FirstDeploymentWithFilesAlreadyInPlace) {
  const std::string full = dir.Join("tls/web.pem");
  WriteFile(full, Bundle("web", "S1"));
  ASSERT_EQ(chmod(full.c_str(), 0644), 0);
  const FileInfo before = info(full);
  Serve("web", {"S1"});
  ProcessResult r =
      RunOnce(Config(Entry("web", full,
                           "    access: {permissions: 640, owner: nobody}\n"
                           "    service: [{name: nginx.service}]\n")));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = Records(r.out);
  EXPECT_EQ(Messages(recs),
            (std::vector<std::string>{"file access updated",
                                      "serial updated but files already match",
                                      "state saved"}));
  EXPECT_EQ(AttrKeys(recs[0]),
            (std::vector<std::string>{"path", "mode", "owner", "group"}));
  EXPECT_EQ(recs[0]["path"], full);
  EXPECT_EQ(recs[0]["mode"], "0640");
  EXPECT_EQ(recs[0]["owner"], 65534);
  EXPECT_EQ(recs[0]["group"], 65534);
  const FileInfo after = info(full);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mode, 0640u);
  EXPECT_EQ(after.uid, 65534u);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{});
  EXPECT_EQ(State()["serial_by_name"]["web"], "S1");
}

// The ledger is the agent's own memory: one it cannot read is kept aside
// for a person and never stops the agent, whose run goes on as usual.
TEST_F(AgentE2E, UnreadableLedgerIsMovedAsideAndTheRunGoesOn) {
  const std::string ledger = dir.Join("temp/ledger.json");
  WriteFile(ledger, "{cut sho");
  Serve("web", {"S1"});
  ProcessResult r = RunOnce(Config(Entry("web", dir.Join("web.pem"))));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = Records(r.out);
  EXPECT_EQ(Messages(recs), (std::vector<std::string>{
                                "ledger moved aside",
                                "updated certificate files", "state saved"}));
  EXPECT_EQ(AttrKeys(recs[0]),
            (std::vector<std::string>{"path", "moved_to", "err"}));
  EXPECT_EQ(recs[0]["path"], "temp/ledger.json");
  const std::string aside = recs[0]["moved_to"];
  EXPECT_TRUE(aside.starts_with("temp/ledger.json.corrupt-")) << aside;
  EXPECT_EQ(ReadFile(dir.Join(aside)), "{cut sho");
  EXPECT_FALSE(std::filesystem::exists(ledger));
}

TEST_F(AgentE2E, ThreeEntriesMiddleOneFails) {
  Serve("a", {"A1"});
  Respond("/api/v1/cert/b", 500, "boom");
  Serve("c", {"C1"});
  std::string ssl;
  for (const char* name : {"a", "b", "c"}) {
    ssl += Entry(name, dir.Join(name) + ".pem");
  }
  ProcessResult r = RunOnce(Config(ssl));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto recs = Records(r.out);
  ASSERT_FALSE(recs.empty());
  const std::string failure =
      "GET " + certs.URL() + "/api/v1/cert/b: status=500 body=\"boom\"";
  const LogRecord& last = recs.back();
  EXPECT_EQ(last["msg"], "poll failed");
  EXPECT_EQ(last["level"], "ERROR");
  EXPECT_EQ(last["err"], "ssl \"b\": " + failure);
  const auto errors = Find(recs, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["err"], failure);
  EXPECT_EQ(AttrKeys(errors[0]), (std::vector<std::string>{"err", "name"}));
  EXPECT_EQ(errors[0]["name"], "b");
  EXPECT_EQ(ReadFile(dir.Join("a.pem")), Bundle("a", "A1"));
  EXPECT_EQ(ReadFile(dir.Join("c.pem")), Bundle("c", "C1"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("b.pem")));
  EXPECT_EQ(State(), json::parse(R"({"serial_by_name":{"a":"A1","c":"C1"}})"));
  // The report carries the entry's own error, without the cycle's wrapping.
  const auto sent = reports.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("/api/v1/cert/b: status=500"), std::string::npos);
  EXPECT_EQ(sent[0].body.find(R"(ssl \"b\")"), std::string::npos);
}

// Whatever the service answers and whatever the configuration names, the
// entry fails with one clear error, the next entry is still deployed, and
// no temporary or half-written file is left.
TEST_F(AgentE2E, BadInputFailsOnlyThatEntry) {
  struct Case {
    std::string name;
    std::string access;            // YAML of the bad entry's access
    std::function<void()> answer;  // the service's answers
    std::string err;               // the error's beginning
    std::string bad = "";          // its path; out/bad.pem when ""
  };
  const std::string base = certs.URL();
  WriteFile(dir.Join("blocker"), "a file, not a directory");
  const Case cases[] = {
      {"inactive detail", "{}",
       [this] { Serve("bad", {"S1"}, Detail::kInactive); },
       "empty response from /api/v1/cert/bad/S1"},
      {"no active", "{}",
       [this] { Respond("/api/v1/cert/bad", 200, R"([{"serial":"S1"}])"); },
       "no active certificate found from /api/v1/cert/bad"},
      {"empty serial", "{}",
       [this] { Respond("/api/v1/cert/bad", 200, R"([{"active":true}])"); },
       "no active certificate found from /api/v1/cert/bad"},
      {"unknown key", "{}",
       [this] {
         Respond("/api/v1/cert/bad", 200, R"([{"serial":"1","x":1}])");
       },
       "decode " + base + "/api/v1/cert/bad: "},
      {"null detail", "{}",
       [this] {
         Respond("/api/v1/cert/bad", 200, R"([{"serial":"S1","active":true}])");
         Respond("/api/v1/cert/bad/S1", 200, "null");
       },
       "empty response from /api/v1/cert/bad/S1"},
      {"missing user", "{owner: corvane-no-user}",
       [this] { Serve("bad", {"S1"}); },
       "lookup user \"corvane-no-user\": user: unknown user corvane-no-user"},
      {"missing group", "{group: corvane-no-group}",
       [this] { Serve("bad", {"S1"}); },
       "lookup group \"corvane-no-group\": group: unknown group "
       "corvane-no-group"},
      // The path runs through a file.
      {"target directory that cannot be created", "{}",
       [this] { Serve("bad", {"S1"}); },
       "mkdir " + dir.Join("blocker/sub") + ": ",
       dir.Join("blocker/sub/bad.pem")},
  };
  Serve("good", {"G1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    const std::string bad = c.bad.empty() ? dir.Join("out/bad.pem") : c.bad;
    const std::string good = dir.Join("out/good.pem");
    ProcessResult r =
        RunOnce(Config(Entry("bad", bad, "    access: " + c.access + "\n") +
                       Entry("good", good)));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto errors = Find(Records(r.out), "error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["name"], "bad");
    EXPECT_TRUE(errors[0]["err"].get<std::string>().starts_with(c.err))
        << errors[0]["err"];
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_EQ(ReadFile(good), Bundle("good", "G1"));
    EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
    std::filesystem::remove_all(dir.Join("out"));
    std::filesystem::remove_all(dir.Join("temp"));
  }
}

// A failed service action is captured twice (with service and action, then
// with the entry name) and reported twice, and it is not repeated on later
// cycles; SIGUSR1 and SIGUSR2 change nothing; a signal then stops the agent
// in order.
class AgentSignals : public testsupport::E2E,
                     public ::testing::WithParamInterface<int> {};

TEST_P(AgentSignals, ContinuousModeStopsInOrder) {
  const int sig = GetParam();
  systemctl.FailOn("reload nginx.service");
  systemctl.FailOn("restart nginx.service");
  Serve("web", {"S1"});
  const std::string full = dir.Join("web.pem");
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(
      Config(Entry("web", full, "    service: [{name: nginx.service}]\n")),
      Mode::kContinuous)));
  // Two more cycles after the failing one.
  ASSERT_TRUE(certs.WaitForRequests("/api/v1/cert/web", 3, Scaled(20s)))
      << child.out() << child.err();
  child.Signal(SIGUSR1);
  child.Signal(SIGUSR2);
  child.Signal(sig);
  ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto recs = Records(r.out);
  ASSERT_GE(recs.size(), 6u) << r.out;
  EXPECT_EQ(recs.back()["msg"], "agent stopped");
  recs.pop_back();
  // The signal may cut into the third cycle, whose request then fails with
  // a cancellation error that is logged; reports are no longer sent once
  // the agent is stopping.
  size_t canceled = 0;
  while (recs.size() > 5 && recs.back().value("err", "").find(
                                "context canceled") != std::string::npos) {
    recs.pop_back();
    ++canceled;
  }
  EXPECT_EQ(Messages(recs), (std::vector<std::string>{
                                "starting corvane", "updated certificate files",
                                "service action", "error", "error"}));
  EXPECT_EQ(recs[0]["poll_interval"], "200ms");
  EXPECT_EQ(recs[0]["state_file"], "temp/state.json");
  const std::string failure =
      "systemctl [restart nginx.service] failed: exit status 1 "
      "(output=\"Job for nginx.service failed.\\n\")";
  EXPECT_EQ(recs[3]["err"], failure);
  EXPECT_EQ(AttrKeys(recs[3]),
            (std::vector<std::string>{"err", "service", "action"}));
  EXPECT_EQ(recs[3]["action"], "reload_or_restart");
  EXPECT_EQ(recs[4]["err"], failure);
  EXPECT_EQ(AttrKeys(recs[4]), (std::vector<std::string>{"err", "name"}));
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"reload nginx.service",
                                      "restart nginx.service"}));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 1u);
  EXPECT_LE(canceled, 1u);
  EXPECT_EQ(ReportCount(), 2u);
  EXPECT_EQ(ReadFile(full), Bundle("web", "S1"));
  // The only change ended in a failure, so the state was not saved.
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

INSTANTIATE_TEST_SUITE_P(AgentE2E, AgentSignals,
                         ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& row) {
                           return std::string(sigabbrev_np(row.param));
                         });

// A serial whose material is broken at the service fails its entry every
// cycle. Each cycle logs the failure, which names the serial; the error
// reporter gets one event for it, tagged with the entry and the serial
// beside the scope's own tags, and a later run from a timer sends none.
TEST_F(AgentE2E, RepeatedFailureReachesTheErrorReporterOnceAnHour) {
  using testsupport::CertService;
  const auto& s9 = CertService::Leaf("web", "S9");
  service.Serve("web", "S9", {s9.cert, "", CertService::Leaf("web", "S8").key});
  const std::string cfg = Config(Entry("web", dir.Join("web.pem")));
  const std::string failure =
      "verify certificate (serial S9): private key does not match the "
      "certificate";
  const auto count = [&](const std::vector<json>& found) {
    return std::count_if(found.begin(), found.end(), [&](const json& j) {
      return j.dump().find(failure) != std::string::npos;
    });
  };
  auto opts = Options(cfg, Mode::kContinuous);
  opts.env["SENTRY_TAGS_team"] = "certs";
  testsupport::Child child;
  ASSERT_TRUE(child.Start(opts));
  ASSERT_TRUE(AwaitErrors(child, "web", 4)) << child.out();
  std::chrono::milliseconds took{};
  ProcessResult r = Stop(child, took);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto logged = Find(Records(r.out), "error");
  EXPECT_GE(count({logged.begin(), logged.end()}), 4) << r.out;
  std::vector<json> events = Events();
  ASSERT_EQ(count(events), 1);
  const auto event =
      std::find_if(events.begin(), events.end(),
                   [&](const json& e) { return count({e}) > 0; });
  EXPECT_EQ(event->at("tags"), (json{{"team", "certs"},
                                     {"name", "web"},
                                     {"serial", "S9"},
                                     {"corvane_version", CORVANE_VERSION}}));

  r = RunOnce(cfg);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto once = Find(Records(r.out), "error");
  EXPECT_EQ(count({once.begin(), once.end()}), 1) << r.out;
  EXPECT_EQ(count(Events()), 1);
}

// With a splay the first cycle waits, unless an entry has never been
// deployed; SIGHUP runs a cycle at once, so a rotation is deployed without
// waiting for the interval, and neither ends the agent.
TEST_F(AgentE2E, SplayedStartAndCycleOnDemand) {
  Serve("web", {"S1"});
  const std::string full = dir.Join("web.pem");
  std::string cfg_text = ReadFile(Config(Entry("web", full)));
  // Jitter (a tenth of the splay) stays below the interval, so no tick can
  // fall due during the test.
  cfg_text.replace(cfg_text.find("poll_interval: 200ms"), 20,
                   "poll_interval: 1h\nsplay: 8h");
  const std::string cfg = dir.Join("corvane.yaml");
  WriteFile(cfg, cfg_text);
  {
    // Nothing recorded yet: deployed at once despite the splay.
    testsupport::Child child;
    ASSERT_TRUE(child.Start(Options(cfg, Mode::kContinuous)));
    ASSERT_TRUE(child.WaitForOutput("\"msg\":\"state saved\"")) << child.out();
    child.Signal(SIGTERM);
    ProcessResult r = child.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Messages(Records(r.out)),
              (std::vector<std::string>{"starting corvane",
                                        "updated certificate files",
                                        "state saved", "agent stopped"}));
  }
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"first cycle delayed\""))
      << child.out();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 1u);  // the first run's
  child.Signal(SIGHUP);
  ASSERT_TRUE(certs.WaitForRequests("/api/v1/cert/web", 2, Scaled(20s)))
      << child.out() << child.err();
  Serve("web", {"S1", "S2"});
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"state saved\"")) << child.out();
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = Records(r.out);
  // Each SIGHUP reads the (unchanged) configuration again.
  EXPECT_EQ(Messages(recs),
            (std::vector<std::string>{
                "starting corvane", "first cycle delayed",
                "configuration reloaded", "configuration reloaded",
                "updated certificate files", "state saved", "agent stopped"}));
  EXPECT_EQ(recs[4]["serial"], "S2");
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 3u);
  EXPECT_EQ(ReadFile(full), Bundle("web", "S2"));
  EXPECT_EQ(State()["serial_by_name"]["web"], "S2");
}

// A service that closes a kept-alive connection once it has been idle for
// a second, polled every two: each cycle finds the connection of the one
// before closed by the server, and none of twenty cycles reports an error.
TEST_F(AgentE2E, ServiceClosingIdleConnectionsCostsNoCycleAnError) {
  const testsupport::TlsFiles& tls = testsupport::SharedTestCA().Server();
  testsupport::HttpServer closing({tls.cert, tls.key}, 1s);
  Serve("web", {"S1"}, Detail::kActive, &closing);
  Serve("mail", {"M1"}, Detail::kActive, &closing);
  base_url = closing.URL();
  const std::string cfg = Config(
      Entry("web", dir.Join("web.pem")) + Entry("mail", dir.Join("mail.pem")),
      {.poll_interval = "2s"});
  testsupport::Child run;
  ASSERT_TRUE(run.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(closing.WaitForRequests("/api/v1/cert/mail", 20, Scaled(90s)))
      << run.out() << run.err();
  std::chrono::milliseconds took{};
  const ProcessResult r = Stop(run, took);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only the stop may have cancelled a request of the last cycle, and a
  // report of that is given up with the stop or sent: never any other.
  size_t canceled = 0;
  for (const LogRecord& rec : Find(Records(r.out), "error")) {
    EXPECT_NE(rec.value("err", "").find("context canceled"), std::string::npos)
        << rec.dump();
    ++canceled;
  }
  EXPECT_LE(ReportCount(), canceled);
  // The connections really were closed under the agent: one per cycle.
  EXPECT_GE(closing.ConnectionCount(), 20u);
}

// A one-shot run absorbs SIGHUP: the cycle completes and succeeds.
TEST_F(AgentE2E, HangupDuringOnceCycleIsIgnored) {
  Serve("a", {"A1"});
  const std::string list =
      R"([{"serial": "A1", "active": true, "status": "x", "expires": "2030-01-01"}])";
  certs.Handle("GET", "/api/v1/cert/a",
               [list](const httplib::Request&, httplib::Response& res) {
                 std::this_thread::sleep_for(300ms);
                 res.set_content(list, "application/json");
               });
  testsupport::Child child;
  ASSERT_TRUE(
      child.Start(Options(Config(Entry("a", dir.Join("a.pem"))), Mode::kOnce)));
  ASSERT_TRUE(certs.WaitForRequests("/api/v1/cert/a", 1, Scaled(20s)));
  child.Signal(SIGHUP);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(
      Messages(Records(r.out)),
      (std::vector<std::string>{"updated certificate files", "state saved"}));
}

// A signal does not cut a one-shot cycle short: the request in flight and
// everything after it fail with cancellation errors.
TEST_F(AgentE2E, SignalDuringOnceCycle) {
  certs.Handle("GET", "/api/v1/cert/a",
               [this](const httplib::Request&, httplib::Response& res) {
                 certs.WaitUntilStopped(30s);
                 res.status = 503;
               });
  Serve("b", {"B1"});
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(
      Config(Entry("a", dir.Join("a.pem")) + Entry("b", dir.Join("b.pem"))),
      Mode::kOnce)));
  ASSERT_TRUE(certs.WaitForRequests("/api/v1/cert/a", 1, Scaled(20s)));
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto recs = Records(r.out);
  ASSERT_EQ(Messages(recs),
            (std::vector<std::string>{"error", "error", "poll failed"}));
  EXPECT_EQ(recs[0]["name"], "a");
  EXPECT_EQ(recs[1]["name"], "b");
  for (const LogRecord& rec : recs) {
    EXPECT_NE(rec["err"].get<std::string>().find("context canceled"),
              std::string::npos)
        << rec;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("b.pem")));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/b"), 0u);
}

// Start-up that cannot go on: the state file is left as it was and no
// request is made.
TEST_F(AgentE2E, StartUpFailures) {
  struct Case {
    std::string name;
    std::string base_url, dsn;
    bool state_link;  // a link in the state file's place
    int exit_code;
    std::string record;      // the one ERROR record, or "" for none
    std::string err_prefix;  // standard error starts with this
  };
  const std::string dsn =
      "http://key@127.0.0.1:" + std::to_string(reports.port()) + "/1";
  const Case cases[] = {
      {"base url", "http://127.0.0.1:bad-port/", dsn, false, 2,
       "invalid server config", ""},
      // Whoever can write the state directory could point the link at a
      // file of root's; it is neither read nor moved.
      {"state behind a link", certs.URL(), dsn, true, 2, "failed to load state",
       ""},
      {"dsn", certs.URL(), "not a dsn", true, 1, "", "failed to init sentry: "},
  };
  const std::string elsewhere = dir.Join("elsewhere.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.Join("temp"));
    WriteFile(elsewhere, R"({"serial_by_name":{"a":"A1"}})", 0600);
    if (c.state_link) {
      std::filesystem::create_directories(dir.Join("temp"));
      std::filesystem::create_symlink(elsewhere, StatePath());
    }
    const std::string cfg = dir.Join("start.yaml");
    WriteFile(
        cfg,
        "server: {base_url: \"" + c.base_url + "\"}\nsentry: {dsn: \"" + c.dsn +
            "\", environment: development}\nssl: [{name: a, path: {full: " +
            dir.Join("a.pem") + "}}]\n");
    ProcessResult r = RunOnce(cfg);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    const auto recs = Records(r.out);
    if (c.record.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_EQ(recs.size(), 1u) << r.out;
      EXPECT_EQ(recs[0]["msg"], c.record);
      EXPECT_EQ(recs[0]["level"], "ERROR");
    }
    if (c.record == "failed to load state") {
      EXPECT_EQ(AttrKeys(recs[0]), (std::vector<std::string>{"path", "err"}));
      EXPECT_EQ(recs[0]["path"], "temp/state.json");
      EXPECT_EQ(recs[0]["err"],
                "read state file temp/state.json: open temp/state.json: Too "
                "many levels of symbolic links");
    }
    if (c.state_link) {
      EXPECT_TRUE(std::filesystem::is_symlink(StatePath()));
    }
    EXPECT_EQ(ReadFile(elsewhere), R"({"serial_by_name":{"a":"A1"}})");
    EXPECT_EQ(certs.Requests().size(), 0u);
    EXPECT_EQ(ReportCount(), 0u);
  }
}

// A state file that was read but holds no state can only be a damaged file
// of the agent's own (cut short by a full disk, or grown past what the
// reader takes, as serials without a limit once made it). It must not keep
// the agent from starting: it is kept aside for a person, and the agent
// starts with no recorded serial, finding the files already in place.
TEST_F(AgentE2E, StateFileItCannotUseIsMovedAsideAndTheRunGoesOn) {
  const struct {
    std::string name, content, err;
  } cases[] = {
      {"cut short", R"({"serial_by_name":{"web":"S)",
       "decode state file temp/state.json: parse error at line 1, column 28: "
       "syntax error while parsing value - invalid string: missing closing "
       "quote"},
      {"over 4 MiB",
       R"({"serial_by_name":{"web":"S1"}})" + std::string(4 << 20, ' '),
       "read state file temp/state.json: read temp/state.json: file larger "
       "than 4194304 bytes"},
  };
  Serve("web", {"S1"});
  const std::string web = dir.Join("web.pem");
  WriteFile(web, Bundle("web", "S1"), 0600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.Join("temp"));
    WriteFile(StatePath(), c.content);
    ProcessResult r = RunOnce(Config(Entry("web", web)));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto recs = Records(r.out);
    EXPECT_EQ(Messages(recs),
              (std::vector<std::string>{
                  "failed to load state", "state file moved aside",
                  "serial updated but files already match", "state saved"}));
    EXPECT_EQ(recs[0]["err"], c.err);
    EXPECT_EQ(AttrKeys(recs[1]),
              (std::vector<std::string>{"path", "moved_to"}));
    EXPECT_EQ(recs[1]["level"], "WARN");
    const std::string aside = recs[1]["moved_to"];
    EXPECT_TRUE(aside.starts_with("temp/state.json.corrupt-")) << aside;
    EXPECT_EQ(ReadFile(dir.Join(aside)), c.content);
    EXPECT_EQ(State(), json::parse(R"({"serial_by_name":{"web":"S1"}})"));
    EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{});
  }
}

// Under systemd, standard output and error are one stream to the journal,
// which JOURNAL_STREAM names: every line then starts with the syslog
// priority of its level, for journald to take and strip, so that
// `journalctl -p err` finds the errors. Written anywhere else (here: the
// variable names another descriptor, as after a wrapper's redirection),
// the lines are as they always are.
TEST_F(AgentE2E, JournalStreamLinesCarryTheirPriority) {
  Serve("web", {"S1"});
  Respond("/api/v1/cert/api", 404, "unknown");
  // The test certificates expire within three days: a WARN record too.
  const std::string cfg = Config(
      Entry("web", dir.Join("web.pem")) + Entry("api", dir.Join("api.pem")),
      {.top = "expiry_warning: 72h\n"});
  const std::string broken = dir.Join("broken.yaml");
  WriteFile(broken, "poll_interval: 60\n");
  // Runs with both streams on standard output's pipe and JOURNAL_STREAM
  // naming descriptor `named` of the shell: 1 (that pipe) or 0 (not it).
  const auto run = [&](testsupport::ProcessOptions opts, const char* named) {
    opts.wrapper = {"/bin/sh", "-c",
                    "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/$1); "
                    "export JOURNAL_STREAM; shift; exec \"$@\" 2>&1",
                    "sh", named};
    return testsupport::RunProcess(opts);
  };
  const std::map<std::string, std::string> priority = {
      {"ERROR", "<3>"}, {"WARN", "<4>"}, {"INFO", "<6>"}};
  for (const char* named : {"1", "0"}) {
    const bool journal = std::string(named) == "1";
    SCOPED_TRACE(journal ? "journal" : "elsewhere");
    std::filesystem::remove_all(dir.Join("temp"));
    const ProcessResult r = run(Options(cfg, Mode::kOnce), named);
    EXPECT_EQ(r.exit_code, 1);
    std::set<std::string> levels;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t json_at = line.find('{');
      ASSERT_NE(json_at, std::string::npos) << line;
      const json rec = json::parse(line.substr(json_at));
      const std::string level = rec["level"];
      levels.insert(level);
      EXPECT_EQ(line.substr(0, json_at), journal ? priority.at(level) : "")
          << line;
    }
    EXPECT_EQ(levels, (std::set<std::string>{"ERROR", "WARN", "INFO"}));

    const ProcessResult failed = run(Options(broken, Mode::kOnce), named);
    EXPECT_EQ(failed.exit_code, 1);
    const std::string p = journal ? "<3>" : "";
    EXPECT_EQ(failed.out, p +
                              "failed to load config: server.base_url is "
                              "required\n" +
                              p + "ssl list must not be empty\n");
  }
}

// With the asynchronous transport, the reports of a failed one-shot cycle
// still reach a slow receiver although the exit skips the shutdown steps.
TEST_F(AgentE2E, OnceFailureReportsAreDeliveredWithAsyncTransport) {
  reports.Handle("POST", kEnvelopePath,
                 [](const httplib::Request&, httplib::Response& res) {
                   std::this_thread::sleep_for(300ms);
                   res.set_content("{}", "application/json");
                 });
  Respond("/api/v1/cert/a", 500, "down");
  Respond("/api/v1/cert/b", 500, "down");
  ProcessResult r = RunOnce(Config(
      "  - name: a\n    path: {full: " + dir.Join("a.pem") +
          "}\n  - name: b\n    path: {full: " + dir.Join("b.pem") + "}\n",
      {.sentry = "  sync_transport: false\n"}));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(Messages(Records(r.out)),
            (std::vector<std::string>{"error", "error", "poll failed"}));
  EXPECT_EQ(ReportCount(), 2u);
}

}  // namespace
}  // namespace corvane
