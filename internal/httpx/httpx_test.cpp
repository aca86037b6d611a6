#include "internal/httpx/httpx.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/hostile.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/process.hpp"

namespace corvane::httpx {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpServer;

// Sets environment variables for one test and restores them afterwards. All
// variables the session reads start unset, whatever the caller's shell has.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
          "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE",
          "SSL_CERT_DIR"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name,
                          old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Request Get(std::string url, int64_t timeout_ms = 5000) {
  Request r;
  r.url = std::move(url);
  r.timeout_ms = timeout_ms;
  return r;
}

TEST(Session, SendsOnlyTheCallersHeadersAndKeepsFinalResponseHeaders) {
  HttpServer server;
  server.Handle("POST", "/submit",
                [](const httplib::Request&, httplib::Response& res) {
                  res.status = 202;
                  res.set_header("X-Rate", "7");
                  res.set_content("accepted", "text/plain");
                });
  Session session;
  Context ctx;
  Request req = Get(server.URL() + "/submit");
  req.method = "POST";
  req.headers = {{"User-Agent", "Corvane/1.0"},
                 {"Content-Type", "application/json"}};
  req.body = std::string(5000, 'b');  // large enough for libcurl's Expect logic

  auto resp = session.Do(ctx, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "accepted");
  EXPECT_EQ(resp->Header("x-rate"), "7");

  const auto log = server.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("User-Agent"), "Corvane/1.0");
  EXPECT_EQ(log[0].body, req.body);
  EXPECT_FALSE(log[0].HasHeader("Accept"));
  EXPECT_FALSE(log[0].HasHeader("Expect"));
  EXPECT_EQ(log[0].Header("Accept-Encoding"), "gzip");
}

TEST(Session, DecompressesAndKeepsErrorBodiesShort) {
  const std::string big(100'000, 'x');
  HttpServer server;
  for (int status : {200, 500}) {
    server.Handle(
        "GET", "/" + std::to_string(status),
        [&big, status](const httplib::Request&, httplib::Response& res) {
          res.status = status;
          res.set_content(big, "text/plain");  // compressed by httplib
        });
  }
  Session session;
  Context ctx;
  struct Case {
    int status;
    size_t limit;
    size_t want;
  } cases[] = {{200, 1000, big.size()},
               {500, 65536, 65536},
               {500, 1'000'000, big.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Request req = Get(server.URL() + "/" + std::to_string(c.status));
    req.error_body_limit = c.limit;
    auto resp = session.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_NE(resp->Header("content-encoding"), "");
    EXPECT_EQ(resp->body, big.substr(0, c.want));
  }
}

TEST(Session, Redirects) {
  HttpServer server;
  auto redirect = [](std::string to) {
    return [to](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(to);
    };
  };
  server.Handle("GET", "/start", redirect("/final"));
  server.Handle("GET", "/final",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("done", "text/plain");
                });
  server.Handle("GET", "/loop", redirect("/loop"));
  server.Handle("GET", "/ftp", redirect("ftp://127.0.0.1/file"));
  server.Handle("GET", "/file", redirect("file:///etc/passwd"));

  Session session;
  Context ctx;
  auto ok = session.Do(ctx, Get(server.URL() + "/start"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->Header("location"), "");  // headers of the final response only

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{"/loop", "Maximum (10) redirects followed"},
               {"/ftp", "ftp"},
               {"/file", "file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.URL() + c.path;
    auto resp = session.Do(ctx, Get(url));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(resp.error().message(), HasSubstr(c.want));
  }
  EXPECT_EQ(server.CountRequests("/loop"), 11u);
}

// An https request is never sent on to plain http, whichever way the
// redirect comes; other redirects are followed as before, and a request
// that follows none gets the redirect itself.
TEST(Session, RedirectPolicy) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCerts(dir);
  ScopedEnv env({{"SSL_CERT_FILE", certs.ca_cert}});
  HttpServer plain;
  HttpServer tls(HttpServer::Tls{certs.server_cert, certs.server_key});
  const auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("key material", "text/plain");
  };
  const auto to = [](std::string url, int status) {
    return [url, status](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(url, status);
    };
  };
  plain.Handle("GET", "/key", answer);
  plain.Handle("GET", "/up", to(tls.URL() + "/key", 302));
  tls.Handle("GET", "/key", answer);
  tls.Handle("GET", "/down", to(plain.URL() + "/key", 301));
  tls.Handle("GET", "/down307", to(plain.URL() + "/key", 307));
  tls.Handle("GET", "/hop", to(tls.URL() + "/down", 302));
  tls.Handle("GET", "/same", to(tls.URL() + "/key", 302));

  struct Case {
    std::string url;
    bool follow;
    long status;      // 0: the request fails
    std::string err;  // the whole error
  } cases[] = {
      {tls.URL() + "/down", true, 0,
       "redirect from https to http refused: " + tls.URL() + "/down"},
      {tls.URL() + "/down307", true, 0,
       "redirect from https to http refused: " + tls.URL() + "/down307"},
      {tls.URL() + "/hop", true, 0,
       "redirect from https to http refused: " + tls.URL() + "/hop"},
      {tls.URL() + "/same", true, 200, ""},
      {plain.URL() + "/up", true, 200, ""},
      {tls.URL() + "/down307", false, 307, ""},
  };
  Session session;
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Get(c.url);
    req.follow_redirects = c.follow;
    auto resp = session.Do(ctx, req);
    if (c.status == 0) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
  }
  EXPECT_EQ(plain.CountRequests("/key"), 0u);
}

// A 2xx body over its limit ends the transfer as soon as the excess
// arrives, compressed or not, finite or endless; an error body is cut.
TEST(Session, BodyLimit) {
  HttpServer server;
  server.Handle("GET", "/plain",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(3 << 20, 'x'), "text/plain");
                });
  server.Handle("GET", "/bomb",
                testsupport::GzipAnswer(testsupport::GzipZeros(256 << 20)));
  server.Handle("GET", "/endless", testsupport::EndlessAnswer());
  server.Handle("GET", "/small",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(1 << 20, 'x'), "text/plain");
                });
  Session session;
  Context ctx;
  for (const char* path : {"/plain", "/bomb", "/endless"}) {
    SCOPED_TRACE(path);
    const std::string url = server.URL() + path;
    Request req = Get(url);
    req.body_limit = 2 << 20;
    const auto start = steady_clock::now();
    auto resp = session.Do(ctx, req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(),
              "response body of " + url + " exceeds 2 MiB");
    EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  }
  Request req = Get(server.URL() + "/small");
  req.body_limit = 2 << 20;
  auto ok = session.Do(ctx, req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body.size(), size_t{1} << 20);
}

// A request to a server that never answers.
class StalledRequest : public ::testing::Test {
 protected:
  StalledRequest() { server.HandleStall("GET", "/stall"); }
  HttpServer server;
  Session session;
  Context ctx;
  const std::string url = server.URL() + "/stall";
};

TEST_F(StalledRequest, TimeLimitCoversTheWholeTransfer) {
  const auto start = steady_clock::now();
  auto resp = session.Do(ctx, Get(url, 200));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(resp.error().message(), HasSubstr("timed out"));
  EXPECT_FALSE(resp.error().Contains(Error::Canceled()));
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, testsupport::Scaled(milliseconds(2000)));
}

TEST_F(StalledRequest, CancellationEndsTheTransferAtOnce) {
  steady_clock::time_point canceled_at;
  std::thread canceler([&] {
    // Cancel once the request is being served, i.e. in mid-transfer.
    while (server.CountRequests("/stall") == 0)
      std::this_thread::sleep_for(milliseconds(1));
    canceled_at = steady_clock::now();
    ctx.Cancel();
  });
  auto resp = session.Do(ctx, Get(url, 10'000));
  const auto returned_at = steady_clock::now();
  canceler.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Contains(Error::Canceled()));
  EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": context canceled");
  EXPECT_LT(returned_at - canceled_at, milliseconds(100));

  // An already cancelled context sends nothing.
  auto again = session.Do(ctx, Get(url));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Contains(Error::Canceled()));
  EXPECT_EQ(server.CountRequests("/stall"), 1u);
}

// Whichever way the trust root is given (the request's own, or
// SSL_CERT_FILE), a server certificate that does not lead to it, has
// expired or names another host fails the request before it is sent, in
// libcurl's words; with neither (the system store) the test CA is unknown.
TEST(Session, VerifiesServerCertificates) {
  testsupport::TempDir dir;
  auto& ca = testsupport::SharedTestCA();
  const auto other = testsupport::MakeTestCerts(dir);
  const auto serve = [&](const std::string& name,
                         const testsupport::CertPair& pair) {
    testsupport::WriteFile(dir.Join(name + ".pem"), pair.cert);
    testsupport::WriteFile(dir.Join(name + ".key"), pair.key, 0600);
    return HttpServer::Tls{dir.Join(name + ".pem"), dir.Join(name + ".key")};
  };
  const HttpServer::Tls valid{ca.Server().cert, ca.Server().key};
  struct Case {
    std::string name;
    HttpServer::Tls tls;
    std::string trust;     // CA file, "" for the system store
    std::string want_err;  // after `Get "URL": `; "" when it must succeed
  } cases[] = {
      {"valid", valid, ca.cert_file(), ""},
      {"another CA",
       {other.server_cert, other.server_key},
       ca.cert_file(),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"expired", serve("expired", ca.Issue("127.0.0.1", "20200101000000Z")),
       ca.cert_file(), "SSL certificate problem: certificate has expired"},
      {"another host", serve("elsewhere", ca.Issue("elsewhere.example")),
       ca.cert_file(),
       "SSL: certificate subject name 'elsewhere.example' does not match "
       "target host name '127.0.0.1'"},
      {"system store", valid, "",
       "SSL certificate problem: unable to get local issuer certificate"},
  };
  Context ctx;
  for (const auto& c : cases) {
    HttpServer server(c.tls);
    server.Handle("GET", "/",
                  [](const httplib::Request&, httplib::Response& res) {
                    res.set_content("secure", "text/plain");
                  });
    const std::string url = server.URL() + "/";
    for (const bool own_root : {false, true}) {
      if (own_root && c.trust.empty()) continue;
      SCOPED_TRACE(c.name + (own_root ? ", trust root of the request"
                                      : ", SSL_CERT_FILE"));
      ScopedEnv env(own_root || c.trust.empty()
                        ? std::vector<std::pair<std::string, std::string>>{}
                        : std::vector<std::pair<std::string, std::string>>{
                              {"SSL_CERT_FILE", c.trust}});
      Session session;
      Request req = Get(url);
      if (own_root) req.ca_pem = testsupport::ReadFile(c.trust);
      auto resp = session.Do(ctx, req);
      if (c.want_err.empty()) {
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->body, "secure");
        continue;
      }
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": " + c.want_err);
      EXPECT_EQ(server.Requests().size(), 0u);
    }
  }
}

// The trust of a Session follows what each request brings: a trust root
// that changes takes effect at the next request, also where a kept-alive
// connection or a session made under the old one could have served it, and
// an SSL_CERT_FILE rewritten in place is read again for the next
// connection.
TEST(Session, TrustFollowsEachRequest) {
  testsupport::TempDir dir;
  auto& ca = testsupport::SharedTestCA();
  const auto other = testsupport::MakeTestCerts(dir);
  HttpServer server(HttpServer::Tls{ca.Server().cert, ca.Server().key});
  server.Handle("GET", "/",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("secure", "text/plain");
                });
  const std::string url = server.URL() + "/";
  const std::string trusted = testsupport::ReadFile(ca.cert_file());
  const std::string untrusted = testsupport::ReadFile(other.ca_cert);
  Context ctx;
  {
    ScopedEnv env({});
    Session session;
    Request req = Get(url);
    for (const auto* root : {&trusted, &untrusted, &trusted}) {
      req.ca_pem = *root;
      auto resp = session.Do(ctx, req);
      EXPECT_EQ(static_cast<bool>(resp), root == &trusted)
          << (resp ? resp->body : resp.error().message());
    }
  }
  const std::string bundle = dir.Join("bundle.pem");
  testsupport::WriteFile(bundle, untrusted);
  ScopedEnv env({{"SSL_CERT_FILE", bundle}});
  Session session;
  auto refused = session.Do(ctx, Get(url));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("unable to get local issuer certificate"));
  testsupport::WriteFile(bundle, trusted);
  auto resp = session.Do(ctx, Get(url));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secure");
}

// A connection closed between two requests (the service's idle limit is
// usually shorter than the poll interval) is made again with the session
// of the first one: a server that keeps no sessions of its own and resumes
// only through tickets resumes it, whichever way the trust root was given,
// and the full handshake is paid once per Session.
TEST(Session, ResumesTheTLSSessionOnANewConnection) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCerts(dir);
  HttpServer server(HttpServer::Tls{.cert_file = certs.server_cert,
                                    .key_file = certs.server_key,
                                    .tickets_only = true});
  server.Handle("GET", "/",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_header("Connection", "close");
                  res.set_content("secure", "text/plain");
                });
  const std::string url = server.URL() + "/";
  Context ctx;
  for (const bool own_root : {false, true}) {
    SCOPED_TRACE(own_root ? "trust root of the request" : "SSL_CERT_FILE");
    ScopedEnv env(own_root ? std::vector<std::pair<std::string, std::string>>{}
                           : std::vector<std::pair<std::string, std::string>>{
                                 {"SSL_CERT_FILE", certs.ca_cert}});
    Session session;
    Request req = Get(url);
    if (own_root) req.ca_pem = testsupport::ReadFile(certs.ca_cert);
    for (int i = 0; i < 3; ++i) {
      auto resp = session.Do(ctx, req);
      ASSERT_TRUE(resp) << resp.error().message();
    }
    const auto log = server.Requests();
    ASSERT_GE(log.size(), 3u);
    const auto* first = &log[log.size() - 3];
    EXPECT_FALSE(first[0].tls_resumed);
    for (int i = 1; i < 3; ++i) {
      EXPECT_NE(first[i].remote_port, first[i - 1].remote_port);
      EXPECT_TRUE(first[i].tls_resumed) << "request " << i;
    }
  }
}

TEST(Session, ProxyFromEnvironment) {
  HttpServer proxy;  // a plain server sees proxied requests in absolute form
  proxy.Handle("GET", "*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  HttpServer direct;
  direct.Handle("GET", "/",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("direct", "text/plain");
                });
  const std::string dead = "http://127.0.0.1:1";  // nothing listens there
  // A host that never resolves: reaching it at all proves the proxy was used.
  const std::string remote = "http://corvane-test.invalid/x";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string want_body;
  } cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy.URL()}}, remote, "via proxy"},
      {"lower case first",
       {{"http_proxy", proxy.URL()}, {"HTTP_PROXY", dead}},
       remote,
       "via proxy"},
      {"all_proxy", {{"ALL_PROXY", proxy.URL()}}, remote, "via proxy"},
      {"scheme's own variable first",
       {{"HTTP_PROXY", proxy.URL()},
        {"all_proxy", dead},
        {"HTTPS_PROXY", dead}},
       remote,
       "via proxy"},
      {"loopback never proxied",
       {{"http_proxy", dead}},
       direct.URL() + "/",
       "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    Session session;
    Context ctx;
    auto resp = session.Do(ctx, Get(c.url));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.want_body);
  }
  const auto log = proxy.Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].target, remote);
}

// The request's own trust root replaces the system store and the
// SSL_CERT_FILE location alike; the client certificate is the request's,
// and a session asked for another one does not reuse the connection made
// with the first.
TEST(Session, TrustRootAndClientCertificateOfTheRequest) {
  testsupport::TempDir dir, other_dir;
  const auto certs = testsupport::MakeTestCerts(dir);
  const auto other = testsupport::MakeTestCerts(other_dir);
  const auto alice = testsupport::MakeClientCert(dir, certs, "alice");
  const auto bob = testsupport::MakeClientCert(dir, certs, "bob");
  const auto mallory = testsupport::MakeClientCert(other_dir, other, "mallory");
  const testsupport::ClientCert mismatched{alice.cert, bob.key};
  HttpServer server(
      HttpServer::Tls{certs.server_cert, certs.server_key, certs.ca_cert});
  server.Handle("GET", "/",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("secure", "text/plain");
                });
  const std::string url = server.URL() + "/";
  using testsupport::ReadFile;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string ca;                       // file for ca_pem, "" for none
    const testsupport::ClientCert* cert;  // nullptr for none
    std::string want_subject;             // "" when the request must fail
    // Part of the error text. A server that turns a client away at the end
    // of a TLS 1.3 handshake resets the connection, and on loopback the
    // reset beats the alert, so those cases check only that the handshake
    // failed (the handler never ran).
    std::string want_err;
  } cases[] = {
      {"system store", {}, "", &alice, "", "certificate"},
      {"trust root of the request", {}, certs.ca_cert, &alice, "/CN=alice", ""},
      {"other root despite SSL_CERT_FILE",
       {{"SSL_CERT_FILE", certs.ca_cert}},
       other.ca_cert,
       &alice,
       "",
       "certificate"},
      {"no client certificate", {}, certs.ca_cert, nullptr, "", ""},
      {"client certificate of another CA", {}, certs.ca_cert, &mallory, "", ""},
      {"key of another certificate",
       {},
       certs.ca_cert,
       &mismatched,
       "",
       "unable to set private key file: '(memory blob)' type PEM"},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    Session session;
    Request req = Get(url);
    if (!c.ca.empty()) req.ca_pem = ReadFile(c.ca);
    if (c.cert != nullptr) {
      req.client_cert_pem = ReadFile(c.cert->cert);
      req.client_key_pem = ReadFile(c.cert->key);
    }
    const size_t seen = server.Requests().size();
    auto resp = session.Do(ctx, req);
    if (c.want_subject.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + url + "\": "));
      EXPECT_THAT(resp.error().message(), HasSubstr(c.want_err));
      EXPECT_EQ(server.Requests().size(), seen);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "secure");
    EXPECT_EQ(server.Requests().back().client_subject, c.want_subject);
  }

  // One session, the certificate changed between two requests.
  ScopedEnv env({});
  Session session;
  Request req = Get(url);
  req.ca_pem = ReadFile(certs.ca_cert);
  for (const auto* cert : {&alice, &alice, &bob}) {
    req.client_cert_pem = ReadFile(cert->cert);
    req.client_key_pem = ReadFile(cert->key);
    auto resp = session.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().message();
  }
  const auto log = server.Requests();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].client_subject, "/CN=alice");
  EXPECT_EQ(log[log.size() - 2].client_subject, "/CN=alice");
  EXPECT_EQ(log[log.size() - 1].client_subject, "/CN=bob");
}

// The bearer token goes to the host it was meant for, also across a
// redirect that stays there, and to no other host, even one that is the
// same address under another name.
TEST(Session, BearerTokenStaysWithItsHost) {
  HttpServer server, elsewhere;
  const std::string other_name =
      "http://localhost:" + std::to_string(server.port());
  auto redirect = [](std::string to) {
    return [to](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(to);
    };
  };
  auto ok = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("done", "text/plain");
  };
  server.Handle("GET", "/same", redirect("/final"));
  server.Handle("GET", "/other-name", redirect(other_name + "/final"));
  server.Handle("GET", "/other-port", redirect(elsewhere.URL() + "/final"));
  server.Handle("GET", "/final", ok);
  elsewhere.Handle("GET", "/final", ok);

  struct Case {
    std::string path;
    const HttpServer* final_server;
    bool want_token_at_final;
  } cases[] = {{"/same", &server, true},
               {"/other-name", &server, false},
               {"/other-port", &elsewhere, false}};
  Session session;
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = Get(server.URL() + c.path);
    req.bearer_token = "tok-3f9a";
    auto resp = session.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "done");
    const auto first = server.Requests();
    const auto* origin = &first.back();
    for (auto it = first.rbegin(); it != first.rend(); ++it) {
      if (it->path == c.path) origin = &*it;
    }
    EXPECT_EQ(origin->Header("Authorization"), "Bearer tok-3f9a");
    const auto final_log = c.final_server->Requests();
    ASSERT_FALSE(final_log.empty());
    EXPECT_EQ(final_log.back().path, "/final");
    EXPECT_EQ(final_log.back().HasHeader("Authorization"),
              c.want_token_at_final);
  }
  // A request without a token after one with it sends none.
  auto plain = session.Do(ctx, Get(server.URL() + "/final"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(server.Requests().back().HasHeader("Authorization"));
}

// A keep-alive server whose connections die under the client: each answers
// its first request and, on its second, does what `second` says and closes.
// Connections are taken one after the other, as a Session makes them.
class DyingConnections {
 public:
  enum class Second {
    kNoAnswer,       // the request arrived; not one byte of an answer
    kPartialAnswer,  // the status line and headers, part of the body
  };
  explicit DyingConnections(Second second) : second_(second) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DyingConnections() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
  }
  int requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  // Waits up to 50 ms for `fd` to be readable; false when the server stops.
  bool readable(int fd) const {
    for (;;) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
  }
  // Reads one request's head; false when the peer closed first.
  bool readRequest(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(fd)) return false;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    return true;
  }
  void serve() {
    while (readable(listen_)) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      constexpr std::string_view kOK =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      constexpr std::string_view kPartial =
          "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok";
      if (readRequest(fd) && write(fd, kOK.data(), kOK.size()) > 0 &&
          readRequest(fd) && second_ == Second::kPartialAnswer) {
        (void)!write(fd, kPartial.data(), kPartial.size());
      }
      close(fd);
    }
  }

  Second second_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A kept-alive connection that the server dropped without a byte of answer
// costs a fresh connection, never the request: however often it happens
// to one session.
TEST(Session, RequestOnAConnectionThatDiedIsSentAgain) {
  DyingConnections server(DyingConnections::Second::kNoAnswer);
  Session session;
  Context ctx;
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    auto resp = session.Do(ctx, Get(server.URL()));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "ok");
  }
  // Every request but the first was sent twice: once on the dying
  // connection, once on a fresh one.
  EXPECT_EQ(server.requests(), 29);
  EXPECT_EQ(server.connections(), 15);
}

// An answer that had begun is never asked for again: the request may have
// had its effect, and the error is the transfer's own.
TEST(Session, AnswerCutShortIsNotSentAgain) {
  DyingConnections server(DyingConnections::Second::kPartialAnswer);
  Session session;
  Context ctx;
  ASSERT_TRUE(session.Do(ctx, Get(server.URL())));
  auto cut = session.Do(ctx, Get(server.URL()));
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), StartsWith("Get \"" + server.URL()));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace corvane::httpx

namespace corvane::httpx {
namespace {

TEST(RetryAfterSeconds, SecondsAndDates) {
  // 2015-10-21 07:28:00 UTC.
  constexpr int64_t kAt = 1445412480;
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {"120", 120},
      {" 30 ", 30},
      {"0", 0},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"Wed, 21 Oct 2015 07:29:30 GMT", 90},
      {"Wednesday, 21-Oct-15 07:29:30 GMT", 90},
      {"Wed Oct 21 07:29:30 2015", 90},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfterSeconds(c.value, kAt), c.want);
  }
}

}  // namespace
}  // namespace corvane::httpx
