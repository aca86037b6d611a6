#include "internal/base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

constexpr std::string_view kKey =
    "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
    "BKcwggSjAgEAAoIBAQC7\n-----END PRIVATE KEY-----";

TEST(Redact, ReplacesKeysAndPasswordsOnly) {
  const std::string key(kKey);
  const std::string cert =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"plain text", "decode x: unexpected end", "decode x: unexpected end"},
      {"whole key", "a " + key + "\nb", "a [private key redacted]\nb"},
      {"rsa and ec labels",
       "-----BEGIN RSA PRIVATE KEY-----\nAA\n-----END RSA PRIVATE KEY-----|"
       "-----BEGIN EC PRIVATE KEY-----\nBB\n-----END EC PRIVATE KEY-----",
       "[private key redacted]|[private key redacted]"},
      {"key cut in its body", "x=" + key.substr(0, 40),
       "x=[private key redacted]"},
      {"key cut in its END line", "x=" + key.substr(0, key.size() - 8),
       "x=[private key redacted]"},
      {"cut in the BEGIN line", "x=-----BEGIN PRIV",
       "x=[private key redacted]"},
      {"quoted with escaped newlines",
       "body=\"-----BEGIN PRIVATE KEY-----\\nAAAA\\n-----END PRIVATE "
       "KEY-----\\n\"",
       "body=\"[private key redacted]\\n\""},
      {"certificate stays, key after it goes", cert + key,
       cert + "[private key redacted]"},
      {"password", "Get \"https://bob:s3cret@host:8443/api?x=1\": refused",
       "Get \"https://bob:xxxxx@host:8443/api?x=1\": refused"},
      {"user name alone, a token", "http://t0ken-9f3@host/",
       "http://xxxxx@host/"},
      {"empty password", "http://bob:@host/", "http://bob:xxxxx@host/"},
      {"at sign in the password", "https://u:p@ss@h/x", "https://u:xxxxx@h/x"},
      {"colon after the host only", "https://host:443/a@b",
       "https://host:443/a@b"},
      {"two URLs", "http://a:1@h http://b:2@i",
       "http://a:xxxxx@h http://b:xxxxx@i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

TEST(Redact, RegisteredSecretsFromAnyThread) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      RegisterSecret("tok-" + std::to_string(i) + "-zzz");
      RegisterSecret("");
      for (int n = 0; n < 200; ++n) (void)Redact("tok-0-zzz");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Redact("a tok-0-zzz b tok-3-zzztok-3-zzz"),
            "a [redacted] b [redacted][redacted]");
  EXPECT_EQ(Redact(""), "");
}

// A service that turns the token away may quote the request back in any of
// the forms a web stack gives it.
TEST(Redact, BearerTokenInTheFormsAnAnswerEchoesIt) {
  const std::string token = "a/b+c=d\\\"e~f9";  // a/b+c=d\"e~f9
  RegisterBearerToken(token);
  const struct {
    std::string name, echoed;
  } cases[] = {
      {"as it is", token},
      {"base64", "YS9iK2M9ZFwiZX5mOQ=="},
      {"base64 without padding", "YS9iK2M9ZFwiZX5mOQ"},
      {"base64 of the header value", "QmVhcmVyIGEvYitjPWRcImV+Zjk="},
      {"base64 of the header with its line end",
       "QmVhcmVyIGEvYitjPWRcImV+ZjkNCg=="},
      {"url-safe base64 of the header value", "QmVhcmVyIGEvYitjPWRcImV-Zjk"},
      {"percent-encoded", "a%2Fb%2Bc%3Dd%5C%22e~f9"},
      {"percent-encoded, lower case", "a%2fb%2bc%3dd%5c%22e~f9"},
      {"JSON-escaped", "a/b+c=d\\\\\\\"e~f9"},
      {"JSON-escaped with slashes", "a\\/b+c=d\\\\\\\"e~f9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Redact("body=<" + c.echoed + ">");
    EXPECT_TRUE(out.starts_with("body=<[redacted]")) << out;
    EXPECT_EQ(out.find("f9"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace corvane
