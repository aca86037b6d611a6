// Helpers shared by the error reporter's tests (header only; the module's
// test files are linked into one binary).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sentryx/event.hpp"
#include "internal/testsupport/http_server.hpp"

namespace corvane::sentryx::testing {

// An envelope split by its own framing rules, checked strictly: a header
// line, one item header line, exactly `length` payload bytes, a final line
// feed, and nothing after it.
struct ParsedEnvelope {
  Json header;
  Json item_header;
  Json event;
};

inline ParsedEnvelope ParseEnvelope(std::string_view body) {
  ParsedEnvelope p;
  size_t nl1 = body.find('\n');
  EXPECT_NE(nl1, std::string_view::npos) << body;
  if (nl1 == std::string_view::npos) return p;
  size_t nl2 = body.find('\n', nl1 + 1);
  EXPECT_NE(nl2, std::string_view::npos) << body;
  if (nl2 == std::string_view::npos) return p;
  p.header = Json::parse(body.substr(0, nl1));
  p.item_header = Json::parse(body.substr(nl1 + 1, nl2 - nl1 - 1));
  EXPECT_EQ(body.substr(0, nl2).find('\r'), std::string_view::npos);
  size_t len = p.item_header.value("length", size_t{0});
  std::string_view rest = body.substr(nl2 + 1);
  EXPECT_EQ(rest.size(), len + 1)
      << "payload length does not match the item header";
  if (rest.size() != len + 1) return p;
  EXPECT_EQ(rest.back(), '\n');
  p.event = Json::parse(rest.substr(0, len));
  return p;
}

// A port on 127.0.0.1 where nothing listens (bound by the kernel's choice,
// then closed again).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// Lets a test hold a server handler until it says so, and wait until a
// request has reached the handler.
class Gate {
 public:
  // Called by the handler: counts the arrival, then blocks until Open() or
  // `limit`.
  void Pass(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [&] { return open_; });
  }
  // Waits until `n` requests have arrived (at most 10 seconds).
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Collects debug lines (for Options::debug_out or a DebugLog).
class DebugLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += l;
    };
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A loopback Sentry server for project 42 that accepts every envelope.
class Receiver {
 public:
  Receiver() {
    server.Handle("POST", "/api/42/envelope/",
                  [](const httplib::Request&, httplib::Response& res) {
                    res.set_content(R"({"id":"accepted"})", "application/json");
                  });
  }
  // http://pubkey:s3cret@127.0.0.1:PORT/42
  std::string DSN() const {
    return "http://pubkey:s3cret@127.0.0.1:" + std::to_string(server.port()) +
           "/42";
  }
  std::vector<ParsedEnvelope> Envelopes() const {
    std::vector<ParsedEnvelope> out;
    for (const auto& r : server.Requests())
      out.push_back(ParseEnvelope(r.body));
    return out;
  }
  testsupport::HttpServer server;
};

}  // namespace corvane::sentryx::testing
