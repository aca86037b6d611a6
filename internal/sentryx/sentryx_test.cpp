#include "internal/sentryx/sentryx.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "internal/base/version.hpp"
#include "internal/sentryx/sentryx_testing.hpp"
#include "internal/stacktrace/stacktrace.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::sentryx {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kDebianOSRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
    "GNU/Linux\"\n"
    "VERSION_ID=\"12\"\nID=debian\n";

std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Each test binds its own client and unbinds it at the end, so nothing
// leaks into the next test; the process environment is never touched.
class SentryxTest : public ::testing::Test {
 protected:
  SentryxTest() {
    testsupport::WriteFile(dir.Join("os-release"), kDebianOSRelease);
  }
  ~SentryxTest() override {
    if (cleanup) cleanup();
  }

  Options options(std::vector<std::pair<std::string, std::string>> env = {}) {
    Options o;
    o.env = std::move(env);
    o.os_release_path = dir.Join("os-release");
    o.debug_out = debug.sink();
    return o;
  }
  config::SentryConfig cfg() {
    config::SentryConfig c;
    c.DSN = receiver.DSN();
    return c;
  }
  void init(const config::SentryConfig& c, Options o) {
    auto r = InitWithOptions(c, std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    cleanup = *r;
  }

  testsupport::TempDir dir;
  testing::DebugLines debug;
  testing::Receiver receiver;
  std::function<void()> cleanup;
};

[[gnu::noinline]] void failDeep(const Error& err) {
  CaptureError(err);
  asm volatile("" ::: "memory");
}

TEST_F(SentryxTest, ErrorEventEndToEnd) {
  config::SentryConfig c = cfg();
  c.Release = "r1";
  c.Environment = "staging";
  init(c, options({{"SENTRY_TAGS_team", "certs"},
                   {"SENTRY_TAGS_tier", "edge"},
                   {"SENTRY_RELEASE", "not this"},
                   {"SENTRY_ENVIRONMENT", "not this"}}));
  failDeep(Error::Wrap("sync web", Error::Wrap("get active summary",
                                               Error("connection refused",
                                                     kind::kHTTPTransport))));

  // Synchronous: delivered before CaptureError returned.
  auto reqs = receiver.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
  EXPECT_EQ(reqs[0].Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
            "sentry_key=pubkey, "
            "sentry_secret=s3cret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-sentry-envelope");

  testing::ParsedEnvelope env = testing::ParseEnvelope(reqs[0].body);
  Json& ev = env.event;
  EXPECT_THAT(ev["event_id"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(env.header["event_id"], ev["event_id"]);
  EXPECT_THAT(
      env.header["sent_at"].get<std::string>(),
      MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"));
  EXPECT_EQ(env.header["sdk"],
            Json::parse(R"({"name":"corvane.native","version":"1.0.0"})"));
  EXPECT_EQ(env.item_header["type"], "event");
  EXPECT_EQ(env.item_header.size(), 2u);  // type and length

  // Seconds since the epoch, as a number: every server accepts that form.
  ASSERT_TRUE(ev["timestamp"].is_number_float()) << ev["timestamp"];
  EXPECT_NEAR(ev["timestamp"].get<double>(),
              timestampSeconds(std::chrono::system_clock::now()), 60.0);
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["server_name"], hostName());
  EXPECT_EQ(ev["release"], "r1");
  EXPECT_EQ(ev["environment"], "staging");
  EXPECT_EQ(ev["sdk"], env.header["sdk"]);
  EXPECT_EQ(ev["contexts"]["os"], Json::parse(R"j({"name":"linux",
      "distribution_name":"debian","distribution_version":"12",
      "distribution_pretty_name":"Debian GNU/Linux 12 (bookworm)",
      "version":"Debian GNU/Linux 12 (bookworm)"})j"));
  // The build, whatever the release says.
  EXPECT_EQ(ev["contexts"]["app"],
            (Json{{"app_version", Version()},
                  {"app_build", stacktrace::ExecutableBuildId()}}));
  EXPECT_EQ(ev["tags"], (Json{{"corvane_version", Version()},
                              {"team", "certs"},
                              {"tier", "edge"}}));
  EXPECT_FALSE(ev.contains("message"));

  Json& values = ev["exception"]["values"];
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["value"], "connection refused");
  EXPECT_EQ(values[0]["type"], "HTTPTransportError");
  EXPECT_EQ(values[1]["value"], "get active summary: connection refused");
  EXPECT_EQ(values[2]["value"],
            "sync web: get active summary: connection refused");
  EXPECT_EQ(values[2]["type"], "HTTPTransportError");
  EXPECT_FALSE(values[0].contains("stacktrace"));
  EXPECT_FALSE(values[1].contains("stacktrace"));
  const Json& frames = values[2]["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames.back().value("function", ""), HasSubstr("failDeep"));
  EXPECT_THAT(frames[frames.size() - 2].value("function", ""),
              HasSubstr("ErrorEventEndToEnd"));
  EXPECT_FALSE(ev["debug_meta"]["images"].empty());
  // A frame's package is the code_file of one of the images sent along.
  std::set<std::string> code_files;
  for (const Json& img : ev["debug_meta"]["images"]) {
    code_files.insert(img.value("code_file", ""));
  }
  for (const Json& f : frames) {
    if (f.contains("package")) {
      EXPECT_TRUE(code_files.contains(f["package"])) << f.dump();
    }
  }
}

TEST_F(SentryxTest, PanicIsAFatalMessageFlushedBeforeReturning) {
  config::SentryConfig c = cfg();
  c.SyncTransport = false;  // the flush, not the transport, must deliver it
  init(c, options());
  CapturePanic("runtime error: index out of range [3] with length 2");

  auto envs = receiver.Envelopes();
  ASSERT_EQ(envs.size(), 1u);
  Json& ev = envs[0].event;
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(
      ev["message"],
      Json::parse(
          R"({"formatted":"runtime error: index out of range [3] with length 2"})"));
  EXPECT_FALSE(ev.contains("exception"));
  const Json& thread = ev["threads"]["values"][0];
  EXPECT_EQ(thread["crashed"], true);
  EXPECT_EQ(thread["id"], gettid());
  EXPECT_THAT(thread["stacktrace"]["frames"].back().value("function", ""),
              HasSubstr("PanicIsAFatalMessage"));
  EXPECT_FALSE(ev["debug_meta"]["images"].empty());
}

TEST_F(SentryxTest, StacktraceOffSendsNoFramesOrImages) {
  config::SentryConfig c = cfg();
  c.StackTrace = false;
  init(c, options());
  CaptureError(Error::Wrap("a", Error("b")));
  CapturePanic("p");
  auto envs = receiver.Envelopes();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(
      envs[0].event["exception"]["values"],
      Json::parse(
          R"([{"type":"Error","value":"b"},{"type":"Error","value":"a: b"}])"));
  for (auto& e : envs) {
    EXPECT_FALSE(e.event.contains("debug_meta"));
    EXPECT_FALSE(e.event.contains("threads"));
  }
}

TEST_F(SentryxTest, SettingsFallBackToTheEnvironment) {
  testing::Receiver elsewhere;  // must receive nothing
  struct Case {
    std::string name;
    std::string dsn;  // "" or "receiver"
    std::optional<std::string> release, environment;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want_release;
    std::optional<std::string> want_environment;
  } cases[] = {
      {"dsn from SENTRY_DSN, client defaults",
       "",
       std::nullopt,
       std::nullopt,
       {{"SENTRY_DSN", receiver.DSN()}},
       "corvane@" + std::string(Version()),
       std::nullopt},
      {"empty settings take the variables",
       "",
       "",
       "",
       {{"SENTRY_DSN", receiver.DSN()},
        {"SENTRY_RELEASE", "rel-9"},
        {"SENTRY_ENVIRONMENT", "canary"}},
       "rel-9",
       "canary"},
      {"settings win over the variables",
       "receiver",
       "v1.0.0",
       "production",
       {{"SENTRY_DSN", elsewhere.DSN()},
        {"SENTRY_RELEASE", "rel-9"},
        {"SENTRY_ENVIRONMENT", "canary"}},
       "v1.0.0",
       "production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::SentryConfig sc;
    sc.DSN = c.dsn.empty() ? "" : receiver.DSN();
    sc.Release = c.release;
    sc.Environment = c.environment;
    size_t before = receiver.server.Requests().size();
    init(sc, options(c.env));
    CaptureError(Error("x"));
    auto envs = receiver.Envelopes();
    ASSERT_EQ(envs.size(), before + 1);
    Json& ev = envs.back().event;
    EXPECT_EQ(ev["release"], c.want_release);
    if (c.want_environment) {
      EXPECT_EQ(ev["environment"], *c.want_environment);
    } else {
      EXPECT_FALSE(ev.contains("environment"));
    }
  }
  EXPECT_TRUE(elsewhere.server.Requests().empty());
}

TEST_F(SentryxTest, NoDsnAnywhereAcceptsCapturesAndSendsNothing) {
  config::SentryConfig c;
  c.Debug = true;
  init(c, options({{"SENTRY_TAGS_team", "certs"}, {"SENTRY_DSN", ""}}));
  CaptureError(Error("x"));
  CapturePanic("p");
  EXPECT_TRUE(Flush(0ms));
  EXPECT_TRUE(receiver.server.Requests().empty());
  EXPECT_THAT(debug.text(),
              HasSubstr("[sentry] client initialised without a DSN"));
}

TEST_F(SentryxTest, SampleRate) {
  struct Case {
    double sample;
    int events;
    int min_sent, max_sent;
  } cases[] = {
      {0, 20, 20, 20},  // 0 means every event
      {1, 20, 20, 20},
      {1e-9, 20, 0, 0},
      {0.5, 200, 50, 150},  // about ten standard deviations either side
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    config::SentryConfig sc = cfg();
    sc.Sample = c.sample;
    sc.StackTrace = false;
    size_t before = receiver.server.Requests().size();
    init(sc, options());
    for (int i = 0; i < c.events; ++i) CaptureError(Error("x"));
    int sent = static_cast<int>(receiver.server.Requests().size() - before);
    EXPECT_GE(sent, c.min_sent);
    EXPECT_LE(sent, c.max_sent);
  }
}

TEST_F(SentryxTest, InitRejectsWhatItCannotUse) {
  struct Case {
    std::string dsn;
    std::vector<std::pair<std::string, std::string>> env;
    double sample;
    std::string message;
  } cases[] = {
      {"https://SECRETKEY@host/project",
       {},
       1,
       "invalid DSN: project id must be a number"},
      {"",
       {{"SENTRY_DSN", "SECRETKEY@host/1"}},
       1,
       "invalid DSN: missing scheme"},
      {receiver.DSN(), {}, 1.5, "sample must be between 0 and 1, got 1.500000"},
      {receiver.DSN(),
       {},
       -0.1,
       "sample must be between 0 and 1, got -0.100000"},
      {receiver.DSN(),
       {},
       std::nan(""),
       "sample must be between 0 and 1, got nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    config::SentryConfig sc;
    sc.DSN = c.dsn;
    sc.Sample = c.sample;
    auto r = InitWithOptions(sc, options(c.env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(SentryxTest, InitTwiceReplacesTheClient) {
  testing::Receiver second;
  init(cfg(), options());
  auto first_cleanup = cleanup;
  config::SentryConfig c;
  c.DSN = second.DSN();
  init(c, options());
  CaptureError(Error("to second"));
  first_cleanup();  // the first client's cleanup leaves the second bound
  CaptureError(Error("to second again"));
  EXPECT_TRUE(receiver.server.Requests().empty());
  EXPECT_EQ(second.server.Requests().size(), 2u);

  cleanup();  // unbinds: later captures go nowhere
  cleanup = nullptr;
  CaptureError(Error("dropped"));
  EXPECT_EQ(second.server.Requests().size(), 2u);
}

TEST_F(SentryxTest, DebugOutputNeverShowsTheKeys) {
  testsupport::HttpServer rejecting;
  rejecting.Handle("POST", "/api/42/envelope/",
                   [](const httplib::Request&, httplib::Response& res) {
                     res.status = 400;
                     res.set_content("invalid event", "text/plain");
                   });
  for (const std::string& dsn :
       {receiver.DSN(), "http://pubkey:s3cret@127.0.0.1:" +
                            std::to_string(rejecting.port()) + "/42"}) {
    config::SentryConfig c;
    c.DSN = dsn;
    c.Debug = true;
    init(c, options());
    CaptureError(Error("x"));
  }
  std::string out = debug.text();
  EXPECT_THAT(
      out,
      AllOf(
          HasSubstr(
              "[sentry] client initialised: dsn=http://***:***@127.0.0.1:" +
              std::to_string(receiver.server.port()) + "/42, transport=sync\n"),
          HasSubstr("sent (status 200)\n"),
          HasSubstr("rejected with status 400: invalid event\n"),
          Not(HasSubstr("pubkey")), Not(HasSubstr("s3cret"))));
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.starts_with("[sentry] ")) << line;
}

std::set<pid_t> threads() {
  std::set<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc/self/task"), closedir);
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] != '.') out.insert(std::stoi(e->d_name));
  }
  return out;
}

bool blocks(pid_t tid, int sig) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("SigBlk:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// No server here: its threads would start on their own schedule.
// A server that takes an event and never answers holds a synchronous
// capture for 5 seconds at most, and not at all once the agent is stopping:
// the capture in progress ends, later ones are dropped.
TEST_F(SentryxTest, SyncCaptureWaitsFiveSecondsAtMostAndNeverPastAStop) {
  testsupport::HttpServer silent;
  silent.HandleStall("POST", "/api/42/envelope/");
  config::SentryConfig c = cfg();
  c.DSN = "http://pubkey@127.0.0.1:" + std::to_string(silent.port()) + "/42";
  c.Debug = true;
  init(c, options());  // a 30-second request limit in the options
  Context stop;
  GiveUpSendsWhen(&stop);
  const auto timed = [](const std::function<void()>& fn) {
    const auto begin = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - begin;
  };
  const auto capped = timed([] { CaptureError(Error("first")); });
  EXPECT_GE(capped, std::chrono::milliseconds(4500));
  EXPECT_LT(capped, testsupport::Scaled(std::chrono::seconds(8)));

  std::thread stopper([&] {
    EXPECT_TRUE(silent.WaitForRequests("/api/42/envelope/", 2,
                                       std::chrono::seconds(10)));
    stop.Cancel();
  });
  const auto stopped = timed([] { CaptureError(Error("second")); });
  stopper.join();
  EXPECT_LT(stopped, testsupport::Scaled(std::chrono::seconds(3)));
  const auto dropped = timed([] { CaptureError(Error("third")); });
  // Building the event (its stack trace) is all it costs: far below the
  // 5 seconds a send could take.
  EXPECT_LT(dropped, testsupport::Scaled(std::chrono::seconds(2)));
  GiveUpSendsWhen(nullptr);
  EXPECT_EQ(silent.CountRequests("/api/42/envelope/"), 2u);
  EXPECT_THAT(debug.text(), HasSubstr(" dropped: the agent is stopping\n"));
}

TEST(SentryxThreads, OnlyTheAsyncTransportStartsAThreadWithSignalsBlocked) {
  testsupport::TempDir dir;
  Options opts;
  opts.os_release_path = dir.Join("absent");
  config::SentryConfig c;
  c.DSN = "http://pubkey@127.0.0.1:" + std::to_string(testing::ClosedPort()) +
          "/42";
  std::set<pid_t> before = threads();
  auto cleanup = InitWithOptions(c, opts);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(threads(), before);
  (*cleanup)();

  c.SyncTransport = false;
  cleanup = InitWithOptions(c, opts);
  ASSERT_TRUE(cleanup);
  std::set<pid_t> during = threads();
  EXPECT_EQ(during.size(), before.size() + 1);
  for (pid_t tid : during) {
    if (before.count(tid)) continue;
    EXPECT_TRUE(blocks(tid, SIGINT));
    EXPECT_TRUE(blocks(tid, SIGTERM));
  }
  EXPECT_FALSE(blocks(gettid(), SIGINT));
  (*cleanup)();
  EXPECT_EQ(threads(), before);  // the cleanup joined it
}

TEST_F(SentryxTest, AsyncCapturesReturnBeforeDeliveryAndFlushWaits) {
  testing::Gate gate;
  testsupport::HttpServer slow;
  slow.Handle("POST", "/api/42/envelope/",
              [&](const httplib::Request&, httplib::Response& res) {
                gate.Pass();
                res.set_content("{}", "application/json");
              });
  struct OpenAtExit {
    testing::Gate& g;
    ~OpenAtExit() { g.Open(); }
  } open_at_exit{gate};
  config::SentryConfig c;
  c.DSN = "http://pubkey@127.0.0.1:" + std::to_string(slow.port()) + "/42";
  c.SyncTransport = false;
  init(c, options());
  for (int i = 0; i < 3; ++i) CaptureError(Error("e" + std::to_string(i)));
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_FALSE(Flush(50ms));
  gate.Open();
  EXPECT_TRUE(Flush(10s));
  auto reqs = slow.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::ParseEnvelope(reqs[i].body)
                  .event["exception"]["values"][0]["value"],
              "e" + std::to_string(i));
  }
  cleanup();
  cleanup = nullptr;
}

}  // namespace
}  // namespace corvane::sentryx
