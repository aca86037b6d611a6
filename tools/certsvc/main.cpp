// corvane-certsvc: a local certificate service for demos, tests and
// benchmarks. It serves the two read-only endpoints the agent uses from a
// directory tree (see store.hpp and --help) over HTTP or HTTPS.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "tools/certsvc/store.hpp"

namespace {

using corvane::certsvc::Reply;

constexpr const char* kUsage = R"(Usage: corvane-certsvc --dir DIR [options]

A local certificate service for demos, tests and benchmarks. It answers
  GET /api/v1/cert/NAME          the serials of a certificate (JSON array)
  GET /api/v1/cert/NAME/SERIAL   one serial with its PEM texts (JSON object)
from files under DIR, read afresh on every request:
  DIR/NAME/active                the active serial (first line)
  DIR/NAME/SERIAL/cert.pem       the certificate
  DIR/NAME/SERIAL/chain.pem      the intermediate chain (optional)
  DIR/NAME/SERIAL/key.pem        the private key
  DIR/NAME/SERIAL/expires        text sent as "expires" (optional)
To rotate, add a serial directory and then replace the active file by
rename (write a temporary file, then mv it over DIR/NAME/active).

Options:
  --dir DIR          the certificate directory (required)
  --listen ADDR      address to listen on (default 127.0.0.1)
  --port N           port; 0 picks a free one (default 0)
  --tls-cert FILE    serve HTTPS with this certificate (PEM, chain after it)
  --tls-key FILE     the private key of --tls-cert
  --threads N        worker threads; each serves one connection at a time
                     (default 8)
  --requests-per-connection N
                     close a connection after its Nth request (default
                     100000); 1 makes every request a new connection
  --timestamps       start every request line with the time it was answered
                     (seconds since the epoch, to the microsecond)
  -h, --help         show this text

The first line on standard output is "listening on ADDR:PORT". Every request
is logged as one line on standard error. A connection may carry many requests
and is closed after one idle second. SIGINT or SIGTERM stop the service
(within that second); it then exits with status 0. Usage errors exit with 2,
other failures with 1.
)";

struct Options {
  std::string dir;
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string tls_cert;
  std::string tls_key;
  int threads = 8;
  int requests_per_connection = 100000;
  bool timestamps = false;
};

bool parseInt(std::string_view text, int min, int max, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// Parses "--name value" and "--name=value" forms (one or two dashes).
// Returns an error text, or "" on success; `help` is set for -h/--help.
std::string parseOptions(int argc, char** argv, Options& opt, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--"))
      arg.remove_prefix(2);
    else if (arg.starts_with("-"))
      arg.remove_prefix(1);
    else
      return "unexpected argument " + corvane::Quote(argv[i]);
    if (arg == "h" || arg == "help") {
      help = true;
      return "";
    }
    if (arg == "timestamps") {
      opt.timestamps = true;
      continue;
    }
    std::string_view name = arg.substr(0, arg.find('='));
    std::string value;
    if (name.size() < arg.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "option -" + std::string(name) + " needs a value";
    }
    if (name == "dir")
      opt.dir = value;
    else if (name == "listen")
      opt.listen = value;
    else if (name == "tls-cert")
      opt.tls_cert = value;
    else if (name == "tls-key")
      opt.tls_key = value;
    else if (name == "port") {
      if (!parseInt(value, 0, 65535, opt.port))
        return "invalid --port " + corvane::Quote(value);
    } else if (name == "threads") {
      if (!parseInt(value, 1, 1024, opt.threads))
        return "invalid --threads " + corvane::Quote(value);
    } else if (name == "requests-per-connection") {
      if (!parseInt(value, 1, 100000, opt.requests_per_connection))
        return "invalid --requests-per-connection " + corvane::Quote(value);
    } else {
      return "unknown option -" + std::string(name);
    }
  }
  if (opt.dir.empty()) return "--dir is required";
  if (opt.tls_cert.empty() != opt.tls_key.empty()) {
    return "--tls-cert and --tls-key go together";
  }
  return "";
}

// One line per request on standard error, written with a single write(2) so
// that lines of concurrent workers never interleave.
void logLine(const std::string& line) {
  std::string out = "certsvc: " + line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

bool log_timestamps = false;

// Seconds since the epoch with microseconds, then a blank.
std::string timestamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06ld ",
                static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
  return buf;
}

void logRequest(const httplib::Request& req, const httplib::Response& res) {
  bool plain = std::all_of(req.target.begin(), req.target.end(),
                           [](char c) { return c > 0x20 && c < 0x7f; });
  logLine((log_timestamps ? timestamp() : "") + req.remote_addr + ":" +
          std::to_string(req.remote_port) + " " + req.method + " " +
          (plain ? req.target : corvane::Quote(req.target)) + " " +
          std::to_string(res.status) + " " + std::to_string(res.body.size()));
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

void addRoutes(httplib::Server& svr, const std::string& dir) {
  svr.Get(R"(/api/v1/cert/([^/]+))",
          [dir](const httplib::Request& req, httplib::Response& res) {
            send(res, corvane::certsvc::ListCert(dir, req.matches[1].str()));
          });
  svr.Get(R"(/api/v1/cert/([^/]+)/([^/]+))",
          [dir](const httplib::Request& req, httplib::Response& res) {
            send(res, corvane::certsvc::GetCert(dir, req.matches[1].str(),
                                                req.matches[2].str()));
          });
}

// Stops the server on SIGINT or SIGTERM. The signals are blocked in every
// thread (the mask is set before any thread starts) and read here from a
// signalfd, so no handler ever interrupts the server's code. Server::stop
// has no effect before listen_after_bind has begun, and a signal may come
// just after the port was printed, so stop is repeated until the server is
// down. `done` is cancelled by main once listening has ended.
class SignalStopper {
 public:
  explicit SignalStopper(httplib::Server& svr) : svr_(svr) {
    thread_ = std::thread([this] { run(); });
  }
  ~SignalStopper() {
    done_.Cancel();
    thread_.join();
  }
  SignalStopper(const SignalStopper&) = delete;
  SignalStopper& operator=(const SignalStopper&) = delete;

  // The signal that stopped the server, or 0.
  int signal() const { return signal_.load(); }

  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

 private:
  void run() {
    sigset_t set = Signals();
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
      logLine(std::string("signalfd: ") + std::strerror(errno));
      return;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {done_.fd(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) &&
        ::read(sfd, &info, sizeof info) == sizeof info) {
      signal_.store(static_cast<int>(info.ssi_signo));
      logLine(std::string("stopping on SIG") +
              sigabbrev_np(static_cast<int>(info.ssi_signo)));
      do {
        svr_.stop();
      } while (!done_.WaitFor(std::chrono::milliseconds(10)));
    }
    ::close(sfd);
  }

  httplib::Server& svr_;
  corvane::Context done_;
  std::atomic<int> signal_{0};
  std::thread thread_;
};

std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int serve(const Options& opt) {
  std::error_code ec;
  if (!std::filesystem::is_directory(opt.dir, ec)) {
    logLine("--dir " + corvane::Quote(opt.dir) + " is not a directory");
    return 1;
  }
  std::unique_ptr<httplib::Server> svr;
  if (opt.tls_cert.empty()) {
    svr = std::make_unique<httplib::Server>();
  } else {
    svr = std::make_unique<httplib::SSLServer>(opt.tls_cert.c_str(),
                                               opt.tls_key.c_str());
  }
  if (!svr->is_valid()) {
    logLine("cannot load the TLS certificate or key");
    return 1;
  }
  // The agent reuses its connection for the requests of a poll cycle, and
  // benchmarks send long series over one: allow a long series per
  // connection (unless asked otherwise: a benchmark of what a new
  // connection costs closes each after one request), and answer without Nagle's
  // delay (headers and body are separate writes). An idle connection occupies a
  // worker and delays a stop until it times out, so idle ones are closed after
  // one second.
  svr->set_keep_alive_max_count(
      static_cast<size_t>(opt.requests_per_connection));
  svr->set_keep_alive_timeout(1);
  svr->set_tcp_nodelay(true);
  // The library waits for a connection's first request no longer than for
  // the next one: a client that connects and is slow to send (500 agents
  // started at once on two CPUs: the kernel completes their handshakes long
  // before each gets its turn to write) found its connection closed, "Empty
  // reply from server". With TCP_DEFER_ACCEPT the kernel hands a connection
  // over only once its request has arrived. The library also listens with
  // a backlog of 5, and a fleet's simultaneous connections overflow it (a
  // dropped SYN costs the client a second): the socket is noted here and
  // its backlog raised once it listens.
  int listener = -1;
  svr->set_socket_options([&listener](int sock) {
    httplib::default_socket_options(sock);
    const int defer_seconds = 30;
    setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
               sizeof defer_seconds);
    listener = sock;
  });
  int threads = opt.threads;
  svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  log_timestamps = opt.timestamps;
  svr->set_logger(logRequest);
  addRoutes(*svr, opt.dir);

  int port = opt.port;
  if (port == 0) {
    port = svr->bind_to_any_port(opt.listen);
  } else if (!svr->bind_to_port(opt.listen, port)) {
    port = -1;
  }
  if (port <= 0) {
    logLine("cannot listen on " + hostPort(opt.listen, opt.port));
    return 1;
  }
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  std::printf("listening on %s\n", hostPort(opt.listen, port).c_str());
  std::fflush(stdout);

  SignalStopper stopper(*svr);
  bool ok = svr->listen_after_bind();
  return ok || stopper.signal() != 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool help = false;
  std::string err = parseOptions(argc, argv, opt, help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!err.empty()) {
    std::fprintf(stderr, "corvane-certsvc: %s\n\n%s", err.c_str(), kUsage);
    return 2;
  }
  sigset_t set = SignalStopper::Signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that goes away mid-answer must not kill the service.
  ::signal(SIGPIPE, SIG_IGN);
  return serve(opt);
}
