// End-to-end tests of the staged roll-out and of the manners toward the
// certificate service: the built binary in continuous mode against the
// loopback service, with the time zone chosen so that a maintenance opening
// starts a few seconds ahead, and a service that asks for a pause or is
// down.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/testsupport/e2e.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testsupport::Find;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::Records;

class RolloutE2E : public testsupport::E2E {
 protected:
  // Deploys "web" at S1 with a run of its own, then offers S2.
  void DeployedThenNewSerial() {
    Serve("web", {"S1"});
    const ProcessResult r = RunOnce(Config(Entry("web", web)));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    Serve("web", {"S1", "S2"});
  }
  std::string Ledger() const { return dir.Join("temp/ledger.json"); }

  const std::string web = dir.Join("web.pem");
};

// The time zone is set so that local time now is hh:mm:52: the opening
// "* hh:mm+1 - hh:mm+6" starts in about 8 seconds. Until then the new serial
// waits (logged once, its first-seen time in the ledger, its certificate
// not even downloaded); at the opening it is deployed.
TEST_F(RolloutE2E, HoursHoldTheNewSerialUntilTheOpening) {
  ASSERT_NO_FATAL_FAILURE(DeployedThenNewSerial());
  const std::time_t now = std::time(nullptr);
  // POSIX TZ offsets count westwards: local = UTC - offset.
  const int offset = static_cast<int>(((now - 52) % 60 + 60) % 60);
  // The opening's start in local time, read as UTC; it comes at now + 8.
  const std::time_t opens = now - offset + 8;
  struct tm from {
  }, to{};
  gmtime_r(&opens, &from);
  const std::time_t closes = opens + 5 * 60;
  gmtime_r(&closes, &to);
  char hours[32];
  std::snprintf(hours, sizeof hours, "* %02d:%02d-%02d:%02d", from.tm_hour,
                from.tm_min, to.tm_hour, to.tm_min);
  const std::string cfg =
      Config(Entry("web", web), {.top = std::string("rollout:\n  hours: \"") +
                                        hours + "\"\n  urgent_before: 1h\n"});
  testsupport::ProcessOptions opts = Options(cfg, Mode::kContinuous);
  char tz[32];
  std::snprintf(tz, sizeof tz, "TST+00:00:%02d", offset);
  opts.env["TZ"] = tz;
  testsupport::Child child;
  ASSERT_TRUE(child.Start(opts));
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"deployment scheduled\""))
      << child.out();
  std::this_thread::sleep_for(1s);  // a few cycles that wait
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S2"), 0u);
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
  const auto ledger = nlohmann::json::parse(ReadFile(Ledger()));
  EXPECT_EQ(ledger["entries"]["web"]["rollout"]["serial"], "S2")
      << ledger.dump();
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"updated certificate files\"",
                                  testsupport::Scaled(30s)))
      << child.out();
  // The deployment came at the opening, not before.
  const std::time_t deployed = std::time(nullptr);
  EXPECT_GE(deployed, now + 8);
  // The next cycle finds the serial in step and forgets its first-seen
  // time (kept until then, should the deployment fail).
  const auto forgotten = [&] {
    return nlohmann::json::parse(ReadFile(Ledger()))["entries"].count("web") ==
           0;
  };
  for (int i = 0; i < 100 && !forgotten(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(forgotten()) << ReadFile(Ledger());
  child.Signal(SIGTERM);
  const ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto recs = Records(r.out);
  const auto scheduled = Find(recs, "deployment scheduled");
  ASSERT_EQ(scheduled.size(), 1u) << r.out;
  EXPECT_EQ(scheduled[0]["name"], "web");
  EXPECT_EQ(scheduled[0]["serial"], "S2");
  // `at` is the opening, in the log's form of local time or in UTC.
  const std::time_t real = now + 8;
  struct tm utc {};
  gmtime_r(&real, &utc);
  char local_at[16], utc_at[16];
  std::snprintf(local_at, sizeof local_at, "T%02d:%02d:00", from.tm_hour,
                from.tm_min);
  std::snprintf(utc_at, sizeof utc_at, "T%02d:%02d:%02d", utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  const std::string at = scheduled[0]["at"];
  EXPECT_TRUE(at.find(local_at) != std::string::npos ||
              at.find(utc_at) != std::string::npos)
      << at;
  EXPECT_EQ(Find(recs, "urgent deployment").size(), 0u);
  EXPECT_EQ(ReadFile(web), Bundle("web", "S2"));
  EXPECT_EQ(State()["serial_by_name"]["web"], "S2");
}

// A service that answers 503 with Retry-After: 30 gets one request until
// then: the other entry of the cycle fails at once without a request, and
// the later cycles wait. A reload contacts it anyway, once.
TEST_F(RolloutE2E, RetryAfterGetsOneRequestUntilThen) {
  certs.Handle("GET", "/api/v1/cert/web", [](const auto&, auto& res) {
    res.status = 503;
    res.set_header("Retry-After", "30");
    res.set_content("{}", "application/json");
  });
  Serve("mail", {"M1"});
  const std::string cfg =
      Config(Entry("web", web) + Entry("mail", dir.Join("mail.pem")),
             {.server = "  backoff_max: 1h\n"});
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(child.WaitForOutput("service asks to retry after"))
      << child.out();
  std::this_thread::sleep_for(2s);  // ten poll intervals
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 1u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/mail"), 0u);
  child.Signal(SIGHUP);
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/web", 2, testsupport::Scaled(20s)));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 2u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/mail"), 0u);
  child.Signal(SIGTERM);
  const ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto errors = Find(Records(r.out), "error");
  ASSERT_EQ(errors.size(), 4u) << r.out;  // two cycles, two entries
  EXPECT_NE(std::string(errors[0]["err"]).find("status=503"),
            std::string::npos);
  EXPECT_EQ(errors[1]["name"], "mail");
  EXPECT_NE(std::string(errors[1]["err"]).find("service asks to retry after "),
            std::string::npos)
      << errors[1].dump();
}

// A service down for many cycles sees them thin out; at the first answer
// the rhythm is poll_interval again.
TEST_F(RolloutE2E, FailedCyclesBackOffUntilTheFirstSuccess) {
  Respond("/api/v1/cert/web", 500, "{}");
  const std::string cfg =
      Config(Entry("web", web),
             {.poll_interval = "100ms", .server = "  backoff_max: 2s\n"});
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/web", 1, testsupport::Scaled(20s)));
  std::this_thread::sleep_for(5s);  // fifty poll intervals
  const size_t down = certs.CountRequests("/api/v1/cert/web");
  EXPECT_GE(down, 3u);
  EXPECT_LE(down, 20u);
  Serve("web", {"S1"});
  ASSERT_TRUE(
      child.WaitForOutput("\"msg\":\"state saved\"", testsupport::Scaled(20s)))
      << child.out();
  const size_t recovered = certs.CountRequests("/api/v1/cert/web");
  std::this_thread::sleep_for(1s);
  const size_t after = certs.CountRequests("/api/v1/cert/web") - recovered;
  EXPECT_GE(after, 5u);
  child.Signal(SIGTERM);
  const ProcessResult r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace corvane
