// End-to-end tests of the agent: the built binary against a loopback
// certificate service, a loopback error-report receiver, a stand-in
// systemctl first on PATH and real files in a temporary directory. The
// environment "development" puts the state file at temp/state.json under
// the working directory, which is the test's temporary directory. The
// certificate service hands out placeholder PEM texts, so the entries turn
// the check of the material off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/fake_systemctl.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
// Log records keep their keys in the order written.
using record = nlohmann::ordered_json;
using testsupport::FakeSystemctl;
using testsupport::HttpServer;
using testsupport::Scaled;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr char kEnvelopePath[] = "/api/1/envelope/";

std::string pem(const std::string& kind, const std::string& body) {
  return "-----BEGIN " + kind + "-----\n" + body + "\n-----END " + kind + "-----";
}

// The log records of a run, one JSON object per standard output line.
std::vector<record> records(const std::string& out) {
  std::vector<record> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    recs.push_back(record::parse(line, nullptr, false));
    EXPECT_FALSE(recs.back().is_discarded()) << line;
  }
  return recs;
}

std::vector<std::string> messages(const std::vector<record>& recs) {
  std::vector<std::string> msgs;
  for (const record& r : recs) msgs.push_back(r.value("msg", ""));
  return msgs;
}

std::vector<record> withMessage(const std::vector<record>& recs, const std::string& msg) {
  std::vector<record> out;
  for (const record& r : recs) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// The keys of a record after time, level and msg, in order.
std::vector<std::string> attrKeys(const record& rec) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) {
    if (k != "time" && k != "level" && k != "msg") keys.push_back(k);
  }
  return keys;
}

// Every ".tmp-" file below `root`.
std::vector<std::string> leftoverTemps(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp-")) found.push_back(e.path());
  }
  return found;
}

struct FileInfo {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  ino_t ino;
  struct timespec mtime;
};

FileInfo info(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino, st.st_mtim};
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.Handle("POST", kEnvelopePath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
  }

  // The certificate service's answers for entry `name`: the list with the
  // given serials (the last one active) and the detail of the active one.
  void serve(const std::string& name, const std::vector<std::string>& serials,
             bool detail_active = true) {
    json list = json::array();
    for (size_t i = 0; i < serials.size(); ++i) {
      list.push_back({{"serial", serials[i]}, {"active", i + 1 == serials.size()},
                      {"status", "x"}, {"expires", "2030-01-01"}});
    }
    const std::string serial = serials.back();
    json detail = {{"name", name},
                   {"active", detail_active},
                   {"serial", serial},
                   {"cert", "\n" + pem("CERTIFICATE", name + serial) + "\r\n"},
                   {"chain", pem("CERTIFICATE", "chain" + serial)},
                   {"key", pem("PRIVATE KEY", name + serial) + "\n\n"}};
    respond("/api/v1/cert/" + name, 200, list.dump());
    respond("/api/v1/cert/" + name + "/" + serial, 200, detail.dump());
  }

  void respond(const std::string& path, int status, const std::string& body) {
    certs.Handle("GET", path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // What serve() makes the files of `name` hold for `serial`.
  static std::string certFile(const std::string& name, const std::string& serial) {
    return pem("CERTIFICATE", name + serial) + "\n" + pem("CERTIFICATE", "chain" + serial) + "\n";
  }
  static std::string keyFile(const std::string& name, const std::string& serial) {
    return pem("PRIVATE KEY", name + serial) + "\n";
  }

  // A configuration with the given `ssl` list (YAML text, indented by two)
  // and `sentry_extra` lines added to the sentry section.
  std::string config(const std::string& ssl, const std::string& sentry_extra = "") {
    const std::string path = dir.Join("corvane.yaml");
    WriteFile(path, "server:\n  base_url: " + certs.URL() +
                        "\n  timeout: 5s\n"
                        "poll_interval: 200ms\n"
                        "sentry:\n  dsn: http://key@127.0.0.1:" +
                        std::to_string(reports.port()) +
                        "/1\n  environment: development\n" + sentry_extra + "ssl:\n" + ssl);
    return path;
  }

  ProcessOptions options(const std::string& cfg, bool once) {
    ProcessOptions o{.program = CORVANE_BINARY,
                     .args = {"-config", cfg},
                     .env = {{"PATH", systemctl.PathValue()}},
                     .unset_env = {"SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_RELEASE"},
                     .cwd = dir.path()};
    if (once) o.args.push_back("-once");
    return o;
  }

  ProcessResult runOnce(const std::string& cfg) {
    return testsupport::RunProcess(options(cfg, true));
  }

  std::string statePath() const { return dir.Join("temp/state.json"); }
  json state() const { return json::parse(ReadFile(statePath())); }
  size_t reportCount() const { return reports.CountRequests(kEnvelopePath); }

  // Waits (bounded) until the certificate service has seen `n` requests
  // for `path`.
  bool awaitRequests(const std::string& path, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (certs.CountRequests(path) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void continuousRunStoppedBy(int sig);

  TempDir dir;
  HttpServer certs;
  HttpServer reports;
  FakeSystemctl systemctl{dir};
};

TEST_F(AgentE2E, RotatedCertificateInBothLayoutsThenQuietCycle) {
  const std::string web_cert = dir.Join("tls/web.crt"), web_key = dir.Join("tls/web.key");
  const std::string mail = dir.Join("tls/mail.pem");
  WriteFile(web_cert, certFile("web", "S1"));
  WriteFile(web_key, keyFile("web", "S1"));
  WriteFile(statePath(), R"({"serial_by_name":{"web":"S1","mail":"M1","gone":"G"}})");
  serve("web", {"S1", "S2"});
  serve("mail", {"M2"});
  const std::string cfg = config(
      "  - name: web\n"
      "    verify: false\n"
      "    path: {cert: " + web_cert + ", key: " + web_key + "}\n"
      "    access: {permissions: \"0640\", owner: nobody}\n"
      "    service: [{name: nginx.service, action: reload}, {name: x.service, action: none}]\n"
      "  - name: mail\n"
      "    verify: false\n"
      "    key_first: true\n"
      "    path: {full: " + mail + "}\n"
      "    access: {owner: \"1\", group: daemon}\n"
      "    service: [{name: postfix.service}]\n");

  ProcessResult r = runOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const auto recs = records(r.out);
  EXPECT_EQ(messages(recs),
            (std::vector<std::string>{"updated certificate files", "service action",
                                      "service action skipped", "updated certificate files",
                                      "service action", "state saved"}));
  EXPECT_EQ(recs[0]["name"], "web");
  EXPECT_EQ(recs[0]["serial"], "S2");
  EXPECT_EQ(attrKeys(recs[1]), (std::vector<std::string>{"service", "action"}));
  EXPECT_EQ(recs[1]["action"], "reload");
  EXPECT_EQ(recs[4]["action"], "reload_or_restart");
  EXPECT_EQ(recs[5]["state_file"], "temp/state.json");
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"reload nginx.service", "reload postfix.service"}));

  EXPECT_EQ(ReadFile(web_cert), certFile("web", "S2"));
  EXPECT_EQ(ReadFile(web_key), keyFile("web", "S2"));
  EXPECT_EQ(ReadFile(mail), keyFile("mail", "M2") + certFile("mail", "M2"));
  const FileInfo wc = info(web_cert), wk = info(web_key), m = info(mail);
  EXPECT_EQ(wc.uid, 65534u);
  EXPECT_EQ(wc.gid, 65534u);  // nobody's primary group
  EXPECT_EQ(wc.mode, 0640u);
  EXPECT_EQ(wk.uid, 65534u);
  EXPECT_EQ(m.uid, 1u);
  EXPECT_EQ(m.gid, 1u);
  EXPECT_EQ(m.mode, 0600u);
  EXPECT_EQ(state(), json::parse(R"({"serial_by_name":{"web":"S2","mail":"M2","gone":"G"}})"));
  EXPECT_EQ(leftoverTemps(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(reportCount(), 0u);

  // The next cycle asks once per entry and touches nothing.
  const FileInfo st_before = info(statePath());
  const size_t requests = certs.Requests().size();
  r = runOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(certs.Requests().size(), requests + 2);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 2u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/mail"), 2u);
  for (const auto& [path, before] : {std::pair{web_cert, wc}, {web_key, wk}, {mail, m},
                                     {statePath(), st_before}}) {
    SCOPED_TRACE(path);
    const FileInfo after = info(path);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  }
  EXPECT_EQ(systemctl.Calls().size(), 2u);
}

TEST_F(AgentE2E, FirstDeploymentWithFilesAlreadyInPlace) {
  const std::string full = dir.Join("tls/web.pem");
  WriteFile(full, certFile("web", "S1") + keyFile("web", "S1"));
  serve("web", {"S1"});
  ProcessResult r = runOnce(config("  - name: web\n    verify: false\n    path: {full: " + full +
                                   "}\n    service: [{name: nginx.service}]\n"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(messages(records(r.out)),
            (std::vector<std::string>{"serial updated but files already match", "state saved"}));
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{});
  EXPECT_EQ(state()["serial_by_name"]["web"], "S1");
}

TEST_F(AgentE2E, ThreeEntriesMiddleOneFails) {
  serve("a", {"A1"});
  respond("/api/v1/cert/b", 500, "boom");
  serve("c", {"C1"});
  std::string ssl;
  for (const char* name : {"a", "b", "c"}) {
    ssl += std::string("  - name: ") + name + "\n    verify: false\n    path: {full: " + dir.Join(name) + ".pem}\n";
  }
  ProcessResult r = runOnce(config(ssl));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto recs = records(r.out);
  ASSERT_FALSE(recs.empty());
  const std::string failure = "GET " + certs.URL() + "/api/v1/cert/b: status=500 body=\"boom\"";
  const record& last = recs.back();
  EXPECT_EQ(last["msg"], "poll failed");
  EXPECT_EQ(last["level"], "ERROR");
  EXPECT_EQ(last["err"], "ssl \"b\": " + failure);
  const auto errors = withMessage(recs, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["err"], failure);
  EXPECT_EQ(attrKeys(errors[0]), (std::vector<std::string>{"err", "name"}));
  EXPECT_EQ(errors[0]["name"], "b");
  EXPECT_EQ(ReadFile(dir.Join("a.pem")), certFile("a", "A1") + keyFile("a", "A1"));
  EXPECT_EQ(ReadFile(dir.Join("c.pem")), certFile("c", "C1") + keyFile("c", "C1"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("b.pem")));
  EXPECT_EQ(state(), json::parse(R"({"serial_by_name":{"a":"A1","c":"C1"}})"));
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
    std::string access;                      // YAML of the bad entry's access
    std::function<void()> answer;  // the service's answers
    std::string err;                         // error text, after the base URL
  };
  const std::string base = certs.URL();
  WriteFile(dir.Join("blocker"), "a file, not a directory");
  const Case cases[] = {
      {"inactive detail", "{}", [this] { serve("bad", {"S1"}, false); },
       "empty response from /api/v1/cert/bad/S1"},
      {"no active", "{}",
       [this] { respond("/api/v1/cert/bad", 200, R"([{"serial":"S1"}])"); },
       "no active certificate found from /api/v1/cert/bad"},
      {"empty serial", "{}",
       [this] { respond("/api/v1/cert/bad", 200, R"([{"active":true}])"); },
       "no active certificate found from /api/v1/cert/bad"},
      {"unknown key", "{}",
       [this] { respond("/api/v1/cert/bad", 200, R"([{"serial":"1","x":1}])"); },
       "decode " + base + "/api/v1/cert/bad: "},
      {"null detail", "{}",
       [this] {
         respond("/api/v1/cert/bad", 200, R"([{"serial":"S1","active":true}])");
         respond("/api/v1/cert/bad/S1", 200, "null");
       },
       "empty response from /api/v1/cert/bad/S1"},
      {"missing user", "{owner: corvane-no-user}", [this] { serve("bad", {"S1"}); },
       "lookup user \"corvane-no-user\": user: unknown user corvane-no-user"},
      {"missing group", "{group: corvane-no-group}",
       [this] { serve("bad", {"S1"}); },
       "lookup group \"corvane-no-group\": group: unknown group corvane-no-group"},
  };
  serve("good", {"G1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    const std::string bad = dir.Join("out/bad.pem"), good = dir.Join("out/good.pem");
    ProcessResult r = runOnce(config("  - name: bad\n    verify: false\n    path: {full: " + bad +
                                     "}\n    access: " + c.access +
                                     "\n  - name: good\n    verify: false\n    path: {full: " + good + "}\n"));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto errors = withMessage(records(r.out), "error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["name"], "bad");
    EXPECT_TRUE(errors[0]["err"].get<std::string>().starts_with(c.err)) << errors[0]["err"];
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_EQ(ReadFile(good), certFile("good", "G1") + keyFile("good", "G1"));
    EXPECT_EQ(leftoverTemps(dir.path()), std::vector<std::string>{});
    std::filesystem::remove_all(dir.Join("out"));
    std::filesystem::remove_all(dir.Join("temp"));
  }

  // A target directory that cannot be created: the path runs through a file.
  serve("bad", {"S1"});
  const std::string bad = dir.Join("blocker/sub/bad.pem");
  ProcessResult r = runOnce(config("  - name: bad\n    verify: false\n    path: {full: " + bad +
                                   "}\n  - name: good\n    verify: false\n    path: {full: " + dir.Join("g.pem") +
                                   "}\n"));
  EXPECT_EQ(r.exit_code, 1);
  const auto errors = withMessage(records(r.out), "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["err"].get<std::string>().starts_with(
      "mkdir " + dir.Join("blocker/sub") + ": "))
      << errors[0]["err"];
  EXPECT_TRUE(std::filesystem::exists(dir.Join("g.pem")));
}

// A failed service action is captured twice (with service and action, then
// with the entry name) and reported twice, and it is not repeated on later
// cycles; a signal then stops the agent in order.
void AgentE2E::continuousRunStoppedBy(int sig) {
  systemctl.FailOn("reload nginx.service");
  systemctl.FailOn("restart nginx.service");
  serve("web", {"S1"});
  const std::string full = dir.Join("web.pem");
  testsupport::Child child;
  ASSERT_TRUE(child.Start(options(
      config("  - name: web\n    verify: false\n    path: {full: " + full +
             "}\n    service: [{name: nginx.service}]\n"),
      false)));
  // Two more cycles after the failing one.
  ASSERT_TRUE(awaitRequests("/api/v1/cert/web", 3)) << child.out() << child.err();
  child.Signal(sig);
  ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto recs = records(r.out);
  ASSERT_GE(recs.size(), 6u) << r.out;
  EXPECT_EQ(recs.back()["msg"], "agent stopped");
  recs.pop_back();
  // The signal may cut into the third cycle, whose request then fails with
  // a cancellation error that is logged and reported like any other.
  size_t canceled = 0;
  while (recs.size() > 5 && recs.back().value("err", "").find("context canceled") !=
                                std::string::npos) {
    recs.pop_back();
    ++canceled;
  }
  EXPECT_EQ(messages(recs), (std::vector<std::string>{"starting corvane",
                                                      "updated certificate files",
                                                      "service action", "error", "error"}));
  EXPECT_EQ(recs[0]["poll_interval"], "200ms");
  EXPECT_EQ(recs[0]["state_file"], "temp/state.json");
  const std::string failure =
      "systemctl [restart nginx.service] failed: exit status 1 "
      "(output=\"Job for nginx.service failed.\\n\")";
  EXPECT_EQ(recs[3]["err"], failure);
  EXPECT_EQ(attrKeys(recs[3]), (std::vector<std::string>{"err", "service", "action"}));
  EXPECT_EQ(recs[3]["action"], "reload_or_restart");
  EXPECT_EQ(recs[4]["err"], failure);
  EXPECT_EQ(attrKeys(recs[4]), (std::vector<std::string>{"err", "name"}));
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"reload nginx.service", "restart nginx.service"}));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 1u);
  EXPECT_EQ(reportCount(), 2u + canceled);
  EXPECT_EQ(ReadFile(full), certFile("web", "S1") + keyFile("web", "S1"));
  // The only change ended in a failure, so the state was not saved.
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

TEST_F(AgentE2E, ContinuousModeStopsOnSIGTERM) { continuousRunStoppedBy(SIGTERM); }
TEST_F(AgentE2E, ContinuousModeStopsOnSIGINT) { continuousRunStoppedBy(SIGINT); }

// With a splay the first cycle waits, unless an entry has never been
// deployed; SIGHUP runs a cycle at once, so a rotation is deployed without
// waiting for the interval, and neither ends the agent.
TEST_F(AgentE2E, SplayedStartAndCycleOnDemand) {
  serve("web", {"S1"});
  const std::string full = dir.Join("web.pem");
  std::string cfg_text =
      ReadFile(config("  - name: web\n    verify: false\n    path: {full: " + full + "}\n"));
  // Jitter (a tenth of the splay) stays below the interval, so no tick can
  // fall due during the test.
  cfg_text.replace(cfg_text.find("poll_interval: 200ms"), 20,
                   "poll_interval: 1h\nsplay: 8h");
  const std::string cfg = dir.Join("corvane.yaml");
  WriteFile(cfg, cfg_text);
  {
    // Nothing recorded yet: deployed at once despite the splay.
    testsupport::Child child;
    ASSERT_TRUE(child.Start(options(cfg, false)));
    ASSERT_TRUE(child.WaitForOutput("\"msg\":\"state saved\"")) << child.out();
    child.Signal(SIGTERM);
    ProcessResult r = child.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(messages(records(r.out)),
              (std::vector<std::string>{"starting corvane", "updated certificate files",
                                        "state saved", "agent stopped"}));
  }
  testsupport::Child child;
  ASSERT_TRUE(child.Start(options(cfg, false)));
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"first cycle delayed\"")) << child.out();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 1u);  // the first run's
  child.Signal(SIGHUP);
  ASSERT_TRUE(awaitRequests("/api/v1/cert/web", 2)) << child.out() << child.err();
  serve("web", {"S1", "S2"});
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"state saved\"")) << child.out();
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = records(r.out);
  EXPECT_EQ(messages(recs),
            (std::vector<std::string>{"starting corvane", "first cycle delayed",
                                      "updated certificate files", "state saved",
                                      "agent stopped"}));
  EXPECT_EQ(recs[2]["serial"], "S2");
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 3u);
  EXPECT_EQ(ReadFile(full), certFile("web", "S2") + keyFile("web", "S2"));
  EXPECT_EQ(state()["serial_by_name"]["web"], "S2");
}

// A one-shot run absorbs SIGHUP: the cycle completes and succeeds.
TEST_F(AgentE2E, HangupDuringOnceCycleIsIgnored) {
  serve("a", {"A1"});
  const std::string list =
      R"([{"serial": "A1", "active": true, "status": "x", "expires": "2030-01-01"}])";
  certs.Handle("GET", "/api/v1/cert/a", [list](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content(list, "application/json");
  });
  testsupport::Child child;
  ASSERT_TRUE(child.Start(options(config("  - name: a\n    verify: false\n    path: {full: " + dir.Join("a.pem") +
                                         "}\n"),
                                  true)));
  ASSERT_TRUE(awaitRequests("/api/v1/cert/a", 1));
  child.Signal(SIGHUP);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(messages(records(r.out)),
            (std::vector<std::string>{"updated certificate files", "state saved"}));
}

// A signal does not cut a one-shot cycle short: the request in flight and
// everything after it fail with cancellation errors.
TEST_F(AgentE2E, SignalDuringOnceCycle) {
  certs.Handle("GET", "/api/v1/cert/a", [this](const httplib::Request&, httplib::Response& res) {
    certs.WaitUntilStopped(30s);
    res.status = 503;
  });
  serve("b", {"B1"});
  testsupport::Child child;
  ASSERT_TRUE(child.Start(options(config("  - name: a\n    verify: false\n    path: {full: " + dir.Join("a.pem") +
                                         "}\n  - name: b\n    verify: false\n    path: {full: " +
                                         dir.Join("b.pem") + "}\n"),
                                  true)));
  ASSERT_TRUE(awaitRequests("/api/v1/cert/a", 1));
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto recs = records(r.out);
  ASSERT_EQ(messages(recs), (std::vector<std::string>{"error", "error", "poll failed"}));
  EXPECT_EQ(recs[0]["name"], "a");
  EXPECT_EQ(recs[1]["name"], "b");
  for (const record& rec : recs) {
    EXPECT_NE(rec["err"].get<std::string>().find("context canceled"), std::string::npos) << rec;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("b.pem")));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/b"), 0u);
}

// Start-up that cannot go on: the state file is left as it was and no
// request is made.
TEST_F(AgentE2E, StartUpFailures) {
  struct Case {
    std::string name;
    std::string base_url, dsn, state;
    int exit_code;
    std::string record;  // the one ERROR record, or "" for none
    std::string err_prefix;  // standard error starts with this
  };
  const std::string dsn = "http://key@127.0.0.1:" + std::to_string(reports.port()) + "/1";
  const Case cases[] = {
      {"base url", "http://127.0.0.1:bad-port/", dsn, "", 2, "invalid server config", ""},
      {"state", certs.URL(), dsn, "{not json", 2, "failed to load state", ""},
      {"dsn", certs.URL(), "not a dsn", "{not json", 1, "", "failed to init sentry: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.Join("temp"));
    if (!c.state.empty()) WriteFile(statePath(), c.state);
    const std::string cfg = dir.Join("start.yaml");
    WriteFile(cfg, "server: {base_url: \"" + c.base_url + "\"}\nsentry: {dsn: \"" + c.dsn +
                       "\", environment: development}\nssl: [{name: a, path: {full: " +
                       dir.Join("a.pem") + "}}]\n");
    ProcessResult r = runOnce(cfg);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    const auto recs = records(r.out);
    if (c.record.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_EQ(recs.size(), 1u) << r.out;
      EXPECT_EQ(recs[0]["msg"], c.record);
      EXPECT_EQ(recs[0]["level"], "ERROR");
    }
    if (c.record == "failed to load state") {
      EXPECT_EQ(attrKeys(recs[0]), (std::vector<std::string>{"path", "err"}));
      EXPECT_EQ(recs[0]["path"], "temp/state.json");
    }
    if (!c.state.empty()) {
      EXPECT_EQ(ReadFile(statePath()), c.state);
    }
    EXPECT_EQ(certs.Requests().size(), 0u);
    EXPECT_EQ(reportCount(), 0u);
  }
}

// With the asynchronous transport, the reports of a failed one-shot cycle
// still reach a slow receiver although the exit skips the shutdown steps.
TEST_F(AgentE2E, OnceFailureReportsAreDeliveredWithAsyncTransport) {
  reports.Handle("POST", kEnvelopePath, [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content("{}", "application/json");
  });
  respond("/api/v1/cert/a", 500, "down");
  respond("/api/v1/cert/b", 500, "down");
  ProcessResult r = runOnce(config("  - name: a\n    path: {full: " + dir.Join("a.pem") +
                                       "}\n  - name: b\n    path: {full: " + dir.Join("b.pem") +
                                       "}\n",
                                   "  sync_transport: false\n"));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(messages(records(r.out)), (std::vector<std::string>{"error", "error", "poll failed"}));
  EXPECT_EQ(reportCount(), 2u);
}

}  // namespace
}  // namespace corvane
