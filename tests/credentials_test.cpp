// End-to-end tests of the credentials the agent presents to the certificate
// service: the built binary against the harness's HTTPS service, which here
// requires a client certificate from the test CA, with a bearer token, and
// the error-report receiver beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "internal/testsupport/e2e.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testsupport::CertService;
using testsupport::Find;
using testsupport::ReadFile;
using testsupport::Records;
using testsupport::WriteFile;

constexpr char kToken[] = "e2e-token-5b7c91";

class CredentialsE2E : public testsupport::E2E {
 protected:
  CredentialsE2E() : E2E(Scheme::kHttps, ClientCerts::kRequired) {
    Serve("web", {"S1"});
    // A service that turns the token away and quotes it back.
    certs.Handle("GET", "/api/v1/cert/echo",
                 [](const httplib::Request& req, httplib::Response& res) {
                   res.status = 401;
                   res.set_content("invalid credentials: Authorization: " +
                                       req.get_header_value("Authorization"),
                                   "text/plain");
                 });
    const testsupport::CertPair& client =
        testsupport::SharedTestCA().Leaf("host-7", "client");
    WriteFile(dir.Join("client.pem"), client.cert);
    WriteFile(dir.Join("client.key"), client.key, 0600);
    WriteFile(dir.Join("token"), std::string(kToken) + "\n", 0600);
  }

  // The harness's configuration (its ca_file trusts the service; the test
  // environment's SSL_CERT_FILE is not passed on) with the client's
  // credentials.
  std::string config(const std::string& ssl) {
    return Config(ssl,
                  {.server = "  client_cert: " + dir.Join("client.pem") +
                             "\n  client_key: " + dir.Join("client.key") +
                             "\n  token_file: " + dir.Join("token") + "\n"});
  }
};

TEST_F(CredentialsE2E, ClientCertificateAndTokenGoToTheServiceOnly) {
  const std::string web = dir.Join("tls/web.pem");
  const auto r = RunOnce(
      config(Entry("web", web) + Entry("echo", dir.Join("tls/echo.pem"))));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // the echo entry failed

  // The entry synchronised over mutual TLS, token on both requests.
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
  size_t web_requests = 0;
  for (const auto& req : certs.Requests()) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.client_subject, "/CN=host-7");
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    web_requests += req.path.starts_with("/api/v1/cert/web") ? 1 : 0;
  }
  EXPECT_EQ(web_requests, 2u);

  // The echoed token shows nowhere: log, standard error, error reports.
  const auto echo = Find(Records(r.out), "error", "echo");
  ASSERT_EQ(echo.size(), 1u) << r.out;
  EXPECT_NE(echo[0].value("err", "").find("Bearer [redacted]"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
  const auto envelopes = reports.Requests();
  ASSERT_FALSE(envelopes.empty());
  for (const auto& e : envelopes) {
    EXPECT_FALSE(e.HasHeader("Authorization"));
    EXPECT_EQ(e.body.find(kToken), std::string::npos) << e.body;
  }
}

TEST_F(CredentialsE2E, KeyOthersCanReadIsRefusedAtStartUp) {
  ASSERT_EQ(::chmod(dir.Join("client.key").c_str(), 0644), 0);
  const auto r = RunOnce(config(Entry("web", dir.Join("web.pem"))));
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const auto recs = Find(Records(r.out), "invalid server config");
  ASSERT_EQ(recs.size(), 1u) << r.out;
  EXPECT_NE(recs[0].value("err", "").find(
                "server.client_key: " + dir.Join("client.key") +
                " is readable by group or others (mode 0644)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(certs.Requests().empty());
}

// A running agent follows its trust root: a reload that points
// server.ca_file at another CA turns the service away at the next cycle,
// although the cycles before left a TLS session it could resume; the file
// then mended in place is trusted again from a later cycle on, without a
// signal.
TEST_F(CredentialsE2E, ChangedTrustRootTakesEffectAtTheNextCycle) {
  const std::string trusted = ReadFile(CertService::CAFile());
  const testsupport::TestCerts other = testsupport::MakeTestCerts(dir);
  const std::string root = dir.Join("root.pem");
  WriteFile(root, ReadFile(other.ca_cert));
  const std::string cfg = config(Entry("web", dir.Join("tls/web.pem")));
  const std::string template_text = ReadFile(cfg);
  testsupport::Child child;
  ASSERT_TRUE(child.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/web", 3, testsupport::Scaled(20s)))
      << child.out();

  std::string reloaded = template_text;
  reloaded.replace(reloaded.find(CertService::CAFile()),
                   CertService::CAFile().size(), root);
  WriteFile(cfg, reloaded);
  child.Signal(SIGHUP);
  ASSERT_TRUE(AwaitErrors(child, "web", 1)) << child.out();
  const size_t refused_at = certs.CountRequests("/api/v1/cert/web");

  WriteFile(root, trusted);
  ASSERT_TRUE(certs.WaitForRequests("/api/v1/cert/web", refused_at + 2,
                                    testsupport::Scaled(20s)))
      << child.out();
  std::chrono::milliseconds took{};
  const auto r = Stop(child, took);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto errors = Find(Records(r.out), "error", "web");
  ASSERT_FALSE(errors.empty()) << r.out;
  EXPECT_NE(errors[0].value("err", "").find(
                "SSL certificate problem: self-signed certificate in "
                "certificate chain"),
            std::string::npos)
      << errors[0].dump();
}

}  // namespace
}  // namespace corvane
