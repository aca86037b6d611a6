// End-to-end fault tests: the built binary under real failure conditions,
// not mocks. It runs as the user nobody against directories it may not
// write, on a full file system, against a certificate service that resets,
// stalls, floods, loops or presents a bad certificate, with a systemctl that
// hangs and with an error-report receiver that is down or stalls.
//
// Whatever goes wrong, the affected entry fails with one clear error, the
// other entries are still synchronised, no temporary file is left behind,
// no file is deployed half-written and, in continuous mode, the agent keeps
// running until it is told to stop.
//
// A synchronous error-report transport blocks each capture for up to 5
// seconds when the receiver stalls, until the agent is told to stop; the
// stalled receiver is therefore tested with the asynchronous transport, and
// with the synchronous one only for the stop, which keeps this file's run
// time in seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/failure_conditions.hpp"
#include "internal/testsupport/hostile.hpp"
#include "internal/testsupport/permissions.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::Alive;
using testsupport::Child;
using testsupport::Find;
using testsupport::HttpServer;
using testsupport::kEnvelopePath;
using testsupport::LeftoverTemps;
using testsupport::LogRecord;
using testsupport::Pem;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::Records;
using testsupport::Scaled;
using testsupport::WriteFile;

// The binary is built like this test; AddressSanitizer's shadow memory and
// quarantine make its resident size no measure of the program's own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class Faults : public testsupport::E2E {
 protected:
  // Plain HTTP: the faults redirect the agent to plain-HTTP peers (a
  // resetting server, a thief), which an HTTPS service may not do, and
  // trust other test CAs through SSL_CERT_FILE, which server.ca_file would
  // override.
  Faults() : E2E(Scheme::kHttp) {}

  // Runs the agent under GNU time, which records its peak resident size.
  // (The test's own view of its children would include the moment between
  // spawn and exec, when a child still shares this process's memory.)
  void measurePeak(ProcessOptions& opts) const {
    std::filesystem::remove(peakPath());
    if (access("/usr/bin/time", X_OK) == 0) {
      opts.wrapper = {"/usr/bin/time", "-f", "%M", "-o", peakPath()};
    }
  }
  // The agent's peak stayed under 64 MiB. Sanitizer shadow memory and
  // valgrind make the size no measure of the program's own.
  void expectSmallPeak() const {
    if (kSanitized || testsupport::UnderValgrind() ||
        !std::filesystem::exists(peakPath())) {
      return;
    }
    // The last line; a failed run has "Command exited with ..." before it.
    std::string text = ReadFile(peakPath());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const long kib = std::atol(text.c_str() + text.rfind('\n') + 1);
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, 64L << 10) << "KiB at the peak";
  }
  std::string peakPath() const { return dir.Join("peak-kib"); }
};

// One entry's service fails in every way a connection or an answer can
// fail; the entries before and after it are deployed, the bad entry's old
// file and recorded serial stay as they were.
TEST_F(Faults, ServiceFaultsFailOnlyThatEntry) {
  struct Case {
    std::string name;
    std::function<void()> misbehave;  // the bad entry's answers
    std::string err;                  // the error's beginning
    std::string err_has;              // and a part of the rest ("": none)
    std::chrono::milliseconds timeout = 5s;
    bool big = false;  // the agent's memory is measured
  };
  const std::string base = certs.URL();
  const std::string list = base + "/api/v1/cert/bad", detail = list + "/S1";
  testsupport::ResettingServer resetting(
      R"({"name":"bad","active":true,"cert":"-----BEGIN)");
  const testsupport::TestCerts untrusted = testsupport::MakeTestCerts(dir);
  const testsupport::TestCerts expired = testsupport::MakeExpiredTestCerts(dir);
  HttpServer untrusted_tls(
      HttpServer::Tls{untrusted.server_cert, untrusted.server_key});
  HttpServer expired_tls(
      HttpServer::Tls{expired.server_cert, expired.server_key});
  const std::string big_error(10 << 20, 'e');
  const std::string big_body = R"([{"serial":"S1","active":true,"bogus":")" +
                               std::string(50 << 20, 'b') + "\"}]";
  const auto serveList = [this] {
    Respond("/api/v1/cert/bad", 200, R"([{"serial":"S1","active":true}])");
  };

  const Case cases[] = {
      {"connection reset mid-body",
       [&] {
         serveList();
         Redirect("/api/v1/cert/bad/S1", resetting.URL() + "/reset");
       },
       "Get \"" + detail + "\": ", "reset by peer"},
      {"stall before the headers",
       [&] { certs.HandleStall("GET", "/api/v1/cert/bad"); },
       "Get \"" + list + "\": ", "timed out", 1s},
      {"10 MB error body, cut at 64 KiB",
       [&] {
         serveList();
         Respond("/api/v1/cert/bad/S1", 500, big_error);
       },
       "GET " + detail + ": status=500 body=\"" + std::string(65536, 'e') +
           "\"",
       ""},
      {"50 MB successful body",
       [&] { Respond("/api/v1/cert/bad", 200, big_body); },
       "response body of " + list + " exceeds 8 MiB", "", 60s, true},
      {"redirect loop", [&] { Redirect("/api/v1/cert/bad", list); },
       "Get \"" + list + "\": ", "redirects"},
      {"untrusted certificate",
       [&] {
         Redirect("/api/v1/cert/bad", untrusted_tls.URL() + "/api/v1/cert/bad");
       },
       "Get \"" + list + "\": SSL certificate problem: ", "local issuer"},
      {"expired certificate",
       [&] {
         Redirect("/api/v1/cert/bad", expired_tls.URL() + "/api/v1/cert/bad");
       },
       "Get \"" + list + "\": SSL certificate problem: ", "expired"},
      // A serial is recorded and shown: 72 of these once made a state file
      // the next start refused.
      {"60 KiB serial",
       [&] {
         Respond("/api/v1/cert/bad", 200,
                 R"([{"serial":")" + std::string(60 << 10, '7') +
                     R"(","active":true}])");
       },
       "invalid serial from /api/v1/cert/bad: 61440 bytes, more than 256", ""},
      {"serial with a line feed",
       [&] {
         Respond("/api/v1/cert/bad", 200,
                 R"([{"serial":"S1\nS2","active":true}])");
       },
       "invalid serial from /api/v1/cert/bad: control character in "
       "\"S1\\nS2\"",
       ""},
      {"7 MiB field name, quoted cut",
       [&] {
         Respond("/api/v1/cert/bad", 200,
                 "[{\"" + std::string(7 << 20, 'f') + "\":1}]");
       },
       "decode " + list + ": json: unknown field \"" + std::string(256, 'f') +
           "\"... (7340032 bytes)",
       ""},
  };
  Serve("first", {"F1"});
  Serve("last", {"L1"});
  const std::string out = dir.Join("out");
  const std::string ssl = Entry("first", out + "/first.pem") +
                          Entry("bad", out + "/bad.pem") +
                          Entry("last", out + "/last.pem");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    WriteFile(out + "/bad.pem", Bundle("bad", "S0"));
    WriteFile(StatePath(), R"({"serial_by_name":{"bad":"S0"}})");
    c.misbehave();
    const size_t reported = reports.CountRequests(kEnvelopePath);
    const std::string timeout =
        std::to_string(Scaled(c.timeout).count()) + "ms";
    ProcessOptions opts =
        Options(Config(ssl, {.timeout = timeout}), Mode::kOnce);
    // The expired server's CA is trusted; the other server's is not.
    opts.env["SSL_CERT_FILE"] = expired.ca_cert;
    measurePeak(opts);
    const ProcessResult r = testsupport::RunProcess(opts);

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto recs = Records(r.out);
    const auto errors = Find(recs, "error");
    ASSERT_EQ(errors.size(), 1u) << r.out.substr(0, 4096);
    const std::string err = errors[0].value("err", "");
    EXPECT_EQ(errors[0]["name"], "bad");
    EXPECT_TRUE(err.starts_with(c.err)) << err.substr(0, 300);
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err.substr(0, 300);
    if (c.err_has.empty()) {
      EXPECT_EQ(err.size(), c.err.size());
    }
    EXPECT_EQ(recs.back()["msg"], "poll failed");
    EXPECT_EQ(reports.CountRequests(kEnvelopePath), reported + 1);

    EXPECT_EQ(ReadFile(out + "/first.pem"), Bundle("first", "F1"));
    EXPECT_EQ(ReadFile(out + "/last.pem"), Bundle("last", "L1"));
    EXPECT_EQ(ReadFile(out + "/bad.pem"), Bundle("bad", "S0"));
    EXPECT_EQ(
        State(),
        json::parse(
            R"({"serial_by_name":{"bad":"S0","first":"F1","last":"L1"}})"));
    EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});

    // The 50 MB body is refused after its first 8 MiB, so the agent's
    // peak stays far below the body's size.
    if (c.big) expectSmallPeak();
  }
}

// The error-report receiver is down (its port closed) or accepts and then
// never answers. Reporting is best effort: the agent goes on cycling,
// deploys what it can and stops in order. With the asynchronous transport
// the stop waits for the receiver at most the 5 seconds of the final flush.
TEST_F(Faults, ErrorReportReceiverDownOrStalled) {
  int closed_port = 0;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  HttpServer stalled;
  stalled.HandleStall("POST", kEnvelopePath);
  struct Case {
    std::string name;
    int port;
    std::string sentry;
    std::chrono::milliseconds stop_limit;
  };
  const Case cases[] = {
      {"closed port, synchronous transport", closed_port, "", 3s},
      {"stalled, asynchronous transport", stalled.port(),
       "  sync_transport: false\n", 9s},
  };
  Respond("/api/v1/cert/bad", 500, "down");
  Serve("good", {"G1"});
  const std::string ssl = Entry("bad", dir.Join("out/bad.pem")) +
                          Entry("good", dir.Join("out/good.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.Join("out"));
    std::filesystem::remove_all(dir.Join("temp"));
    Child child;
    ASSERT_TRUE(child.Start(
        Options(Config(ssl, {.sentry = c.sentry, .report_port = c.port}),
                Mode::kContinuous)));
    ASSERT_TRUE(AwaitErrors(child, "bad", 3)) << child.out() << child.err();
    std::chrono::milliseconds took{};
    const ProcessResult r = Stop(child, took);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_LT(took, Scaled(c.stop_limit));
    const auto recs = Records(r.out);
    EXPECT_EQ(recs.back()["msg"], "agent stopped");
    EXPECT_EQ(Find(recs, "updated certificate files", "good").size(), 1u);
    EXPECT_EQ(Find(recs, "state saved").size(), 1u);
    EXPECT_EQ(ReadFile(dir.Join("out/good.pem")), Bundle("good", "G1"));
    EXPECT_FALSE(std::filesystem::exists(dir.Join("out/bad.pem")));
    EXPECT_EQ(State(), json::parse(R"({"serial_by_name":{"good":"G1"}})"));
    EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
  }
  EXPECT_GE(stalled.CountRequests(kEnvelopePath), 1u);
}

// An error-report server that takes events and never answers, with the
// default synchronous transport and five failing entries: each report would
// hold the cycle for seconds, and five of them once held a stop past
// systemd's stop timeout. A stop ends the report in progress and sends no
// more, so the agent stops at once.
TEST_F(Faults, SilentReportServerDoesNotHoldTheStop) {
  HttpServer silent;
  silent.HandleStall("POST", kEnvelopePath);
  std::string ssl;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "bad" + std::to_string(i);
    Respond("/api/v1/cert/" + name, 500, "down");
    ssl += Entry(name, dir.Join(name + ".pem"));
  }
  Child child;
  ASSERT_TRUE(child.Start(
      Options(Config(ssl, {.report_port = silent.port()}), Mode::kContinuous)));
  // The first failure's report is on its way and unanswered.
  ASSERT_TRUE(silent.WaitForRequests(kEnvelopePath, 1, Scaled(20s)))
      << child.out() << child.err();
  std::chrono::milliseconds took{};
  const ProcessResult r = Stop(child, took);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_LT(took, Scaled(5s));
  const auto recs = Records(r.out);
  EXPECT_EQ(recs.back()["msg"], "agent stopped");
  // Every entry still failed and was logged; no report followed the stop.
  EXPECT_EQ(Find(recs, "error").size(), 5u) << r.out;
  EXPECT_EQ(silent.CountRequests(kEnvelopePath), 1u);
}

// A service command that never ends holds the cycle, as it must, until the
// agent is told to stop; then it is killed and waited for, and the agent
// stops in order. The command may hold the agent's pipe open or close it
// first; either way the stop must reach it.
TEST_F(Faults, HangingSystemctlIsKilledWhenTheAgentStops) {
  const std::string pids = dir.Join("systemctl.pids");
  const std::pair<std::string, std::string> cases[] = {
      {"holding its output open", "exec sleep 600\n"},
      {"after closing its output", "exec sleep 600 >/dev/null 2>&1\n"},
  };
  Serve("first", {"F1"});
  Serve("web", {"W1"});
  const std::string cfg =
      Config(Entry("first", dir.Join("first.pem")) +
             Entry("web", dir.Join("web.pem"),
                   "    service: [{name: nginx.service, action: reload}]\n"));
  for (const auto& [name, hang] : cases) {
    SCOPED_TRACE(name);
    for (const char* stale :
         {"first.pem", "web.pem", "temp", "systemctl.pids"}) {
      std::filesystem::remove_all(dir.Join(stale));
    }
    WriteFile(dir.Join("hang-bin/systemctl"),
              "#!/bin/sh\necho $$ > '" + pids + "'\n" + hang, 0755);
    ProcessOptions opts = Options(cfg, Mode::kContinuous);
    opts.env["PATH"] = dir.Join("hang-bin") + ":" + systemctl.PathValue();
    Child child;
    ASSERT_TRUE(child.Start(opts));
    ASSERT_TRUE(child.WaitForOutput("\"msg\":\"service action\""))
        << child.out() << child.err();
    // The script writes its pid right after it starts.
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (!(std::filesystem::exists(pids) &&
             std::filesystem::file_size(pids) > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const pid_t hung = static_cast<pid_t>(std::atoi(ReadFile(pids).c_str()));
    ASSERT_GT(hung, 0);
    EXPECT_TRUE(Alive(hung));

    std::chrono::milliseconds took{};
    const ProcessResult r = Stop(child, took);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_LT(took, Scaled(3s));
    // The agent reaped it, so it is gone, not handed to init.
    EXPECT_FALSE(Alive(hung));
    if (Alive(hung)) kill(hung, SIGKILL);

    const auto recs = Records(r.out);
    const auto errors = Find(recs, "error");
    ASSERT_EQ(errors.size(), 2u) << r.out;
    const std::string killed =
        "systemctl [reload nginx.service] failed: signal: killed (output=\"\")";
    EXPECT_EQ(errors[0]["err"], killed);
    EXPECT_EQ(errors[0]["service"], "nginx.service");
    EXPECT_EQ(errors[1]["err"], killed);
    EXPECT_EQ(errors[1]["name"], "web");
    EXPECT_EQ(recs.back()["msg"], "agent stopped");
    EXPECT_EQ(ReadFile(dir.Join("first.pem")), Bundle("first", "F1"));
    EXPECT_EQ(ReadFile(dir.Join("web.pem")), Bundle("web", "W1"));
    // The cycle's other change saved the state, with web's serial recorded
    // before its service was run.
    EXPECT_EQ(State(),
              json::parse(R"({"serial_by_name":{"first":"F1","web":"W1"}})"));
    EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
  }
}

// As the user nobody: a directory it cannot create, a file in a directory
// it cannot write, an owner it may not give away, a state directory it
// cannot write. Each fails alone, every cycle, until the permissions are
// mended; then the next cycle deploys what was missing.
TEST_F(Faults, UnprivilegedRunFailsOnlyTheEntriesItCannotWrite) {
  if (!testsupport::IsRoot())
    GTEST_SKIP() << "needs root to start the agent as nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is not installed";
  const uid_t nobody = testsupport::kNobodyUID;
  const gid_t nogroup = testsupport::kNobodyGID;
  const std::string own = dir.Join("own"), locked = dir.Join("locked");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string reach = testsupport::RunAsNobody([&] {
    return std::string(access(dir.path().c_str(), X_OK) == 0 &&
                               access(CORVANE_BINARY, X_OK) == 0
                           ? "yes"
                           : "no");
  });
  if (reach != "yes")
    GTEST_SKIP() << "nobody cannot reach " << dir.path() << " or the binary";
  WriteFile(locked + "/kept.pem", Bundle("kept", "K0"));
  WriteFile(own + "/temp/state.json", R"({"serial_by_name":{"kept":"K0"}})");
  ASSERT_EQ(chown(own.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(chown((own + "/temp").c_str(), nobody, nogroup), 0);
  Serve("good", {"G1"});
  Serve("nodir", {"N1"});
  Serve("kept", {"K1"});
  Serve("nochown", {"C1"});
  ProcessOptions opts =
      Options(Config(Entry("good", own + "/good.pem") +
                     Entry("nodir", locked + "/sub/nodir.pem") +
                     Entry("kept", locked + "/kept.pem") +
                     Entry("nochown", own + "/nochown.pem",
                           "    access: {owner: root}\n")),
              Mode::kContinuous, own);
  opts.wrapper = {"setpriv", "--reuid=65534", "--regid=65534",
                  "--clear-groups"};
  Child child;
  ASSERT_TRUE(child.Start(opts));
  ASSERT_TRUE(AwaitErrors(child, "nochown", 2)) << child.out() << child.err();

  const auto scrub = [&](const LogRecord& r) {
    std::string err = r.value("err", "");
    err = testsupport::ScrubPaths(err, dir.path(), ".tmp-corvane-");
    return testsupport::ScrubPaths(err, dir.path(), ".tmp-state-");
  };
  auto recs = Records(child.out());
  // kept's file, root's, is the agent's by its configuration (the agent's
  // own user, 0600): at start-up it cannot be given that access either.
  auto kept_errors = Find(recs, "error", "kept");
  ASSERT_FALSE(kept_errors.empty());
  EXPECT_EQ(scrub(kept_errors[0]),
            "chmod ROOT/locked/kept.pem: Operation not permitted");
  const std::tuple<std::string, std::string, size_t> expected[] = {
      {"nodir",
       "mkdir ROOT/locked/sub: mkdir ROOT/locked/sub: Permission denied", 0},
      {"kept",
       "create temp in ROOT/locked: open ROOT/locked/.tmp-corvane-N: "
       "Permission denied",
       1},
      {"nochown",
       "chown temp: chown ROOT/own/.tmp-corvane-N: Operation not permitted", 0},
  };
  for (const auto& [name, err, from] : expected) {
    SCOPED_TRACE(name);
    const auto errors = Find(recs, "error", name);
    ASSERT_GE(errors.size(), from + 2);
    for (size_t i = from; i < errors.size(); ++i) {
      EXPECT_EQ(scrub(errors[i]), err);
    }
  }
  EXPECT_EQ(ReadFile(own + "/good.pem"), Bundle("good", "G1"));
  struct stat st {};
  ASSERT_EQ(stat((own + "/good.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(ReadFile(locked + "/kept.pem"), Bundle("kept", "K0"));
  // kept's write failed before anything was replaced: the state file
  // still records what its file holds.
  EXPECT_EQ(State(own + "/temp/state.json"),
            json::parse(R"({"serial_by_name":{"good":"G1","kept":"K0"}})"));
  // The failed writes left no temporary file. (The state directory's may
  // be there for a moment: the agent, still running, saves its ledger,
  // which counts the failures it did not send again.)
  std::vector<std::string> left = LeftoverTemps(dir.path());
  std::erase_if(left, [&](const std::string& path) {
    return path.starts_with(own + "/temp/");
  });
  EXPECT_EQ(left, std::vector<std::string>{});

  // The operator mends the permissions; the agent, still running, catches up.
  ASSERT_EQ(chown(locked.c_str(), nobody, nogroup), 0);
  ASSERT_TRUE(child.WaitUntil([](const std::string& out, const std::string&) {
    return !Find(Records(out), "updated certificate files", "kept").empty();
  })) << child.out();
  std::chrono::milliseconds took{};
  const ProcessResult r = Stop(child, took);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  recs = Records(r.out);
  EXPECT_EQ(recs.back()["msg"], "agent stopped");
  EXPECT_EQ(Find(recs, "updated certificate files", "good").size(), 1u);
  EXPECT_EQ(ReadFile(locked + "/kept.pem"), Bundle("kept", "K1"));
  EXPECT_EQ(ReadFile(locked + "/sub/nodir.pem"), Bundle("nodir", "N1"));
  EXPECT_FALSE(std::filesystem::exists(own + "/nochown.pem"));
  EXPECT_EQ(
      State(own + "/temp/state.json"),
      json::parse(
          R"({"serial_by_name":{"good":"G1","kept":"K1","nodir":"N1"}})"));
  EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
}

// A full file system under certificate files and the state file: the
// entries there fail to write, each error naming the file, and the old
// file and the old state stay whole; the entry on another file system is
// deployed, but its serial cannot be saved, nor the ledger, which
// remembers the failures reported; once there is room again, the next run
// completes.
TEST_F(Faults, FullFileSystem) {
  const std::string full = dir.Join("full");
  const testsupport::ScopedTmpfs fs(full, "size=64k,mode=0755");
  if (!fs.error().empty())
    GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  const std::string web = full + "/tls/web.pem", api = dir.Join("api.pem"),
                    fresh = full + "/tls/new.pem";
  const std::string state_path = full + "/temp/state.json";
  const std::string old_state = R"({"serial_by_name":{"web":"S0"}})";
  WriteFile(web, Bundle("web", "S0"));
  WriteFile(state_path, old_state);
  testsupport::FillFileSystem(full + "/filler");
  Serve("web", {"S1"});
  Serve("api", {"A1"});
  Serve("new", {"N1"});
  const std::string cfg =
      Config(Entry("web", web) + Entry("api", api) + Entry("new", fresh));
  // The temporary files' names end in random numbers.
  const auto unrandom = [](const std::string& text) {
    return std::regex_replace(text, std::regex("(\\.tmp-[a-z]+-)[0-9]+"),
                              "$1N");
  };

  ProcessResult r = testsupport::RunProcess(Options(cfg, Mode::kOnce, full));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto recs = Records(r.out);
  const auto errors = Find(recs, "error");
  ASSERT_EQ(errors.size(), 4u) << r.out;
  const std::string no_state =
      "write temp state: write temp/.tmp-state-N: No space left on device";
  const std::string no_cert = "write temp: write " + full +
                              "/tls/.tmp-corvane-N: No space left on device";
  EXPECT_EQ(errors[0]["name"], "web");
  EXPECT_EQ(unrandom(errors[0]["err"]), no_cert);
  EXPECT_EQ(errors[1]["name"], "new");
  EXPECT_EQ(unrandom(errors[1]["err"]), no_cert);
  EXPECT_EQ(errors[2]["state_file"], "temp/state.json");
  EXPECT_EQ(unrandom(errors[2]["err"]), no_state);
  const std::string no_ledger =
      "write temp ledger: write temp/.tmp-ledger-N: No space left on device";
  EXPECT_EQ(errors[3]["ledger_file"], "temp/ledger.json");
  EXPECT_EQ(unrandom(errors[3]["err"]), no_ledger);
  EXPECT_EQ(unrandom(recs.back()["err"]),
            "ssl \"web\": " + no_cert + "\nssl \"new\": " + no_cert +
                "\nsave state: " + no_state + "\nsave ledger: " + no_ledger);
  EXPECT_EQ(ReadFile(web), Bundle("web", "S0"));
  EXPECT_EQ(ReadFile(state_path), old_state);
  EXPECT_EQ(ReadFile(api), Bundle("api", "A1"));
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});

  std::filesystem::remove(full + "/filler");
  r = testsupport::RunProcess(Options(cfg, Mode::kOnce, full));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  recs = Records(r.out);
  EXPECT_EQ(Find(recs, "updated certificate files", "web").size(), 1u);
  EXPECT_EQ(Find(recs, "updated certificate files", "new").size(), 1u);
  EXPECT_EQ(Find(recs, "serial updated but files already match", "api").size(),
            1u);
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
  EXPECT_EQ(ReadFile(fresh), Bundle("new", "N1"));
  EXPECT_EQ(
      State(state_path),
      json::parse(R"({"serial_by_name":{"api":"A1","new":"N1","web":"S1"}})"));
  EXPECT_EQ(LeftoverTemps(dir.path()), std::vector<std::string>{});
}

// ---- a hostile certificate service, network or reader ---------------------

// A private key of 26 lines, each line recognisable.
std::string secretKey() {
  std::string key = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 26; ++i) {
    key += "SECRETKEYLINE" + std::to_string(100 + i) +
           std::string(50, static_cast<char>('A' + i)) + "\n";
  }
  return key + "-----END PRIVATE KEY-----\n";
}

// The detail answer of entry "bad" at S1, holding secretKey().
std::string secretDetail() {
  return json{{"name", "bad"},
              {"active", true},
              {"serial", "S1"},
              {"cert", Pem("CERTIFICATE", "badS1")},
              {"key", secretKey()}}
      .dump();
}

// The bearer token of the rows that set one, and the forms in which the
// service echoes it: base64 of its header value, percent-encoded, and
// JSON-escaped with "\/".
constexpr char kToken[] = "tok3n/e2e+q9";
constexpr char kTokenEchoes[] =
    "b64=QmVhcmVyIHRvazNuL2UyZStxOQ== pct=tok3n%2Fe2e%2Bq9 "
    "json=tok3n\\/e2e+q9";

// The parts of a secret that must never leave the agent: a key's lines,
// the base URL's password, user-name token and query value, the bearer
// token in any form.
bool leaks(const std::string& text) {
  for (const char* secret :
       {"SECRETKEYLINE", "hunter2pass", "tokuser7e1f2a", "apikey9x8y7z",
        "tok3n", "QmVhcmVyIHRvazNu", "tok3n%2F"}) {
    if (text.find(secret) != std::string::npos) return true;
  }
  return false;
}

// Whatever the service, the network or the error-report endpoint does, no
// byte of a private key or of the base URL's password reaches the log, the
// reports or standard error; the agent's memory stays bounded; the other
// entries are still deployed.
TEST_F(Faults, HostileAnswersLeakNoSecret) {
  const testsupport::TestCerts tls_certs = testsupport::MakeTestCerts(dir);
  HttpServer tls(HttpServer::Tls{tls_certs.server_cert, tls_certs.server_key});
  HttpServer thief;  // where hostile redirects point
  thief.Handle("*", "*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const std::string plain_base =
      "http://corvane:hunter2pass@127.0.0.1:" + std::to_string(certs.port());
  const std::string tls_base =
      "https://corvane:hunter2pass@127.0.0.1:" + std::to_string(tls.port());
  const auto shown = [](const std::string& base) {
    return std::string(base).replace(base.find("hunter2pass"), 11, "xxxxx");
  };
  const std::string token_base =
      "http://tokuser7e1f2a@127.0.0.1:" + std::to_string(certs.port());
  const std::string shown_token =
      "http://xxxxx@127.0.0.1:" + std::to_string(certs.port());
  WriteFile(dir.Join("token"), std::string(kToken) + "\n", 0600);
  const std::string list = shown(plain_base) + "/api/v1/cert/bad";
  const std::string detail = list + "/S1";
  const std::string key = secretDetail();
  const std::string cut = key.substr(0, key.find("SECRETKEYLINE124"));
  std::string bad_escape = key;
  bad_escape.insert(key.find("SECRETKEYLINE113"), "\\q");
  const auto serveList = [this](const std::string& serial) {
    Respond("/api/v1/cert/bad", 200,
            R"([{"serial":")" + serial + R"(","active":true}])");
  };
  std::string many_keys = "[{";
  for (int i = 0; i < 200'000; ++i)
    many_keys += "\"k" + std::to_string(i) + "\":1,";
  many_keys += "\"serial\":\"S1\"}]";
  std::string repeated = "[{";
  for (int i = 0; i < 200'000; ++i)
    repeated += i % 2 ? R"("Status":"x",)" : R"("sTATUS":"y",)";
  repeated += R"("serial":"S1","active":true}])";

  struct Case {
    std::string name;
    std::function<void()> misbehave;  // the bad entry's answers
    std::string err;                  // its error, "" when it is deployed
    std::string base = "";            // base URL, plain_base when ""
    std::string server = "";          // lines added to the server section
  };
  const Case cases[] = {
      {"key cut in the middle",
       [&] {
         serveList("S1");
         Respond("/api/v1/cert/bad/S1", 200, cut);
       },
       "decode " + detail + ": "},
      {"bad escape in the key",
       [&] {
         serveList("S1");
         Respond("/api/v1/cert/bad/S1", 200, bad_escape);
       },
       "decode " + detail + ": "},
      {"500 echoing the key",
       [&] {
         serveList("S1");
         Respond("/api/v1/cert/bad/S1", 500, key);
       },
       "GET " + detail + ": status=500 body="},
      {"https to http redirect",
       [&] {
         serveList("S1");
         Respond("/api/v1/cert/bad/S1", 200, key);
         tls.Handle(
             "GET", "/api/v1/cert/bad/*",
             [this](const httplib::Request& req, httplib::Response& res) {
               res.set_redirect(certs.URL() + req.path, 302);
             });
         tls.Handle("GET", "/api/v1/cert/bad",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(R"([{"serial":"S1","active":true}])",
                                      "application/json");
                    });
       },
       "redirect from https to http refused: " + shown(tls_base) +
           "/api/v1/cert/bad/S1",
       tls_base},
      {"307 from the error-report endpoint",
       [&] {
         Respond("/api/v1/cert/bad", 404, "no " + plain_base);
         reports.Handle("POST", kEnvelopePath,
                        [&](const httplib::Request&, httplib::Response& res) {
                          res.set_redirect(thief.URL() + kEnvelopePath, 307);
                        });
       },
       "GET " + list + ": status=404 body=\"no " + shown(plain_base) + "\""},
      {"token as the base URL's user name",
       [&] { Respond("/api/v1/cert/bad", 404, "no " + token_base); },
       "GET " + shown_token + "/api/v1/cert/bad: status=404 body=\"no " +
           shown_token + "\"",
       token_base},
      {"API key in the base URL's query",
       [&] { Respond("/api/v1/cert/bad", 404, "unknown key apikey9x8y7z"); },
       "GET " + list +
           "?[redacted]: status=404 body=\"unknown key "
           "[redacted]\"",
       plain_base + "/?api_key=apikey9x8y7z"},
      {"bearer token echoed encoded",
       [&] { Respond("/api/v1/cert/bad", 401, kTokenEchoes); },
       "GET " + list +
           ": status=401 body=\"b64=[redacted]== pct=[redacted] "
           "json=[redacted]\"",
       "", "  token_file: " + dir.Join("token") + "\n"},
      {"gzip bomb",
       [&] {
         certs.Handle(
             "GET", "/api/v1/cert/bad",
             testsupport::GzipAnswer(testsupport::GzipZeros(256u << 20)));
       },
       "response body of " + list + " exceeds 8 MiB"},
      {"endless body",
       [&] {
         certs.Handle("GET", "/api/v1/cert/bad", testsupport::EndlessAnswer());
       },
       "response body of " + list + " exceeds 8 MiB"},
      {"200,000 distinct keys",
       [&] { Respond("/api/v1/cert/bad", 200, many_keys); },
       "decode " + list + ": json: unknown field \"k0\""},
      {"200,000 repeated keys",
       [&] {
         Respond("/api/v1/cert/bad", 200, repeated);
         Respond("/api/v1/cert/bad/S1", 200, key);
       },
       ""},
      {"the last of repeated keys wins",
       [&] {
         Respond(
             "/api/v1/cert/bad", 200,
             R"([{"serial":"AA","SERIAL":"BB","serial":"S1","active":true}])");
         Respond("/api/v1/cert/bad/S1", 200, key);
       },
       ""},
  };
  const std::string out = dir.Join("out");
  // The bad entry's material is a placeholder around the secret key.
  const std::string ssl =
      Entry("first", out + "/first.pem") +
      Entry("bad", out + "/bad.pem", "    verify: false\n") +
      Entry("last", out + "/last.pem");
  for (HttpServer* on : {&certs, &tls}) {
    Serve("first", {"F1"}, Detail::kActive, on);
    Serve("last", {"L1"}, Detail::kActive, on);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    std::filesystem::remove_all(dir.Join("temp"));
    reports.Handle("POST", kEnvelopePath,
                   [](const httplib::Request&, httplib::Response& res) {
                     res.set_content("{}", "application/json");
                   });
    c.misbehave();
    base_url = c.base.empty() ? plain_base : c.base;
    const size_t reported = reports.Requests().size();
    const size_t plain_detail = certs.CountRequests("/api/v1/cert/bad/S1");
    ProcessOptions opts =
        Options(Config(ssl, {.server = c.server}), Mode::kOnce);
    opts.env["SSL_CERT_FILE"] = tls_certs.ca_cert;
    measurePeak(opts);
    const ProcessResult r = testsupport::RunProcess(opts);

    const auto recs = Records(r.out);
    const auto errors = Find(recs, "error");
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 2000);
      EXPECT_EQ(ReadFile(out + "/bad.pem"),
                Pem("CERTIFICATE", "badS1") + "\n" + secretKey());
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out.substr(0, 2000) << r.err;
      ASSERT_EQ(errors.size(), 1u) << r.out.substr(0, 2000);
      EXPECT_EQ(errors[0]["name"], "bad");
      const std::string err = errors[0].value("err", "");
      EXPECT_TRUE(err.starts_with(c.err)) << err.substr(0, 500);
      EXPECT_FALSE(std::filesystem::exists(out + "/bad.pem"));
    }
    EXPECT_FALSE(leaks(r.out)) << r.out.substr(0, 3000);
    EXPECT_FALSE(leaks(r.err)) << r.err;
    const auto sent = reports.Requests();
    EXPECT_EQ(sent.size(), reported + errors.size());
    for (size_t i = reported; i < sent.size(); ++i) {
      EXPECT_FALSE(leaks(sent[i].body)) << sent[i].body;
    }
    EXPECT_EQ(thief.Requests().size(), 0u);
    if (!c.base.empty()) {  // the key was not fetched in clear text
      EXPECT_EQ(certs.CountRequests("/api/v1/cert/bad/S1"), plain_detail);
    }
    EXPECT_EQ(ReadFile(out + "/first.pem"), Bundle("first", "F1"));
    EXPECT_EQ(ReadFile(out + "/last.pem"), Bundle("last", "L1"));

    expectSmallPeak();
  }
}

// The stand-in systemctl lists the descriptors it was started with: only
// standard input, output and error, although the agent holds connections
// to the certificate service and the error-report receiver at that time.
TEST_F(Faults, ServiceCommandInheritsOnlyStandardDescriptors) {
  const std::string listing = dir.Join("fds.txt");
  WriteFile(dir.Join("fd-bin/systemctl"),
            "#!/bin/sh\nexec ls -l /proc/self/fd/ > '" + listing + "'\n", 0755);
  Respond("/api/v1/cert/bad", 500, "down");  // a report before the action
  Serve("web", {"W1"});
  const std::string cfg =
      Config(Entry("bad", dir.Join("bad.pem")) +
             Entry("web", dir.Join("web.pem"),
                   "    service: [{name: nginx.service, action: reload}]\n"));
  ProcessOptions opts = Options(cfg, Mode::kOnce);
  opts.env["PATH"] = dir.Join("fd-bin") + ":" + systemctl.PathValue();
  const ProcessResult r = testsupport::RunProcess(opts);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::map<int, std::string> fds;  // number -> target
  std::istringstream in(ReadFile(listing));
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t num = line.rfind(' ', arrow - 1);
    fds[std::atoi(line.c_str() + num + 1)] = line.substr(arrow + 4);
  }
  ASSERT_GE(fds.size(), 3u) << ReadFile(listing);
  EXPECT_EQ(fds[0], "/dev/null");
  for (const auto& [fd, target] : fds) {
    // Beyond 0, 1 and 2 only ls's own reading of the directory.
    if (fd > 2) {
      EXPECT_TRUE(target.starts_with("/proc/")) << fd << " -> " << target;
    }
  }
}

// The log's reader goes away while a cycle is under way: the first line the
// agent writes after that (just after the files are in place) finds nobody.
// The lines are lost, but the cycle goes on to the service action and the
// state save, and the run ends as it would have.
TEST_F(Faults, ReaderClosingStandardOutputMidCycle) {
  Serve("web", {"W1"});
  // The list answer comes only after the reader has gone.
  certs.Handle("GET", "/api/v1/cert/web",
               [](const httplib::Request&, httplib::Response& res) {
                 std::this_thread::sleep_for(300ms);
                 res.set_content(R"([{"serial":"W1","active":true}])",
                                 "application/json");
               });
  const std::string cfg =
      Config(Entry("web", dir.Join("web.pem"),
                   "    service: [{name: nginx.service, action: reload}]\n"));
  ProcessOptions opts = Options(cfg, Mode::kOnce);
  opts.wrapper = {"bash", "-c", "\"$@\" | true; exit ${PIPESTATUS[0]}", "bash"};
  const ProcessResult r = testsupport::RunProcess(opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir.Join("web.pem")), Bundle("web", "W1"));
  EXPECT_EQ(systemctl.Calls(),
            std::vector<std::string>{"reload nginx.service"});
  EXPECT_EQ(State(), json::parse(R"({"serial_by_name":{"web":"W1"}})"));
}

// Standard output is a pipe nobody reads. Log lines that cannot be written
// are dropped after a few seconds, the cycles go on (the failure is
// reported, once: it repeats identically), and SIGTERM still stops the
// agent promptly.
TEST_F(Faults, UnreadStandardOutputDoesNotHoldTheAgent) {
  Respond("/api/v1/cert/bad", 500, std::string(60'000, 'e'));  // long lines
  const std::string cfg = Config(Entry("bad", dir.Join("bad.pem")));
  ProcessOptions opts = Options(cfg, Mode::kContinuous);
  opts.wrapper = {"bash", "-c",
                  "exec \"$@\" > >(exec sleep 20 >/dev/null 2>&1)", "bash"};
  Child child;
  ASSERT_TRUE(child.Start(opts));
  EXPECT_TRUE(certs.WaitForRequests("/api/v1/cert/bad", 3, Scaled(20s)));
  std::chrono::milliseconds took{};
  const ProcessResult r = Stop(child, took);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(took, Scaled(5s));
  size_t reported = 0;  // besides a cancellation at the stop
  for (const json& event : Events()) {
    reported += event.dump().find("status=500") != std::string::npos;
  }
  EXPECT_EQ(reported, 1u);
}

// Started with its standard output closed, the agent writes its log to
// nothing: descriptor 1 is opened on /dev/null first, so no file, socket or
// eventfd the agent opens later can take its number and receive log lines.
TEST_F(Faults, ClosedStandardOutputIsNotReused) {
  Serve("web", {"W1"});
  const std::string cfg = Config(Entry("web", dir.Join("web.pem")));
  ProcessOptions opts = Options(cfg, Mode::kContinuous);
  opts.wrapper = {"bash", "-c", "exec \"$@\" >&-", "bash"};
  Child child;
  ASSERT_TRUE(child.Start(opts));
  const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
  while (!std::filesystem::exists(StatePath()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(StatePath()));
  std::error_code ec;
  const auto out = std::filesystem::read_symlink(
      "/proc/" + std::to_string(child.pid()) + "/fd/1", ec);
  // Readable for root only: the agent is not dumpable. Under valgrind the
  // tool's own log takes the closed descriptor before the agent starts.
  if (!ec && !testsupport::UnderValgrind()) {
    EXPECT_EQ(out, "/dev/null");
  }
  std::chrono::milliseconds took{};
  const ProcessResult r = Stop(child, took);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir.Join("web.pem")), Bundle("web", "W1"));
  EXPECT_EQ(State(), json::parse(R"({"serial_by_name":{"web":"W1"}})"));
}

}  // namespace
}  // namespace corvane
