/*
 * Checks rate-limit parsing on its own, then the transport against local HTTP servers or a port
 * where nothing listens. Outcomes are read from two places: the requests the server recorded and
 * the debug lines, since Send itself reports nothing to its caller. A gate in the server's handler
 * holds a request open, which lets the queue and close tests fix what the worker is doing before
 * they act. Time bounds are loose on purpose where they only have to tell an aborted request from
 * one that ran to its limit.
 */
#include "internal/sentryx/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "internal/sentryx/sentryx_testing.hpp"
#include "internal/sentryx/transport_test_helper.hpp"
#include "internal/testsupport/http_server.hpp"

namespace corvane::sentryx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = RateLimits::Clock;

// Each case feeds one answer to a fresh RateLimits and looks only at the "error" category. With
// "10:error;default:key, 100::organization:quota" errors are limited for 10 seconds by name and
// for 100 through the empty category, so the expected end is 100.
TEST(RateLimits, FromHeadersAndStatus) {
  struct Case {
    std::string name;
    long status;
    std::string rate_limits, retry_after;
    double error_limited_for;  // seconds; 0: not limited
  } cases[] = {
      {"429 without headers", 429, "", "", 60},
      {"429 with Retry-After", 429, "", "5", 5},
      {"429 with an HTTP date", 429, "", "Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {"Retry-After only counts on 429", 503, "", "30", 0},
      {"success", 200, "", "", 0},
      {"error category", 200, "10:error:key", "", 10},
      {"other category only", 200, "10:transaction;session:key", "", 0},
      {"header wins over Retry-After", 429, "10:transaction:key", "120", 0},
      {"no categories means all", 200, "10::organization", "", 10},
      {"longest of several groups", 200,
       "10:error;default:key, 100::organization:quota", "", 100},
      {"fractional seconds", 200, "2.5:error:key", "", 2.5},
      {"unreadable seconds", 200, "soon:error:key", "", 60},
      {"blank header falls back", 429, "  ", "5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimits rl;
    Clock::time_point now = Clock::now();
    rl.Update(c.status, c.rate_limits, c.retry_after, now);
    auto at = [&](double s) {
      return now + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(s));
    };
    if (c.error_limited_for == 0) {
      EXPECT_FALSE(rl.IsLimited("error", now));
    } else {
      // Probes 0.1 seconds on either side of the expected end, so 2.5 is checked at 2.4 and 2.6.
      // The times are computed from now, so the test never sleeps.
      EXPECT_TRUE(rl.IsLimited("error", at(c.error_limited_for - 0.1)));
      EXPECT_FALSE(rl.IsLimited("error", at(c.error_limited_for + 0.1)));
    }
  }
}

// The blocked-signal mask of thread `tid` of this process.
uint64_t blockedSignals(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The prefix is seven characters long; stoull skips the blank after it and reads the mask as
    // hexadecimal.
    if (line.starts_with("SigBlk:"))
      return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk for thread " << tid;
  return 0;
}

// Signal n is bit n - 1 of the mask: SIGTERM is 15, so it is bit 14.
bool has(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Project 42 gives the path /api/42/envelope/ that the servers below handle.
Dsn dsnFor(int port) {
  return *parseDsn("http://pubkey@127.0.0.1:" + std::to_string(port) + "/42");
}

// Collects the debug lines of a transport.
struct Lines {
  testing::DebugLines lines;
  std::shared_ptr<DebugLog> log() {
    // Tests declare the Lines before the transport, so it is destroyed later: closing a transport
    // can still print.
    return std::make_shared<DebugLog>(true, lines.sink());
  }
  std::string get() { return lines.text(); }
};

TEST(Transport, AsyncWorkerBlocksEverySignal) {
  sigset_t before;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  Lines lines;
  // Nothing is sent here, so the closed port is never contacted.
  Transport t({dsnFor(testing::ClosedPort()), /*async=*/true}, lines.log());
  pid_t tid = TransportTestPeer::WorkerTid(t);
  ASSERT_NE(tid, 0);
  ASSERT_NE(tid, gettid());
  uint64_t mask = blockedSignals(tid);
  // Only signals that can be blocked are listed; the kernel leaves SIGKILL and SIGSTOP out of any
  // mask.
  for (int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGCHLD, SIGALRM}) {
    EXPECT_TRUE(has(mask, sig)) << strsignal(sig);
  }
  // The caller's own mask is as it was.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < 32; ++sig) {
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
  }
}

TEST(Transport, SyncTransportStartsNoThread) {
  Lines lines;
  Transport t({dsnFor(testing::ClosedPort()), /*async=*/false}, lines.log());
  EXPECT_EQ(TransportTestPeer::WorkerTid(t), 0);
}

// A server whose envelope handler waits at a gate; the gate is opened before
// the server goes away.
struct GatedServer {
  testing::Gate gate;
  testsupport::HttpServer server;
  GatedServer() {
    server.Handle("POST", "/api/42/envelope/",
                  [this](const httplib::Request&, httplib::Response& res) {
                    gate.Pass();
                    res.set_content("{}", "application/json");
                  });
  }
  // The destructor's body runs before the members are destroyed, so a handler held in Pass is let
  // go before the server is torn down. The gate is declared first and therefore outlives the
  // server.
  ~GatedServer() { gate.Open(); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.body);
    return out;
  }
};

TEST(Transport, FullQueueDropsTheNewestEvent) {
  GatedServer s;
  Lines lines;
  Transport t({dsnFor(s.server.port()), /*async=*/true, /*queue_size=*/2},
              lines.log());
  t.Send("e1", "e1");
  ASSERT_TRUE(s.gate.WaitArrived(1));  // the worker is busy with e1
  // e1 has left the queue, so e2 and e3 take its two places and e4 finds it full.
  t.Send("e2", "e2");
  t.Send("e3", "e3");
  t.Send("e4", "e4");
  EXPECT_THAT(lines.get(),
              HasSubstr("[sentry] event e4 dropped: queue full (2 events)\n"));
  // The gate is still shut, so e1 is in delivery and two events wait: Flush has to run into its
  // timeout.
  EXPECT_FALSE(t.Flush(50ms));
  s.gate.Open();
  EXPECT_TRUE(t.Flush(10s));
  // One worker sends one event at a time, so the server sees them in the order they were queued.
  EXPECT_THAT(s.bodies(), ElementsAre("e1", "e2", "e3"));
}

TEST(Transport, CloseAbortsADeliveryThatHangs) {
  GatedServer s;
  Lines lines;
  Transport t({dsnFor(s.server.port()), /*async=*/true},
              lines.log());  // 30 s limit
  t.Send("e1", "e1");
  t.Send("e2", "e2");
  // Without this wait Close might find e1 still queued; it would then count two dropped events and
  // abort no delivery.
  ASSERT_TRUE(s.gate.WaitArrived(1));
  EXPECT_FALSE(t.Flush(100ms));
  auto start = Clock::now();
  t.Close();
  // Far below the 30-second request limit, so passing means the request was cancelled and did not
  // time out.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THAT(lines.get(), HasSubstr("sending event e1 failed: "));
  EXPECT_THAT(lines.get(), HasSubstr("1 queued events dropped at close"));
  t.Send("e3", "e3");
  EXPECT_THAT(lines.get(), HasSubstr("event e3 dropped: client closed"));
}

TEST(Transport, SyncDeliveryEndsAtItsTimeLimit) {
  GatedServer stalled;
  struct Case {
    std::string name;
    int port;
  } cases[] = {{"server that never answers", stalled.server.port()},
               {"nothing listening", testing::ClosedPort()}};
  // The first case fails only when its 300 ms run out, the second because the connection is
  // refused; both must end in the same debug line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Transport t(
        {dsnFor(c.port), /*async=*/false, 30, /*request_timeout=*/300ms},
        lines.log());
    auto start = Clock::now();
    t.Send("e1", "e1");
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_THAT(lines.get(), HasSubstr("sending event e1 failed: "));
  }
}

TEST(Transport, RateLimitedAnswersDropLaterEvents) {
  struct Case {
    std::string name;
    int status;
    httplib::Headers headers;
    bool second_sent;
  } cases[] = {
      {"429 with Retry-After", 429, {{"Retry-After", "60"}}, false},
      {"429 without headers", 429, {}, false},
      {"error limit on success",
       200,
       {{"X-Sentry-Rate-Limits", "60:error:key"}},
       false},
      {"limit of another category",
       200,
       {{"X-Sentry-Rate-Limits", "60:transaction:key"}},
       true},
      {"plain success", 200, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer server;
    server.Handle("POST", "/api/42/envelope/",
                  [&](const httplib::Request&, httplib::Response& res) {
                    res.status = c.status;
                    for (const auto& [k, v] : c.headers) res.set_header(k, v);
                    res.set_content("{}", "application/json");
                  });
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "sync");
      Lines lines;
      // Both modes share one server, which keeps its earlier requests, so only the difference
      // counts.
      size_t before = server.Requests().size();
      Transport t({dsnFor(server.port()), async}, lines.log());
      t.Send("e1", "e1");
      // In async mode this waits until the answer to e1 has been applied to the limits; otherwise
      // e2 might be checked too early. In sync mode Send has already done so and Flush returns at
      // once.
      ASSERT_TRUE(t.Flush(10s));
      t.Send("e2", "e2");
      ASSERT_TRUE(t.Flush(10s));
      EXPECT_EQ(server.Requests().size() - before, c.second_sent ? 2u : 1u);
      // The debug line shows that e2 was held back by the limit and not lost for another reason.
      if (!c.second_sent) {
        EXPECT_THAT(lines.get(),
                    HasSubstr("event e2 dropped: rate limited by the server"));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::sentryx
