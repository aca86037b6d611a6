// The Reporter with the clock in the test's hand, the real error-report
// client sending to a loopback receiver, and a real ledger file handed from
// one Reporter to the next, as from one run of a timer to the next.
#include "internal/agent/report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "internal/fsatomic/dirsyncs.hpp"
#include "internal/sentryx/sentryx.hpp"
#include "internal/sentryx/sentryx_testing.hpp"
#include "internal/testsupport/log_records.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using testsupport::ReadFile;

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SentryConfig cfg;
    cfg.DSN = receiver.DSN();
    sentryx::Options opts;
    opts.os_release_path = dir.Join("no-os-release");
    auto cleanup = sentryx::InitWithOptions(cfg, opts);
    ASSERT_TRUE(cleanup) << cleanup.error().message();
    cleanup_ = *cleanup;
    log_fd_ = ::open(dir.Join("log").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
    ::close(log_fd_);
  }

  Reporter reporter(state::Ledger& ledger) {
    return Reporter(logging::Logger(std::make_shared<logging::JSONHandler>(
                        log_fd_, logging::Level::kInfo)),
                    ledger, [this] { return now; });
  }
  // The events received so far.
  std::vector<sentryx::Json> events() const {
    std::vector<sentryx::Json> out;
    for (auto& env : receiver.Envelopes()) out.push_back(env.event);
    return out;
  }

  testsupport::TempDir dir;
  sentryx::testing::Receiver receiver;
  int64_t now = 1'800'000'000;

 private:
  std::function<void()> cleanup_;
  int log_fd_ = -1;
};

// A disk that stays full fails the same way every cycle: logged every
// time, sent once an hour, the event that ends the quiet hour counting the
// repeats not sent. Another failure, other context pairs or another entry
// are sent at once; the memory of what was sent survives in the ledger.
TEST_F(ReporterTest, AnIdenticalFailureIsSentOnceAnHourWithItsRepeats) {
  const Error full = Error::Wrap(
      "write temp", Error::Path("write", "/tls/.tmp-corvane-123", ENOSPC));
  // The temporary file's name is random: the same failure all the same.
  const Error full_again = Error::Wrap(
      "write temp", Error::Path("write", "/tls/.tmp-corvane-98765", ENOSPC));
  const Error down("GET /api/v1/cert/web: status=500", kind::kHTTPStatus);
  const Pairs web{{"name", "web"}}, web_tags{{"name", "web"}, {"serial", "S1"}};
  const Pairs unit{{"service", "nginx.service"}, {"action", "reload"}};
  struct Step {
    int64_t at;  // seconds after the start
    const Error& err;
    Pairs pairs, tags;
    int64_t repeats;  // in the event sent; -1: none sent
  } steps[] = {
      {0, full, web, web_tags, 0},
      {300, full_again, web, web_tags, -1},
      {600, full, web, web_tags, -1},
      {900, down, web, web_tags, 0},
      {1000, full, unit, web_tags, 0},
      {3599, full, web, web_tags, -1},
      {3600, full, web, web_tags, 3},
      {3700, full, web, web_tags, -1},
      {3700, full, {{"name", "mail"}}, {{"name", "mail"}}, 0},
      // Of no entry: remembered in memory alike.
      {3800, full, {{"state_file", "state.json"}}, {}, 0},
      {3900, full, {{"state_file", "state.json"}}, {}, -1},
  };
  const int64_t start = now;
  state::Ledger ledger;
  Reporter r = reporter(ledger);
  size_t sent = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.err.message());
    now = start + s.at;
    r.Capture(s.err, s.pairs, s.tags);
    const auto got = events();
    if (s.repeats < 0) {
      EXPECT_EQ(got.size(), sent);
      continue;
    }
    ASSERT_EQ(got.size(), ++sent);
    const sentryx::Json& event = got.back();
    EXPECT_EQ(event["exception"]["values"].back()["value"], s.err.message());
    for (const auto& [tag, value] : s.tags)
      EXPECT_EQ(event["tags"][tag], value);
    if (s.repeats == 0) {
      EXPECT_FALSE(event.contains("extra")) << event;
    } else {
      EXPECT_EQ(event["extra"]["repeats"], s.repeats);
    }
  }
  // Every failure is logged, sent or not.
  EXPECT_EQ(testsupport::Records(ReadFile(dir.Join("log"))).size(),
            std::size(steps));

  // The next run reads what this one sent from the ledger.
  fsatomic::DirSyncs syncs;
  ASSERT_TRUE(ledger.Save(dir.Join("ledger.json"), syncs));
  auto loaded = state::Ledger::Load(dir.Join("ledger.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  Reporter next = reporter(*loaded);
  now = start + 4000;
  next.Capture(full, web, web_tags);
  EXPECT_EQ(events().size(), sent);
  now = start + 3600 + 3600;
  next.Capture(full, web, web_tags);
  ASSERT_EQ(events().size(), sent + 1);
  EXPECT_EQ(events().back()["extra"]["repeats"], 2);
}

}  // namespace
}  // namespace corvane::agent
