#include "internal/testsupport/http_server.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/testsupport/process.hpp"

namespace corvane::testsupport {
namespace {

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0,
                        pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// The local port of socket `fd` if it is a connected IPv4 TCP socket.
int connectedLocalPort(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return -1;
  }
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  return ntohs(local.sin_port);
}

std::string clientSubject(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(req.ssl);
  if (cert == nullptr) return "";
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

// A client whose hello lacks the session ticket extension gets a ticket
// that refers to this server's store, which keeps nothing: it cannot
// resume.
int ticketsOnlyWhenAsked(SSL* ssl, int*, void*) {
  constexpr unsigned kSessionTicketExtension = 35;
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, kSessionTicketExtension, &data, &len) !=
      1) {
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpServer::HttpServer()
    : server_(std::make_unique<httplib::Server>()), scheme_("http") {
  start();
}

HttpServer::HttpServer(const Tls& tls)
    : HttpServer(tls, std::chrono::seconds(5)) {}

HttpServer::HttpServer(const Tls& tls, std::chrono::seconds keep_alive)
    : server_(std::make_unique<httplib::SSLServer>(
          tls.cert_file.c_str(), tls.key_file.c_str(),
          tls.client_ca_file.empty() ? nullptr : tls.client_ca_file.c_str())),
      scheme_("https") {
  auto* tls_server = static_cast<httplib::SSLServer*>(server_.get());
  if (SSL_CTX* ctx = tls_server->ssl_context();
      tls.tickets_only && ctx != nullptr) {
    SSL_CTX_set_session_cache_mode(
        ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_client_hello_cb(ctx, ticketsOnlyWhenAsked, nullptr);
  }
  start(keep_alive);
}

void HttpServer::start(std::chrono::seconds keep_alive) {
  if (!server_->is_valid()) {
    ADD_FAILURE()
        << "test server cannot be set up (certificate or key unusable?)";
    return;
  }
  server_->set_keep_alive_timeout(keep_alive.count());
  // httplib closes a connection after 5 requests by default, which would
  // hide whether a client reuses its connections.
  server_->set_keep_alive_max_count(100000);
  // Without it, a response written in several pieces waits for the client's
  // delayed acknowledgement (about 40 ms) on a reused connection.
  server_->set_tcp_nodelay(true);
  // A TLS handshake must finish within the read timeout; under valgrind a
  // client's handshake takes many times longer than natively.
  const auto io_limit = std::chrono::duration_cast<std::chrono::seconds>(
      Scaled(std::chrono::seconds(5)));
  server_->set_read_timeout(io_limit);
  server_->set_write_timeout(io_limit);
  server_->set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mu_);
        remote_ports_.insert(req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
      });
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  server_->Options(".*", route);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "test server cannot bind to 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mu_);
    listen_returned_ = true;
  });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (!thread_.joinable()) return;
  // httplib's stop() does nothing until the listen loop has started.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (listen_returned_) break;
    }
    if (server_->is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  closeIdleConnections();
  // Returns once the worker threads have finished their connections.
  thread_.join();
}

// httplib waits up to its keep-alive timeout (5 s) on a connection the client
// holds open. Shutting down our accepted sockets (those whose local port is
// the server's) ends those waits at once. A worker may close a descriptor
// between the check and the shutdown, and the number could be reused by a
// socket opened in that instant; a window that small is acceptable in tests.
void HttpServer::closeIdleConnections() const {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  for (int fd : fds) {
    if (connectedLocalPort(fd) == port_) shutdown(fd, SHUT_RDWR);
  }
}

std::string HttpServer::URL() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::Handle(const std::string& method, const std::string& path,
                        Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.push_back(Route{method, path, std::move(handler)});
}

void HttpServer::HandleStall(const std::string& method,
                             const std::string& path) {
  Handle(method, path, [this](const httplib::Request&, httplib::Response&) {
    WaitUntilStopped(std::chrono::minutes(10));
  });
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(RecordedRequest{
        req.method, req.target, req.path, req.headers, req.body,
        req.remote_port, clientSubject(req),
        req.ssl != nullptr && SSL_session_reused(req.ssl) == 1});
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == req.method && pathMatches(it->path, req.path)) {
        handler = it->handler;
        break;
      }
    }
  }
  request_cv_.notify_all();
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  handler(req, res);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

size_t HttpServer::CountRequests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return countLocked(path);
}

size_t HttpServer::countLocked(const std::string& path) const {
  size_t n = 0;
  for (const auto& r : log_) n += r.path == path ? 1 : 0;
  return n;
}

bool HttpServer::WaitForRequests(const std::string& path, size_t n,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return request_cv_.wait_for(lock, limit,
                              [&] { return countLocked(path) >= n; });
}

size_t HttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_ports_.size();
}

bool HttpServer::WaitUntilStopped(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return stop_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

}  // namespace corvane::testsupport
