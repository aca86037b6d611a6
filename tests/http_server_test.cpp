// The loopback server's wait for requests, which the end-to-end tests use
// in place of polling its log.
#include "internal/testsupport/http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "internal/testsupport/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;

// Requests sent from another thread wake the waiter, counted by path only;
// fewer than asked for end the wait at its limit with false.
TEST(HttpServer, WaitForRequestsWakesOnTheNthRequestForThePath) {
  HttpServer server;
  server.Handle("GET", "/a",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("ok", "text/plain");
                });
  std::thread client([&] {
    httplib::Client c("127.0.0.1", server.port());
    for (const char* path : {"/a", "/b", "/a"})
      EXPECT_TRUE(c.Get(path)) << path;
  });
  EXPECT_TRUE(server.WaitForRequests("/a", 2, testsupport::Scaled(10s)));
  client.join();
  EXPECT_EQ(server.CountRequests("/a"), 2u);
  EXPECT_TRUE(server.WaitForRequests("/b", 1, 0ms));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.WaitForRequests("/a", 3, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace corvane
