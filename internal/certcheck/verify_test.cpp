#include "internal/certcheck/verify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::certcheck {
namespace {

using testsupport::CertPair;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// `key` encrypted with a password by `openssl pkey` (PKCS#8, or the
// traditional form with its Proc-Type header).
std::string encrypted(const TempDir& dir, const std::string& key,
                      bool traditional) {
  const std::string in = dir.Join("plain.key"), out = dir.Join("enc.key");
  WriteFile(in, key);
  const std::string cmd =
      "openssl pkey -in '" + in + "' -aes128 -passout pass:secret" +
      (traditional ? " -traditional" : "") + " -out '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(out);
}

// `r` is `cert`'s leaf when `want` is empty; otherwise a verification
// error whose message is `want`, or starts with it when it ends in ": ".
void expectVerdict(const Result<Leaf>& r, const std::string& want,
                   const std::string& cert) {
  if (want.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto leaf = ParseLeaf(cert);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(r->sha256, leaf->sha256);
    EXPECT_EQ(r->not_after, leaf->not_after);
    EXPECT_EQ(r->serial_hex, leaf->serial_hex);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind::kVerification);
  const std::string& msg = r.error().message();
  if (want.ends_with(": ")) {
    EXPECT_TRUE(msg.starts_with(want)) << msg;
  } else {
    EXPECT_EQ(msg, want);
  }
}

TEST(VerifyMaterial, AcceptsAMatchingPairAndRefusesEveryKindOfBrokenMaterial) {
  TempDir dir;
  testsupport::TestCA ca(dir);
  const CertPair good = ca.Issue("web");
  const CertPair other = ca.Issue("web");
  const CertPair expired = ca.Issue("web", "20200101000000Z");
  const CertPair not_yet = ca.Issue("web", "20310101000000Z");  // from 2030
  TempDir other_dir;
  testsupport::TestCA other_ca(other_dir);
  ASSERT_FALSE(good.cert.empty());
  const std::string garbage_key =
      "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END PRIVATE KEY-----\n";
  // A certificate cut off in the middle, once with its end line lost and
  // once with the end line kept after a shortened body.
  const std::string cut = good.cert.substr(0, good.cert.size() / 2);
  const std::string end_line = "-----END CERTIFICATE-----\n";
  const std::string shortened = cut.substr(0, cut.rfind('\n') + 1) + end_line;
  // Material holds views: every text lives in a named string.
  const std::string with_chain = good.cert + ca.cert();
  const std::string cut_chain = ca.cert().substr(0, 100);
  const std::string cut_key = good.key.substr(0, 60);
  const std::string two_keys = good.key + good.key;
  const std::string enc = encrypted(dir, good.key, false);
  const std::string enc_traditional = encrypted(dir, good.key, true);

  struct Case {
    const char* name;
    certcheck::Material m;
    std::string
        want;  // error message or its prefix ending in ": "; empty: accepted
  } cases[] = {
      {"good pair with chain", {good.cert, ca.cert(), good.key}, ""},
      {"good pair, chain in the certificate text",
       {with_chain, "", good.key},
       ""},
      {"key of another certificate",
       {good.cert, ca.cert(), other.key},
       "private key does not match the certificate"},
      {"expired",
       {expired.cert, ca.cert(), expired.key},
       "certificate expired at 2020-01-01T00:00:00Z"},
      {"not yet valid",
       {not_yet.cert, ca.cert(), not_yet.key},
       "not valid before 2030-01-01T00:00:00Z"},
      // Served as it is, this chain fails every client that verifies,
      // while a check of the served leaf alone finds nothing wrong.
      {"chain of another CA of the same name",
       {good.cert, other_ca.cert(), good.key},
       "chain does not link: certificate 1 (\"CN=web\", issued by "
       "\"CN=corvane-test-ca\") is not issued by certificate 2 "
       "(\"CN=corvane-test-ca\")"},
      {"the leaf again as its chain",
       {good.cert, good.cert, good.key},
       "chain does not link: certificate 1 (\"CN=web\", issued by "
       "\"CN=corvane-test-ca\") is not issued by certificate 2 (\"CN=web\")"},
      {"certificate cut off",
       {cut, ca.cert(), good.key},
       "parse certificate: malformed PEM block"},
      {"certificate body shortened",
       {shortened, ca.cert(), good.key},
       "parse certificate: "},
      {"chain cut off", {good.cert, cut_chain, good.key}, "parse chain: "},
      {"no certificate", {"", ca.cert(), good.key}, "no certificate found"},
      {"only a key in the certificate text",
       {good.key, "", good.key},
       "no certificate found"},
      {"garbage key", {good.cert, "", garbage_key}, "parse private key: "},
      {"key cut off",
       {good.cert, "", cut_key},
       "parse private key: malformed PEM block"},
      {"empty key", {good.cert, "", ""}, "no private key found"},
      {"two keys",
       {good.cert, "", two_keys},
       "more than one private key found"},
      {"encrypted key", {good.cert, "", enc}, "private key is encrypted"},
      {"encrypted traditional key",
       {good.cert, "", enc_traditional},
       "private key is encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdict(VerifyMaterial(c.m, std::time(nullptr)), c.want, good.cert);
  }
}

// A self-signed certificate for a key made by `genkey` (a command that
// writes the key to the file named by {}), with the key text as `convert`
// (a command that reads the file {} and writes standard output) gives it.
CertPair selfSigned(const TempDir& dir, const std::string& name,
                    const std::string& genkey, const std::string& convert) {
  const std::string key = dir.Join(name + ".key");
  const std::string cert = dir.Join(name + ".crt");
  const std::string out = dir.Join(name + ".out");
  auto run = [](std::string cmd) {
    EXPECT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
  };
  auto with_key = [&key](std::string cmd) {
    return cmd.replace(cmd.find("{}"), 2, "'" + key + "'");
  };
  run(with_key(genkey));
  run("openssl req -x509 -key '" + key + "' -subj /CN=" + name +
      " -days 2 -out '" + cert + "'");
  run(with_key(convert) + " > '" + out + "'");
  return {ReadFile(cert), ReadFile(out)};
}

// Every key form a service may send is decoded, and judged against the
// certificate it is paired with.
TEST(VerifyMaterial, KeysOfEveryFormAreDecodedAndMatched) {
  TempDir dir;
  const std::string rsa = "openssl genpkey -algorithm RSA -out {}";
  const std::string ec = "openssl ecparam -name prime256v1 -genkey -out {}";
  const std::string pkcs8 = "openssl pkey -in {}";
  const CertPair rsa_pkcs8 = selfSigned(dir, "rsa8", rsa, pkcs8);
  const CertPair rsa_trad =
      selfSigned(dir, "rsat", rsa, "openssl pkey -traditional -in {}");
  // `openssl ecparam -genkey` writes EC PARAMETERS before the key.
  const CertPair ec_params = selfSigned(dir, "ecp", ec, "cat {}");
  const CertPair ec_pkcs8 = selfSigned(dir, "ec8", ec, pkcs8);
  const CertPair ed25519 = selfSigned(
      dir, "ed", "openssl genpkey -algorithm ed25519 -out {}", pkcs8);
  ASSERT_NE(rsa_trad.key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(ec_params.key.find("BEGIN EC PARAMETERS"), std::string::npos);
  ASSERT_NE(ec_params.key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  const std::string garbage_rsa =
      "-----BEGIN RSA PRIVATE KEY-----\nZ2FyYmFnZQ==\n"
      "-----END RSA PRIVATE KEY-----\n";
  const std::string garbage_ec =
      "-----BEGIN EC PRIVATE KEY-----\nZ2FyYmFnZQ==\n"
      "-----END EC PRIVATE KEY-----\n";

  struct Case {
    const char* name;
    const std::string& cert;
    const std::string& key;
    std::string want;  // as above
  } cases[] = {
      {"RSA, PKCS#8", rsa_pkcs8.cert, rsa_pkcs8.key, ""},
      {"RSA, traditional", rsa_trad.cert, rsa_trad.key, ""},
      {"EC with its parameters", ec_params.cert, ec_params.key, ""},
      {"EC, PKCS#8", ec_pkcs8.cert, ec_pkcs8.key, ""},
      {"Ed25519", ed25519.cert, ed25519.key, ""},
      {"RSA key, EC certificate", ec_pkcs8.cert, rsa_trad.key,
       "private key does not match the certificate"},
      {"EC key, RSA certificate", rsa_pkcs8.cert, ec_params.key,
       "private key does not match the certificate"},
      {"RSA key of another RSA certificate", rsa_trad.cert, rsa_pkcs8.key,
       "private key does not match the certificate"},
      {"garbage RSA key", rsa_trad.cert, garbage_rsa, "parse private key: "},
      {"garbage EC key", ec_params.cert, garbage_ec, "parse private key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdict(VerifyMaterial({c.cert, "", c.key}, std::time(nullptr)),
                  c.want, c.cert);
  }
}

// Both ends of the validity are judged at the time of the check; the start
// with a margin of five minutes for clocks a little apart.
TEST(VerifyMaterial, ValidityIsJudgedAtTheTimeOfTheCheck) {
  TempDir dir;
  testsupport::TestCA ca(dir);
  const CertPair p = ca.Issue("web", "20300101000000Z");
  const certcheck::Material m{p.cert, "", p.key};
  const std::int64_t not_after = 1893456000;   // 2030-01-01T00:00:00Z
  const std::int64_t not_before = 1861920000;  // 2029-01-01T00:00:00Z
  EXPECT_TRUE(VerifyMaterial(m, not_after).has_value());
  EXPECT_TRUE(VerifyMaterial(m, not_before - 300).has_value());
  const struct {
    std::int64_t at;
    std::string want;
  } cases[] = {
      {not_after + 1, "certificate expired at 2030-01-01T00:00:00Z"},
      {not_before - 301, "not valid before 2029-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = VerifyMaterial(m, c.at);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// An entry's own trust roots: the leaf must lead to one of them through the
// certificates the service sent along.
TEST(VerifyTrust, LeafMustLeadToOneOfTheRoots) {
  TempDir dir, other_dir;
  testsupport::TestCA ca(dir), other_ca(other_dir);
  const CertPair good = ca.Issue("web");
  const std::string both = other_ca.cert() + ca.cert();
  const std::string none = "no certificates here\n";
  const struct {
    std::string name;
    std::string_view roots, chain;
    std::string want;  // empty: trusted
  } cases[] = {
      {"its CA among the roots", both, ca.cert(), ""},
      {"chain not sent, CA among the roots", ca.cert(), "", ""},
      {"the leaf itself pinned", good.cert, "", ""},
      {"another CA", other_ca.cert(), "",
       "not trusted by roots.pem: unable to get local issuer certificate"},
      {"another CA, the chain's own root sent along", other_ca.cert(),
       ca.cert(),
       "not trusted by roots.pem: self-signed certificate in certificate "
       "chain"},
      {"no certificate in the file", none, ca.cert(),
       "roots.pem holds no certificate"},
  };
  const std::int64_t now = std::time(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        VerifyTrust({good.cert, c.chain, good.key}, c.roots, "roots.pem", now);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().kind(), kind::kVerification);
    }
  }
}

}  // namespace
}  // namespace corvane::certcheck
