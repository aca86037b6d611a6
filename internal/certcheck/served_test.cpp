#include "internal/certcheck/served.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::certcheck {
namespace {

using namespace std::chrono_literals;
using testsupport::CertPair;
using testsupport::HttpServer;
using testsupport::TempDir;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

// A listening loopback socket on an ephemeral port.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback listener that accepts connections into its backlog and never
// says a word: a server that hangs.
class SilentListener {
 public:
  SilentListener() : fd_(ListenLoopback(&port_)) {}
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// A server that presents its certificate once and then hangs, as one
// caught in a slow reload: the first connection is passed through to
// `target_port`, later ones wait in the backlog unanswered.
class AnswersOnceThenHangs {
 public:
  explicit AnswersOnceThenHangs(int target_port)
      : fd_(ListenLoopback(&port_)),
        relay_([this, target_port] { relayFirst(target_port); }) {}
  ~AnswersOnceThenHangs() {
    stop_ = true;
    relay_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Polls a short while at a time, so that the destructor's stop is seen.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void relayFirst(int target_port) {
    if (!readable(fd_)) return;
    const int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port));
    if (in >= 0 &&
        ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        if (::poll(p, 2, 20) <= 0) continue;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
          if (!p[i].revents) continue;
          const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          open = n > 0 && ::write(p[1 - i].fd, buf, n) == n;
        }
        if (!open) break;
      }
    }
    if (in >= 0) ::close(in);
    ::close(out);
  }

  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

class ServedTest : public ::testing::Test {
 protected:
  // An HTTPS server on loopback presenting `pair`.
  std::unique_ptr<HttpServer> serve(const CertPair& pair,
                                    const std::string& tag) {
    WriteFile(dir.Join(tag + ".pem"), pair.cert);
    WriteFile(dir.Join(tag + ".key"), pair.key);
    return std::make_unique<HttpServer>(
        HttpServer::Tls{dir.Join(tag + ".pem"), dir.Join(tag + ".key")});
  }

  TempDir dir;
  testsupport::TestCA ca{dir};
  Context ctx;
};

TEST_F(ServedTest, ComparesThePresentedLeafByFingerprint) {
  const CertPair served = ca.Issue("web"), other = ca.Issue("web");
  auto server = serve(served, "served");
  const ServedAddress at{"127.0.0.1", server->port(), "web.example"};
  auto want = ParseLeaf(served.cert), not_served = ParseLeaf(other.cert);
  ASSERT_TRUE(want && not_served);

  auto leaf = FetchServedLeaf(ctx, at, Clock::now() + 5s);
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(leaf->sha256, want->sha256);
  EXPECT_EQ(leaf->serial_hex, want->serial_hex);
  // A host name is looked up (on a thread of its own) to the same server.
  auto by_name = FetchServedLeaf(ctx, {"localhost", server->port(), ""},
                                 Clock::now() + 5s);
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->sha256, want->sha256);

  auto hit = AwaitServedLeaf(ctx, at, want->sha256, 5s);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(hit->sha256, want->sha256);

  // Another certificate is waited for until the limit, then the one really
  // presented is given back.
  const auto start = Clock::now();
  auto miss = AwaitServedLeaf(ctx, at, not_served->sha256, 700ms);
  ASSERT_TRUE(miss) << miss.error().message();
  EXPECT_EQ(miss->sha256, want->sha256);
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(ServedTest, ALeafPresentedBeforeTheServerHungIsWhatIsReported) {
  const CertPair served = ca.Issue("web"), other = ca.Issue("web");
  auto server = serve(served, "served");
  AnswersOnceThenHangs hangs(server->port());
  auto want = ParseLeaf(served.cert), not_served = ParseLeaf(other.cert);
  ASSERT_TRUE(want && not_served);

  // The last attempt times out; the server did show which certificate it
  // serves, and that is the answer, not the timeout.
  auto r = AwaitServedLeaf(ctx, {"127.0.0.1", hangs.port(), ""},
                           not_served->sha256, 1s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sha256, want->sha256);
}

TEST_F(ServedTest, ServersThatPresentNothingFailWithinTheLimit) {
  const std::array<unsigned char, 32> any{};
  SilentListener silent;
  int closed_port;
  {
    SilentListener gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    ServedAddress at;
    std::string want_prefix;
  } cases[] = {
      {"nothing listens",
       {"127.0.0.1", closed_port, ""},
       "connect 127.0.0.1:" + std::to_string(closed_port) + ": "},
      // Fails at once here; where a DNS server does not answer, at the
      // limit ("resolve ...: timed out"), not the resolver's own.
      {"no such name",
       {"corvane-check.invalid", silent.port(), ""},
       "resolve corvane-check.invalid: "},
      {"no TLS answer",
       {"127.0.0.1", silent.port(), ""},
       "tls handshake with 127.0.0.1:" + std::to_string(silent.port()) +
           ": timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto r = AwaitServedLeaf(ctx, c.at, any, 600ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix))
        << r.error().message();
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST_F(ServedTest, CancellationEndsTheWaitAtOnce) {
  SilentListener silent;
  std::thread canceler([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  const auto start = Clock::now();
  auto r = AwaitServedLeaf(ctx, {"127.0.0.1", silent.port(), ""}, {}, 30s);
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCanceled()) << r.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace corvane::certcheck
