// End-to-end tests of the credentials the agent presents to the certificate
// service: the built binary against a loopback HTTPS service from a private
// CA that requires a client certificate, with a bearer token, and a
// loopback error-report receiver beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using testsupport::HttpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::kEnvelopePath;
constexpr char kToken[] = "e2e-token-5b7c91";

class CredentialsE2E : public ::testing::Test {
 protected:
  CredentialsE2E() {
    reports.Handle("POST", kEnvelopePath,
                   [](const httplib::Request&, httplib::Response& res) {
                     res.set_content("{}", "application/json");
                   });
    // The certificate the service hands out is a real one (the host's own
    // client certificate will do), so that the deployed files are sound.
    const json list = json::array({{{"serial", "S1"}, {"active", true}}});
    const json detail = {{"name", "web"},
                         {"active", true},
                         {"serial", "S1"},
                         {"cert", ReadFile(client.cert)},
                         {"key", ReadFile(client.key)}};
    answer("/api/v1/cert/web", 200, list.dump());
    answer("/api/v1/cert/web/S1", 200, detail.dump());
    // A service that turns the token away and quotes it back.
    service.Handle("GET", "/api/v1/cert/echo",
                   [](const httplib::Request& req, httplib::Response& res) {
                     res.status = 401;
                     res.set_content("invalid credentials: Authorization: " +
                                         req.get_header_value("Authorization"),
                                     "text/plain");
                   });
    WriteFile(dir.Join("ca.pem"), ReadFile(certs.ca_cert));
    WriteFile(dir.Join("client.pem"), ReadFile(client.cert));
    WriteFile(dir.Join("client.key"), ReadFile(client.key), 0600);
    WriteFile(dir.Join("token"), std::string(kToken) + "\n");
  }

  void answer(const std::string& path, int status, const std::string& body) {
    service.Handle(
        "GET", path,
        [status, body](const httplib::Request&, httplib::Response& res) {
          res.status = status;
          res.set_content(body, "application/json");
        });
  }

  std::string config(const std::string& ssl) const {
    const std::string path = dir.Join("corvane.yaml");
    WriteFile(path, "server:\n  base_url: " + service.URL() +
                        "\n  ca_file: " + dir.Join("ca.pem") +
                        "\n  client_cert: " + dir.Join("client.pem") +
                        "\n  client_key: " + dir.Join("client.key") +
                        "\n  token_file: " + dir.Join("token") +
                        "\nsentry:\n  dsn: http://key@127.0.0.1:" +
                        std::to_string(reports.port()) +
                        "/1\n  environment: development\nssl:\n" + ssl);
    return path;
  }

  testsupport::ProcessResult runOnce(const std::string& cfg) const {
    // SSL_CERT_FILE would trust the service too; ca_file must be what does.
    return testsupport::RunProcess(
        {.program = CORVANE_BINARY,
         .args = {"-config", cfg, "-once"},
         .unset_env = {"SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_RELEASE",
                       "SSL_CERT_FILE", "SSL_CERT_DIR"},
         .cwd = dir.path()});
  }

  TempDir dir, ca_dir;
  const testsupport::TestCerts certs = testsupport::MakeTestCerts(ca_dir);
  const testsupport::ClientCert client =
      testsupport::MakeClientCert(ca_dir, certs, "host-7");
  HttpServer service{
      HttpServer::Tls{certs.server_cert, certs.server_key, certs.ca_cert}};
  HttpServer reports;
};

TEST_F(CredentialsE2E, ClientCertificateAndTokenGoToTheServiceOnly) {
  const std::string web = dir.Join("tls/web.pem");
  const auto r = runOnce(config("  - {name: web, path: {full: " + web +
                                "}}\n"
                                "  - {name: echo, path: {full: " +
                                dir.Join("tls/echo.pem") + "}}\n"));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // the echo entry failed

  // The entry synchronised over mutual TLS, token on both requests.
  EXPECT_EQ(ReadFile(web), ReadFile(client.cert) + ReadFile(client.key));
  size_t web_requests = 0;
  for (const auto& req : service.Requests()) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.client_subject, "/CN=host-7");
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    web_requests += req.path.starts_with("/api/v1/cert/web") ? 1 : 0;
  }
  EXPECT_EQ(web_requests, 2u);

  // The echoed token shows nowhere: log, standard error, error reports.
  EXPECT_NE(r.out.find("Bearer [redacted]"), std::string::npos) << r.out;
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
  const auto r = runOnce(
      config("  - {name: web, path: {full: " + dir.Join("web.pem") + "}}\n"));
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("\"msg\":\"invalid server config\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("server.client_key: " + dir.Join("client.key") +
                       " is readable by group or others (mode 0644)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(service.Requests().empty());
}

}  // namespace
}  // namespace corvane
