#include "internal/certcheck/leaf.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::certcheck {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ParseLeaf, MatchesOpenSSLForTheFirstCertificate) {
  testsupport::TempDir dir;
  testsupport::TestCerts certs = testsupport::MakeTestCerts(dir);
  // A key block and the CA after the leaf: the leaf is the first certificate.
  std::string text = readFile(certs.server_key) + readFile(certs.server_cert) +
                     readFile(certs.ca_cert);
  auto leaf = ParseLeaf(text);
  ASSERT_TRUE(leaf.has_value()) << leaf.error().message();

  std::string fp = run("openssl x509 -in " + certs.server_cert +
                       " -noout -fingerprint -sha256");
  std::string hex;
  for (unsigned char c : leaf->sha256) {
    char b[4];
    snprintf(b, sizeof b, "%02X:", c);
    hex += b;
  }
  hex.pop_back();
  EXPECT_EQ(fp, "sha256 Fingerprint=" + hex);
  EXPECT_EQ(run("openssl x509 -in " + certs.server_cert + " -noout -serial"),
            "serial=" + leaf->serial_hex);
  std::string end = run("date -u -d \"$(openssl x509 -in " + certs.server_cert +
                        " -noout -enddate | cut -d= -f2)\" +%s");
  EXPECT_EQ(std::to_string(leaf->not_after), end);
}

TEST(ParseLeaf, Errors) {
  struct Case {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {"", "no certificate found"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "no certificate found"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "parse certificate: "},
      {"-----BEGIN CERTIFICATE-----\nMIIB", "parse certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto leaf = ParseLeaf(c.text);
    ASSERT_FALSE(leaf.has_value());
    EXPECT_EQ(leaf.error().message().rfind(c.error_prefix, 0), 0u)
        << leaf.error().message();
  }
}

TEST(FormatTime, RFC3339UTC) {
  EXPECT_EQ(FormatTime(1577836800), "2020-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace corvane::certcheck
