// A loopback HTTP or HTTPS server for tests (cpp-httplib underneath).
//
// It listens on 127.0.0.1 with a port chosen by the kernel and serves on a
// background thread from construction until destruction:
//
//   testsupport::HttpServer server;                    // plain HTTP
//   server.Handle("GET", "/api/v1/cert/web", [](const auto& req, auto& res) {
//     res.set_content(R"([{"serial":"1","active":true}])", "application/json");
//   });
//   auto client = api::Client::New(server.URL(), ...);  //
//   "http://127.0.0.1:PORT"
//   ...
//   EXPECT_EQ(server.Requests().size(), 1u);
//
// HTTPS: HttpServer server(HttpServer::Tls{certs.server_cert,
// certs.server_key}) with certificates from MakeTestCerts (certs.hpp); clients
// trust them through SSL_CERT_FILE=certs.ca_cert (set before the client is
// created). With Tls::client_ca_file the handshake fails for clients that
// present no certificate signed by that CA.
//
// Routing: Handle() registers a handler for one method and one path, matched
// exactly against the percent-decoded request path; a path ending in "*"
// matches every path with that prefix ("*" alone matches all). The newest
// registration that matches wins. Handlers may be (re)registered at any time,
// also while requests are served. Unmatched requests get 404 "not found".
// Handlers run on the server's worker threads (up to 8 at once).
//
// Every request is logged (Requests()), matched or not, with its raw target,
// headers and body, before its handler runs; WaitForRequests() blocks until
// a given number of them has arrived, so a test awaits a peer's requests
// without polling. ConnectionCount() counts the TCP connections that
// carried at least one request, so a test can check keep-alive reuse.
//
// Stalling: HandleStall() registers a handler that hangs without answering
// (to test time limits or cancellation) until the server shuts down; a
// handler of one's own can wait the same way with WaitUntilStopped(limit).
// Either way a stalled handler never delays the end of a test.
//
// Destruction stops the listener, wakes stalled handlers, closes idle
// keep-alive connections and joins every server thread; it returns promptly
// even when clients still hold connections open.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;        // as sent on the request line: raw path and query
  std::string path;          // percent-decoded path, without the query
  httplib::Headers headers;  // case-insensitive multimap
  std::string body;
  int remote_port = 0;  // identifies the TCP connection
  // HTTPS: the subject of the client certificate the peer presented
  // ("/CN=name"), or "" without one.
  std::string client_subject;
  // HTTPS: the connection's handshake resumed an earlier session.
  bool tls_resumed = false;

  // The first value of header `name` (any case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const {
    return headers.count(name) > 0;
  }
};

class HttpServer {
 public:
  using Handler =
      std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Tls {
    std::string cert_file;  // PEM server certificate (chain)
    std::string key_file;   // PEM private key
    // When set, clients must present a certificate this CA signed.
    std::string client_ca_file = "";
    // Sessions are resumed only through tickets the client keeps, none are
    // stored here, and tickets are given only to a client that asks for
    // them (as a widespread server does by default): a client that does
    // not ask is never resumed.
    bool tickets_only = false;
  };

  HttpServer();                         // plain HTTP
  explicit HttpServer(const Tls& tls);  // HTTPS
  // HTTPS that closes a kept-alive connection once it has been idle for
  // `keep_alive` (5 s otherwise), as a server's keep-alive timeout does.
  HttpServer(const Tls& tls, std::chrono::seconds keep_alive);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string URL() const;

  void Handle(const std::string& method, const std::string& path,
              Handler handler);
  // A handler that answers nothing until the server shuts down.
  void HandleStall(const std::string& method, const std::string& path);

  // A copy of the log, oldest first.
  std::vector<RecordedRequest> Requests() const;
  // Requests whose decoded path equals `path`.
  size_t CountRequests(const std::string& path) const;
  // Blocks until at least `n` requests for `path` (as CountRequests counts
  // them) have arrived, or `limit` passes. Returns whether they arrived; a
  // request counts as soon as it is logged, before its handler answers.
  [[nodiscard]] bool WaitForRequests(const std::string& path, size_t n,
                                     std::chrono::milliseconds limit) const;
  size_t ConnectionCount() const;

  // Blocks until the server begins shutting down or `limit` passes.
  // Returns true when the server is shutting down.
  bool WaitUntilStopped(std::chrono::milliseconds limit) const;

 private:
  void start(std::chrono::seconds keep_alive = std::chrono::seconds(5));
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void closeIdleConnections() const;
  size_t countLocked(const std::string& path) const;  // mu_ held

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;
  mutable std::condition_variable request_cv_;  // a request was logged
  bool stopping_ = false;
  bool listen_returned_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> log_;
  std::set<int> remote_ports_;
};

}  // namespace corvane::testsupport
