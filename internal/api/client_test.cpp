#include "internal/api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/process.hpp"

namespace corvane::api {
namespace {

using config::Duration;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

Client NewClient(const std::string& base,
                 Duration timeout = Duration::Seconds(5),
                 CredentialFiles files = {}) {
  auto c = Client::New(base, timeout, std::move(files));
  EXPECT_TRUE(c) << c.error().message();
  return std::move(c).value();  // throws (failing the test) on error
}

void Reply(HttpServer& server, const std::string& path, int status,
           std::string body) {
  server.Handle(
      "GET", path,
      [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
      });
}

TEST(Client, RejectsBaseURLsThatCannotWork) {
  for (const char* base :
       {"", "cert.example.com/api", "ftp://cert.example.com/",
        "unix:/run/cert.sock", "http://", "http://h/a%zzb", "http://h/a b"}) {
    SCOPED_TRACE(base);
    auto c = Client::New(base, Duration::Seconds(10));
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), StartsWith("parse base_url: "));
  }
}

TEST(Client, RequestPaths) {
  HttpServer server;
  Reply(server, "*", 200, "null");  // an empty list, an empty detail
  const std::string host = server.URL();
  struct Case {
    std::string base;
    std::vector<std::string_view> parts;  // name, or name and serial
    std::string want;                     // the URL after the host
  } cases[] = {
      {host, {"web"}, "/api/v1/cert/web"},
      {host + "/", {"web", "S1"}, "/api/v1/cert/web/S1"},
      {host + "/prefix/", {"web"}, "/prefix/api/v1/cert/web"},
      {host + "//prefix//", {"web"}, "/prefix/api/v1/cert/web"},
      {host + "/p?token=a%20b&x=1",
       {"web", "S1"},
       "/p/api/v1/cert/web/S1?token=a%20b&x=1"},
      {host + "/pre%20fix", {"web"}, "/pre%20fix/api/v1/cert/web"},
      {host + "/a%2Fb", {"web"}, "/a/b/api/v1/cert/web"},
      {host, {"my cert"}, "/api/v1/cert/my%20cert"},
      {host, {"a?b#c%d"}, "/api/v1/cert/a%3Fb%23c%25d"},
      {host, {"a/b", "c d"}, "/api/v1/cert/a/b/c%20d"},
      {host + "/p/", {"../../../x"}, "/p/x"},
      {host + "/p/", {"../../../../../x"}, "/x"},
      {host, {"./web/."}, "/api/v1/cert/web"},
      {host,
       {"-._~$&+,:;=@!*'()\"<>\\^`{|}[]\xc3\xa9"},
       "/api/v1/cert/"
       "-._~$&+,:;=@%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + std::string(c.parts[0]));
    Client client = NewClient(c.base);
    Context ctx;
    const size_t before = server.Requests().size();
    if (c.parts.size() == 1) {
      EXPECT_EQ(client.join({"/api/v1/cert", c.parts[0]}), host + c.want);
      auto r = client.GetActiveSummary(ctx, c.parts[0]);
      ASSERT_TRUE(r) << r.error().message();
    } else {
      EXPECT_EQ(client.join({"/api/v1/cert", c.parts[0], c.parts[1]}),
                host + c.want);
      auto r = client.GetBySerial(ctx, c.parts[0], c.parts[1]);
      ASSERT_TRUE(r) << r.error().message();
    }
    const auto log = server.Requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().target, c.want);  // arrives exactly as built
    EXPECT_EQ(log.back().Header("User-Agent"), "Corvane/1.0");
    EXPECT_FALSE(log.back().HasHeader("Accept"));
    EXPECT_FALSE(log.back().HasHeader("Authorization"));
  }
}

TEST(Client, DecodesSummaries) {
  struct Case {
    std::string body;
    std::vector<std::string>
        serials;      // Serial of each element, "+" marks Active
    std::string err;  // expected error substring, or ""
  } cases[] = {
      {R"([{"serial":"1","active":false,"status":"old","expires":"x"},
           {"serial":"2","active":true}])",
       {"1", "2+"},
       ""},
      {"null", {}, ""},
      {"[] trailing garbage {", {}, ""},
      {R"([null, {"serial":null,"active":null}])", {"", ""}, ""},
      {R"([{"SERIAL":"3","Active":true}])", {"3+"}, ""},
      {R"([{"Serial":"a","serial":"b"}])", {"b"}, ""},
      {R"([{"serial":"AA","SERIAL":"BB","serial":"02"}])", {"02"}, ""},
      {R"([{"active":true,"Active":false}])", {""}, ""},
      {R"([{"serial":"1","extra":1}])", {}, "unknown field \"extra\""},
      {R"([{"serial":1}])",
       {},
       "cannot unmarshal number into field CertSummary.serial"},
      {R"([{"active":"yes"}])",
       {},
       "cannot unmarshal string into field CertSummary.active"},
      {R"({"serial":"1"})", {}, "cannot unmarshal object"},
      {R"(["1"])", {}, "cannot unmarshal string"},
      {"", {}, "end of input"},
      {"[{\"serial\":", {}, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeSummaries(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (const auto& s : *r) got.push_back(s.Serial + (s.Active ? "+" : ""));
    EXPECT_EQ(got, c.serials);
  }
  auto full = DecodeSummaries(
      R"([{"serial":"1","active":true,"status":"s","expires":"e"}])");
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0].Status, "s");
  EXPECT_EQ((*full)[0].Expires, "e");
}

TEST(Client, DecodesDetail) {
  auto d =
      DecodeDetail(R"({"name":"web","active":true,"status":"s","serial":"9",
      "expires":"e","cert":"C","chain":"","KEY":"K","Chain":null} and more)");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "web");
  EXPECT_TRUE(d->Active);
  EXPECT_EQ(d->Status, "s");
  EXPECT_EQ(d->Serial, "9");
  EXPECT_EQ(d->Expires, "e");
  EXPECT_EQ(d->Cert, "C");
  EXPECT_EQ(d->Chain, "");
  EXPECT_EQ(d->Key, "K");

  auto empty = DecodeDetail("null");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Active);

  for (const char* bad : {R"({"cert":"C","private":"x"})", R"({"active":1})",
                          R"({"cert":["C"]})", "[]", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeDetail(bad));
  }
}

// A broken detail answer fails with the decoder's position and reason, but
// never with the text it read: that text would be the private key.
TEST(Client, DecodeErrorsQuoteNoInput) {
  const std::string key_line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAo";
  const std::string head =
      R"({"serial":"1","key":"-----BEGIN PRIVATE KEY-----\n)";
  struct Case {
    std::string name, body, err;
    bool at = true;  // the error gives the position
  } cases[] = {
      {"cut in the key", head + key_line + "\\n" + key_line,
       "missing closing quote"},
      {"bad escape", head + key_line + "\\q" + key_line + "\"}",
       "invalid string"},
      {"control character", head + key_line + "\n" + key_line + "\"}",
       "invalid string"},
      {"invalid UTF-8", head + key_line + "\xff" + key_line + "\"}",
       "invalid string"},
      {"number overflow", R"({"serial":1e999999, "key":")" + key_line,
       "number overflow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeDetail(c.body);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), kind::kDecode);
    const std::string msg = d.error().message();
    EXPECT_THAT(msg, HasSubstr(c.err));
    if (c.at) {
      EXPECT_THAT(msg, HasSubstr(", column "));
    }
    EXPECT_EQ(msg.find("MIIE"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("PRIVATE"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("1e999999"), std::string::npos) << msg;
  }
}

TEST(Client, ReportsStatusAndDecodeErrors) {
  HttpServer server;
  Reply(server, "/api/v1/cert/missing", 404, "no such cert\n");
  Reply(server, "/api/v1/cert/huge", 500, std::string(100'000, 'e'));
  Reply(server, "/api/v1/cert/extra", 200, R"([{"serial":"1","extra":true}])");
  Reply(server, "/api/v1/cert/extra/1", 200, R"({"serial":"1","extra":true})");
  server.Handle("GET", "/api/v1/cert/empty",
                [](const httplib::Request&, httplib::Response& res) {
                  res.status = 204;
                });
  Client client = NewClient(server.URL());
  Context ctx;
  const std::string base = server.URL() + "/api/v1/cert/";

  auto missing = client.GetActiveSummary(ctx, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "GET " + base + "missing: status=404 body=\"no such cert\\n\"");
  EXPECT_EQ(missing.error().kind(), kind::kHTTPStatus);

  auto huge = client.GetBySerial(ctx, "huge", "");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "GET " + base + "huge: status=500 body=\"" +
                                        std::string(65536, 'e') + "\"");

  // An answer that echoes a key keeps the status error's form, not the key.
  Reply(server, "/api/v1/cert/echo/1", 500,
        "bad request {\"key\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQ\\n"
        "-----END PRIVATE KEY-----\\n\"}");
  auto echo = client.GetBySerial(ctx, "echo", "1");
  ASSERT_FALSE(echo);
  EXPECT_EQ(echo.error().message(),
            "GET " + base +
                "echo/1: status=500 body=\"bad request "
                "{\\\"key\\\":\\\"[private key redacted]\\\\n\\\"}\"");

  auto empty = client.GetActiveSummary(ctx, "empty");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(),
              StartsWith("decode " + base + "empty: "));
  EXPECT_EQ(empty.error().kind(), kind::kDecode);

  const std::string extra_err = "json: unknown field \"extra\"";
  auto list = client.GetActiveSummary(ctx, "extra");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "decode " + base + "extra: " + extra_err);
  auto detail = client.GetBySerial(ctx, "extra", "1");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message(),
            "decode " + base + "extra/1: " + extra_err);
  EXPECT_EQ(detail.error().kind(), kind::kDecode);
}

TEST(Client, ReusesOneConnection) {
  HttpServer server;
  Reply(server, "/api/v1/cert/web", 200, R"([{"serial":"2","active":true}])");
  Reply(server, "/api/v1/cert/web/2", 200,
        R"({"serial":"2","active":true,"cert":"C"})");
  Client client = NewClient(server.URL());
  Context ctx;
  for (int i = 0; i < 3; ++i) {
    auto list = client.GetActiveSummary(ctx, "web");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    auto detail = client.GetBySerial(ctx, "web", (*list)[0].Serial);
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(detail->Cert, "C");
  }
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(Client, TimeoutLimitsEachRequest) {
  HttpServer server;
  server.HandleStall("GET", "*");
  Client client = NewClient(server.URL(), Duration::Millis(150));
  Context ctx;
  const auto start = std::chrono::steady_clock::now();
  auto r = client.GetActiveSummary(ctx, "web");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(milliseconds(2000)));
  EXPECT_THAT(r.error().message(),
              StartsWith("Get \"" + server.URL() + "/api/v1/cert/web\": "));
  EXPECT_EQ(r.error().kind(), kind::kHTTPTransport);
  EXPECT_THAT(r.error().message(), HasSubstr("timed out"));
}

// A certificate service that trusts only client certificates of its own CA,
// under a server certificate from that private CA, and the credential files
// a host keeps for it.
class CredentialFilesTest : public ::testing::Test {
 protected:
  CredentialFilesTest() {
    server.Handle("GET", "/api/v1/cert/web",
                  [](const httplib::Request&, httplib::Response& res) {
                    res.set_content("null", "application/json");
                  });
    // Answers 401 and echoes the request's Authorization header.
    server.Handle("GET", "/api/v1/cert/echo",
                  [](const httplib::Request& req, httplib::Response& res) {
                    res.status = 401;
                    res.set_content(
                        "rejected " + req.get_header_value("Authorization"),
                        "text/plain");
                  });
    install(alice);
    WriteFile(files.ca_file, ReadFile(certs.ca_cert));
    WriteFile(files.token_file, "tok-1a2b\nnot part of the token\n", 0600);
  }

  // Puts a certificate and key in place the way the agent deploys files:
  // written beside, then renamed over the old ones.
  void install(const testsupport::ClientCert& c) {
    WriteFile(files.client_cert + ".new", ReadFile(c.cert));
    WriteFile(files.client_key + ".new", ReadFile(c.key), 0600);
    ASSERT_EQ(::rename((files.client_cert + ".new").c_str(),
                       files.client_cert.c_str()),
              0);
    ASSERT_EQ(
        ::rename((files.client_key + ".new").c_str(), files.client_key.c_str()),
        0);
  }

  TempDir dir, host;
  const testsupport::TestCerts certs = testsupport::MakeTestCerts(dir);
  const testsupport::ClientCert alice =
      testsupport::MakeClientCert(dir, certs, "alice");
  const testsupport::ClientCert bob =
      testsupport::MakeClientCert(dir, certs, "bob");
  HttpServer server{
      HttpServer::Tls{certs.server_cert, certs.server_key, certs.ca_cert}};
  CredentialFiles files{host.Join("ca.pem"), host.Join("client.pem"),
                        host.Join("client.key"), host.Join("token")};
  Context ctx;
};

TEST_F(CredentialFilesTest, EveryRequestReadsTheFilesAgain) {
  Client client = NewClient(server.URL(), Duration::Seconds(5), files);
  ASSERT_TRUE(client.GetActiveSummary(ctx, "web"));
  install(bob);
  WriteFile(files.token_file, "  tok-3c4d \r\n", 0600);
  ASSERT_TRUE(client.GetBySerial(ctx, "web", ""));

  const auto log = server.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].client_subject, "/CN=alice");
  EXPECT_EQ(log[0].Header("Authorization"), "Bearer tok-1a2b");
  EXPECT_EQ(log[1].client_subject, "/CN=bob");
  EXPECT_EQ(log[1].Header("Authorization"), "Bearer tok-3c4d");
  EXPECT_EQ(log[1].Header("User-Agent"), "Corvane/1.0");

  // A file gone (an entry that deploys it has not run yet) fails that
  // request only, before anything is sent.
  ASSERT_EQ(::unlink(files.client_cert.c_str()), 0);
  auto gone = client.GetActiveSummary(ctx, "web");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "server.client_cert: open " +
                                        files.client_cert +
                                        ": No such file or directory");
  EXPECT_EQ(server.Requests().size(), 2u);
  install(alice);
  EXPECT_TRUE(client.GetActiveSummary(ctx, "web"));
}

TEST_F(CredentialFilesTest, TokenNeverQuotedInErrors) {
  Client client = NewClient(server.URL(), Duration::Seconds(5), files);
  auto r = client.GetActiveSummary(ctx, "echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + server.URL() +
                                     "/api/v1/cert/echo: status=401 "
                                     "body=\"rejected Bearer [redacted]\"");
}

TEST_F(CredentialFilesTest, UnusableFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want_new_err;      // "" when the client is made
    std::string want_request_err;  // "" when the request succeeds
    bool needs_root = false;       // to give a file to another user
  } cases[] = {
      {"key readable by group",
       [&] { ::chmod(files.client_key.c_str(), 0640); },
       "server.client_key: " + files.client_key +
           " is readable by group or others (mode 0640); restrict it to its "
           "owner",
       ""},
      {"key not there yet", [&] { ::unlink(files.client_key.c_str()); }, "",
       "server.client_key: open " + files.client_key +
           ": No such file or directory"},
      {"key is a symbolic link",
       [&] {
         ::unlink(files.client_key.c_str());
         ASSERT_EQ(::symlink(alice.key.c_str(), files.client_key.c_str()), 0);
       },
       "server.client_key: open " + files.client_key + ": is a symbolic link",
       ""},
      {"token readable by others",
       [&] { ::chmod(files.token_file.c_str(), 0604); },
       "server.token_file: " + files.token_file +
           " is readable by group or others (mode 0604); restrict it to its "
           "owner",
       ""},
      {"token of another user",
       [&] { ASSERT_EQ(::chown(files.token_file.c_str(), 65534, 0), 0); },
       "server.token_file: " + files.token_file + " is owned by uid 65534", "",
       true},
      {"trust root that group members may rewrite",
       [&] { ::chmod(files.ca_file.c_str(), 0664); }, "",
       "server.ca_file: " + files.ca_file +
           " is writable by group or others (mode 0664)"},
      {"trust root behind a link in a directory others can write",
       [&] {
         ASSERT_EQ(::mkdir(host.Join("open").c_str(), 0777), 0);
         ASSERT_EQ(::chmod(host.Join("open").c_str(), 0777), 0);
         ASSERT_EQ(::symlink(host.path().c_str(), host.Join("open/in").c_str()),
                   0);
         files.ca_file = host.Join("open/in/ca.pem");
       },
       "",
       "server.ca_file: unsafe path " + host.Join("open/in") +
           ": symbolic link owned by uid " + std::to_string(::geteuid()) +
           " in a directory others can write"},
      {"trust root is a directory",
       [&] {
         ::unlink(files.ca_file.c_str());
         ASSERT_EQ(::mkdir(files.ca_file.c_str(), 0755), 0);
       },
       "",
       "server.ca_file: " + files.ca_file +
           " is not a regular file (directory)"},
      {"trust root of another CA",
       [&] { WriteFile(files.ca_file, ReadFile(alice.cert)); }, "",
       "certificate"},
      {"token line empty",
       [&] { WriteFile(files.token_file, " \nsecond line\n", 0600); }, "",
       "server.token_file: " + files.token_file +
           ": the first line holds no token"},
      {"token with a control character",
       [&] { WriteFile(files.token_file, "a\rX-Injected: 1\n", 0600); }, "",
       "server.token_file: " + files.token_file +
           ": the token contains a control character"},
  };
  const std::string ca_file = files.ca_file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    files.ca_file = ca_file;
    std::filesystem::remove_all(host.Join("open"));
    for (const auto* f : {&files.ca_file, &files.client_cert, &files.client_key,
                          &files.token_file}) {
      std::filesystem::remove_all(*f);
    }
    install(alice);
    WriteFile(files.ca_file, ReadFile(certs.ca_cert));
    WriteFile(files.token_file, "tok\n", 0600);
    c.setup();
    const size_t seen = server.Requests().size();
    auto client = Client::New(server.URL(), Duration::Seconds(5), files);
    if (!c.want_new_err.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.want_new_err);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    auto r = client->GetActiveSummary(ctx, "web");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want_request_err));
    EXPECT_EQ(server.Requests().size(), seen);
  }
}

}  // namespace
}  // namespace corvane::api
