// The local certificate service, run as the real binary on port 0 over a
// temporary certificate directory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

// A certificate directory under a temporary directory, with a file beside
// it ("outside") that no request may ever reach.
class CertDir {
 public:
  CertDir() {
    std::filesystem::create_directories(dir());
    // Laid out like a certificate, so that a request escaping the directory
    // would find something to answer with.
    for (const char* f : {"cert.pem", "key.pem", "active"}) {
      WriteFile(tmp_.Join(std::string("outside/") + f), "SECRET\n");
    }
    WriteFile(tmp_.Join("cert.pem"), "SECRET\n");
    WriteFile(tmp_.Join("key.pem"), "SECRET\n");
  }
  std::string dir() const { return tmp_.Join("certs"); }
  const TempDir& tmp() const { return tmp_; }

  void AddSerial(const std::string& name, const std::string& serial,
                 const std::string& expires = "") {
    std::string d = dir() + "/" + name + "/" + serial + "/";
    WriteFile(d + "cert.pem", "CERT " + serial + "\n");
    WriteFile(d + "chain.pem", "CHAIN " + serial + "\n");
    WriteFile(d + "key.pem", "KEY " + serial + "\n", 0600);
    if (!expires.empty()) WriteFile(d + "expires", expires + "\n");
  }
  // Replaces the active file by rename, as an operator should.
  void SetActive(const std::string& name, const std::string& serial) {
    std::string tmp = dir() + "/" + name + "/.active.tmp";
    WriteFile(tmp, serial + "\n");
    std::filesystem::rename(tmp, dir() + "/" + name + "/active");
  }

 private:
  TempDir tmp_;
};

// The service as a child process; the port is read from its first line.
class Service {
 public:
  explicit Service(const std::vector<std::string>& args) {
    if (!child_.Start({.program = CORVANE_CERTSVC, .args = args})) return;
    if (!child_.WaitForOutput("\n")) {
      ADD_FAILURE() << "no listening line; stderr: " << child_.err();
      return;
    }
    std::string line = child_.out();
    EXPECT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  Child child_;
  int port_ = 0;
};

httplib::Client client(int port) {
  httplib::Client cli("127.0.0.1", port);
  // Send paths exactly as written, so that encoded dots and slashes reach
  // the service as an attacker would send them.
  cli.set_url_encode(false);
  cli.set_keep_alive(true);
  return cli;
}

json getJSON(httplib::Client& cli, const std::string& path) {
  auto res = cli.Get(path);
  if (!res) {
    ADD_FAILURE() << "GET " << path << ": " << httplib::to_string(res.error());
    return nullptr;
  }
  EXPECT_EQ(res->status, 200) << path << ": " << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  return json::parse(res->body, nullptr, false);
}

TEST(CertSvc, ServesSummariesAndDetailsAndFollowsRotation) {
  CertDir certs;
  certs.AddSerial("web", "01", "2030-01-01T00:00:00Z");
  certs.AddSerial("web", "02");
  certs.SetActive("web", "01");
  Service svc({"--dir", certs.dir()});
  auto cli = client(svc.port());

  EXPECT_EQ(getJSON(cli, "/api/v1/cert/web"), json::parse(R"([
    {"serial": "01", "active": true, "status": "active",
     "expires": "2030-01-01T00:00:00Z"},
    {"serial": "02", "active": false, "status": "inactive", "expires": ""}
  ])"));
  EXPECT_EQ(getJSON(cli, "/api/v1/cert/web/01"), json::parse(R"({
    "name": "web", "active": true, "status": "active", "serial": "01",
    "expires": "2030-01-01T00:00:00Z", "cert": "CERT 01\n",
    "chain": "CHAIN 01\n", "key": "KEY 01\n"})"));

  // A rotation is a file change: the next request sees it.
  certs.SetActive("web", "02");
  json list = getJSON(cli, "/api/v1/cert/web");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["active"], false);
  EXPECT_EQ(list[1]["active"], true);
  EXPECT_EQ(list[1]["status"], "active");
  json detail = getJSON(cli, "/api/v1/cert/web/01");
  EXPECT_EQ(detail["active"], false);
  EXPECT_EQ(detail["status"], "inactive");

  // Without chain.pem or an active file: an empty chain, nothing active.
  certs.AddSerial("api", "7");
  std::filesystem::remove(certs.dir() + "/api/7/chain.pem");
  EXPECT_EQ(getJSON(cli, "/api/v1/cert/api")[0]["active"], false);
  EXPECT_EQ(getJSON(cli, "/api/v1/cert/api/7")["chain"], "");
}

TEST(CertSvc, RefusesUnknownAndEscapingNamesWithoutReadingOutside) {
  CertDir certs;
  certs.AddSerial("web", "01");
  certs.SetActive("web", "01");
  std::filesystem::create_directories(certs.dir() + "/empty");
  Service svc({"--dir", certs.dir()});
  auto cli = client(svc.port());

  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/api/v1/cert/empty", 200},  // a known name without serials: []
      {"/api/v1/cert/nope", 404},
      {"/api/v1/cert/nope/01", 404},
      {"/api/v1/cert/web/99", 404},
      {"/api/v1/cert/web/active", 404},  // a file, not a serial directory
      {"/api/v1/cert/..", 400},
      {"/api/v1/cert/%2e%2e", 400},
      {"/api/v1/cert/%2E%2E/outside", 400},
      {"/api/v1/cert/..%2Foutside", 400},
      {"/api/v1/cert/web/..", 400},
      {"/api/v1/cert/web/%2e%2e", 400},
      {"/api/v1/cert/.hidden", 400},
      {"/api/v1/cert/web/.01", 400},
      {"/api/v1/cert/web%00", 400},
      {"/api/v1/cert/%2Ftmp", 404},  // an empty name: no route
      {"/api/v1/cert/web/..%2F..%2Foutside", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos) << res->body;
  }
}

TEST(CertSvc, ServesHTTPS) {
  CertDir certs;
  certs.AddSerial("web", "01");
  certs.SetActive("web", "01");
  const TempDir& tmp = certs.tmp();
  auto gen = RunProcess(
      {.program = "openssl",
       .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                "-keyout", tmp.Join("tls.key"), "-out", tmp.Join("tls.crt")}});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  Service svc({"--dir", certs.dir(), "--tls-cert", tmp.Join("tls.crt"),
               "--tls-key", tmp.Join("tls.key")});

  httplib::SSLClient cli("127.0.0.1", svc.port());
  cli.set_ca_cert_path(tmp.Join("tls.crt").c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/api/v1/cert/web/01");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(json::parse(res->body)["key"], "KEY 01\n");
}

// The agent reuses one connection across polls and benchmarks send long
// series over it: all requests must stay on one connection, unless the
// service is told to close each after its first; every request is logged
// with its client address and port.
TEST(CertSvc, KeepsConnectionsAliveAndLogsEachRequest) {
  struct Case {
    std::vector<std::string> extra_args;
    int requests;
    size_t want_connections;
  } cases[] = {
      {{}, 50, 1},
      {{"--requests-per-connection", "1"}, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra_args));
    CertDir certs;
    certs.AddSerial("web", "01");
    certs.SetActive("web", "01");
    std::vector<std::string> args = {"--dir", certs.dir()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Service svc(args);
    {
      auto cli = client(svc.port());
      for (int i = 0; i < c.requests; ++i) {
        ASSERT_TRUE(cli.Get("/api/v1/cert/web"));
      }
    }
    ASSERT_TRUE(svc.child().WaitUntil([&](const std::string&,
                                          const std::string& err) {
      int n = 0;
      for (size_t p = 0; (p = err.find(" 200 ", p)) != std::string::npos; ++p) {
        ++n;
      }
      return n == c.requests;
    })) << svc.child().err();
    std::set<std::string> peers;
    std::string err = svc.child().err();
    for (size_t p = 0, e; (e = err.find('\n', p)) != std::string::npos;
         p = e + 1) {
      std::string line = err.substr(p, e - p);
      ASSERT_TRUE(line.starts_with("certsvc: 127.0.0.1:")) << line;
      EXPECT_NE(line.find(" GET /api/v1/cert/web 200 "), std::string::npos)
          << line;
      peers.insert(line.substr(0, line.find(' ', 9)));
    }
    EXPECT_EQ(peers.size(), c.want_connections) << err;
  }
}

// A client that connects and sends its request only later (one of a fleet
// started together, waiting for a CPU) is answered all the same; idle
// connections are still closed after their second.
TEST(CertSvc, AnswersARequestSentWellAfterTheConnection) {
  CertDir certs;
  Service svc({"--dir", certs.dir()});
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(svc.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string req = "GET /api/v1/cert/none HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()),
            static_cast<ssize_t>(req.size()));
  char buf[64] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  EXPECT_TRUE(std::string_view(buf, n > 0 ? n : 0).starts_with("HTTP/1.1 404"))
      << "read " << n << ": " << buf;
}

TEST(CertSvc, StopsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    CertDir certs;
    Service svc({"--dir", certs.dir()});
    // An open, idle connection must not hold the service up.
    auto cli = client(svc.port());
    ASSERT_TRUE(cli.Get("/api/v1/cert/none"));
    svc.child().Signal(sig);
    auto r = svc.child().Wait(std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("stopping on SIG"), std::string::npos) << r.err;
  }
}

TEST(CertSvc, RejectsBadUsage) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{}, 2, "--dir is required"},
      {{"--dir"}, 2, "option -dir needs a value"},
      {{"--dir", "/", "--port", "x"}, 2, "invalid --port \"x\""},
      {{"--dir", "/", "--requests-per-connection", "0"},
       2,
       "invalid --requests-per-connection \"0\""},
      {{"--dir", "/", "--tls-cert", "/c"}, 2, "go together"},
      {{"--dir", "/", "--bogus", "1"}, 2, "unknown option -bogus"},
      {{"--dir", "/nonexistent"}, 1, "is not a directory"},
      {{"--dir=/", "--listen", "256.0.0.1"}, 1, "cannot listen on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = RunProcess({.program = CORVANE_CERTSVC, .args = c.args});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto help = RunProcess({.program = CORVANE_CERTSVC, .args = {"--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: corvane-certsvc")) << help.out;
}

}  // namespace
}  // namespace corvane
