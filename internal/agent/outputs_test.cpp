#include "internal/agent/outputs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/layout.hpp"
#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/permissions.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using config::KeyEncoding;
using config::OutputConfig;
using config::OutputContent;
using config::OutputFormat;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// What the `openssl` command prints for `args`; the test fails when it
// fails.
std::string openssl(const std::vector<std::string>& args) {
  auto r = testsupport::RunProcess({.program = "openssl", .args = args});
  EXPECT_EQ(r.exit_code, 0)
      << "openssl " << testing::PrintToString(args) << ": " << r.err;
  return r.out;
}

// An output as applyDefaults leaves it; the test sets the rest.
OutputConfig Out(std::string path, OutputContent content,
                 OutputFormat format = OutputFormat::kPEM,
                 KeyEncoding encoding = KeyEncoding::kPKCS8) {
  OutputConfig o;
  o.Path = std::move(path);
  o.Content = content;
  o.Format = format;
  o.Encoding = encoding;
  o.Mode.Mode = 0600;
  return o;
}

// The material a service sends, its files, and the canonical forms openssl
// gives of them, to compare each output with.
class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& leaf = testsupport::SharedTestCA().Leaf("web", "01");
    detail = {"web",
              true,
              "",
              "01",
              "",
              leaf.cert,
              testsupport::SharedTestCA().cert(),
              leaf.key};
    WriteFile(dir.Join("leaf.pem"), leaf.cert);
    WriteFile(dir.Join("ca.pem"), testsupport::SharedTestCA().cert());
    WriteFile(dir.Join("key.pem"), leaf.key, 0600);
    // The agent takes the first line without its surrounding blanks;
    // openssl's file: takes the line as it is.
    WriteFile(dir.Join("pass"), " s3cret pass \nsecond line\n", 0600);
    WriteFile(dir.Join("pass.openssl"), "s3cret pass\n", 0600);
    leaf_pem = openssl({"x509", "-in", dir.Join("leaf.pem")});
    ca_pem = openssl({"x509", "-in", dir.Join("ca.pem")});
    key_pem = openssl({"pkey", "-in", dir.Join("key.pem")});
  }

  config::SSLConfig Entry(std::vector<OutputConfig> outputs) const {
    config::SSLConfig e;
    e.Name = "web";
    e.Outputs = std::move(outputs);
    return e;
  }

  TempDir dir;
  Accounts accounts{"/etc/passwd", "/etc/group"};
  fsatomic::DirSyncs syncs;
  api::CertDetail detail;
  std::string leaf_pem, ca_pem, key_pem;
};

// Every kind of output, written, then read back by openssl and compared
// with what openssl makes of the downloaded material.
TEST_F(OutputsTest, EveryKindIsReadByOpenSSLAsTheDownloadedMaterial) {
  const std::string p12_pass = dir.Join("pass");
  struct Case {
    const char* name;
    OutputContent content;
    OutputFormat format;
    KeyEncoding encoding;
    bool key_first;
    // The first line of the file (PEM) or "" (binary).
    std::string first_line;
    // What openssl must print back for it.
    std::function<void(const std::string& path)> check;
  };
  const auto x509 = [&](const std::string& inform, const std::string& want) {
    return [=](const std::string& path) {
      EXPECT_EQ(openssl({"x509", "-inform", inform, "-in", path}), want);
    };
  };
  const auto key = [&](const std::string& inform, bool traditional) {
    return [=, this](const std::string& path) {
      EXPECT_EQ(openssl({"pkey", "-inform", inform, "-in", path}), key_pem);
      if (inform == "DER") {
        // The exact structure: openssl's own DER of the key in it (its
        // pkey writes DER in the type's structure, pkcs8 -topk8 PKCS#8).
        const std::vector<std::string> args =
            traditional ? std::vector<std::string>{"pkey", "-outform", "DER"}
                        : std::vector<std::string>{
                              "pkcs8", "-topk8", "-nocrypt", "-outform", "DER"};
        std::vector<std::string> all = args;
        all.insert(all.end(),
                   {"-in", dir.Join("key.pem"), "-out", dir.Join("want.der")});
        openssl(all);
        EXPECT_EQ(ReadFile(path), ReadFile(dir.Join("want.der")));
      }
    };
  };
  const auto bundle = [&](const std::string& path) {
    EXPECT_EQ(openssl({"x509", "-in", path}), leaf_pem);
    EXPECT_EQ(openssl({"pkey", "-in", path}), key_pem);
  };
  const Case cases[] = {
      {"cert pem", OutputContent::kCert, OutputFormat::kPEM,
       KeyEncoding::kPKCS8, false, "-----BEGIN CERTIFICATE-----",
       x509("PEM", leaf_pem)},
      {"cert der", OutputContent::kCert, OutputFormat::kDER,
       KeyEncoding::kPKCS8, false, "", x509("DER", leaf_pem)},
      {"ca pem", OutputContent::kCA, OutputFormat::kPEM, KeyEncoding::kPKCS8,
       false, "-----BEGIN CERTIFICATE-----", x509("PEM", ca_pem)},
      {"ca der", OutputContent::kCA, OutputFormat::kDER, KeyEncoding::kPKCS8,
       false, "", x509("DER", ca_pem)},
      {"chain", OutputContent::kChain, OutputFormat::kPEM, KeyEncoding::kPKCS8,
       false, "-----BEGIN CERTIFICATE-----",
       [&](const std::string& path) {
         EXPECT_EQ(openssl({"x509", "-in", path}), ca_pem);
         EXPECT_EQ(ReadFile(path), joinPEM({detail.Chain}));
       }},
      {"fullchain", OutputContent::kFullchain, OutputFormat::kPEM,
       KeyEncoding::kPKCS8, false, "-----BEGIN CERTIFICATE-----",
       [&](const std::string& path) {
         EXPECT_EQ(openssl({"x509", "-in", path}), leaf_pem);
         EXPECT_EQ(ReadFile(path), joinPEM({detail.Cert, detail.Chain}));
       }},
      {"key pem pkcs8", OutputContent::kKey, OutputFormat::kPEM,
       KeyEncoding::kPKCS8, false, "-----BEGIN PRIVATE KEY-----",
       key("PEM", false)},
      {"key pem traditional", OutputContent::kKey, OutputFormat::kPEM,
       KeyEncoding::kTraditional, false, "-----BEGIN EC PRIVATE KEY-----",
       key("PEM", true)},
      {"key der pkcs8", OutputContent::kKey, OutputFormat::kDER,
       KeyEncoding::kPKCS8, false, "", key("DER", false)},
      {"key der traditional", OutputContent::kKey, OutputFormat::kDER,
       KeyEncoding::kTraditional, false, "", key("DER", true)},
      {"bundle pem", OutputContent::kBundle, OutputFormat::kPEM,
       KeyEncoding::kPKCS8, false, "-----BEGIN CERTIFICATE-----", bundle},
      {"bundle pem traditional key first", OutputContent::kBundle,
       OutputFormat::kPEM, KeyEncoding::kTraditional, true,
       "-----BEGIN EC PRIVATE KEY-----", bundle},
      {"bundle pkcs12", OutputContent::kBundle, OutputFormat::kPKCS12,
       KeyEncoding::kPKCS8, false, "",
       [&](const std::string& path) {
         const auto r = testsupport::RunProcess(
             {.program = "openssl",
              .args = {"pkcs12", "-info", "-nodes", "-in", path, "-passin",
                       "file:" + dir.Join("pass.openssl")}});
         ASSERT_EQ(r.exit_code, 0) << r.err;
         // Modern algorithms only: a SHA-256 MAC, AES-256 under PBKDF2.
         EXPECT_NE(r.err.find("MAC: sha256"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC"),
                   std::string::npos)
             << r.err;
         EXPECT_NE(
             r.err.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC"),
             std::string::npos)
             << r.err;
         WriteFile(dir.Join("p12.out"), r.out, 0600);
         EXPECT_EQ(openssl({"x509", "-in", dir.Join("p12.out")}), leaf_pem);
         EXPECT_EQ(openssl({"pkey", "-in", dir.Join("p12.out")}), key_pem);
         EXPECT_NE(r.out.find(ca_pem), std::string::npos);  // the chain
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputConfig o = Out(dir.Join(std::string("out/") + c.name), c.content,
                         c.format, c.encoding);
    o.KeyFirst = c.key_first;
    o.PasswordFile = p12_pass;
    auto changed = writeFiles(accounts, Entry({o}), detail, syncs);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    const std::string written = ReadFile(o.Path);
    if (c.first_line.empty()) {
      EXPECT_FALSE(written.starts_with("-----")) << written;
    } else {
      EXPECT_EQ(written.substr(0, written.find('\n')), c.first_line);
      EXPECT_TRUE(written.ends_with("-----\n"));
    }
    c.check(o.Path);
  }
}

// A key the service sent in the wanted structure is written as sent,
// exactly as path.key writes it; one in another structure is re-encoded.
TEST_F(OutputsTest, KeyInTheWantedStructureIsTheServicesText) {
  const std::string traditional =
      openssl({"pkey", "-in", dir.Join("key.pem"), "-traditional"});
  ASSERT_TRUE(traditional.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  ASSERT_TRUE(detail.Key.starts_with("-----BEGIN PRIVATE KEY-----"));
  const std::string sent_pkcs8 = std::string(TrimSpace(detail.Key)) + "\n";
  // An RSA key too, whose traditional form has a label of its own; and an
  // Ed25519 key, which has none.
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
           "-out", dir.Join("rsa.pem")});
  const std::string rsa = ReadFile(dir.Join("rsa.pem"));
  const std::string rsa_traditional =
      openssl({"pkey", "-in", dir.Join("rsa.pem"), "-traditional"});
  ASSERT_TRUE(rsa_traditional.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  openssl({"genpkey", "-algorithm", "ED25519", "-out", dir.Join("ed.pem")});
  struct Case {
    const char* name;
    std::string sent;
    KeyEncoding encoding;
    std::string want;
  } cases[] = {
      {"pkcs8 as pkcs8", "\n" + detail.Key + "\n\n", KeyEncoding::kPKCS8,
       sent_pkcs8},
      {"traditional as traditional", traditional, KeyEncoding::kTraditional,
       traditional},
      {"traditional as pkcs8", traditional, KeyEncoding::kPKCS8, key_pem},
      {"pkcs8 as traditional", detail.Key, KeyEncoding::kTraditional,
       traditional},
      {"rsa pkcs8 as traditional", rsa, KeyEncoding::kTraditional,
       rsa_traditional},
      {"rsa traditional as pkcs8", rsa_traditional, KeyEncoding::kPKCS8, rsa},
      {"ed25519 as traditional", ReadFile(dir.Join("ed.pem")),
       KeyEncoding::kTraditional,
       "encode private key: no traditional encoding for a ED25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutputConfig o =
        Out("", OutputContent::kKey, OutputFormat::kPEM, c.encoding);
    auto got = outputBytes(o,
                           {normalizePEM(detail.Cert),
                            normalizePEM(detail.Chain), normalizePEM(c.sent)},
                           "");
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// A PKCS#12 file's salts are new every time: it counts as unchanged when
// it holds the same material under the same password, and only then.
TEST_F(OutputsTest, PKCS12MatchesByWhatItHolds) {
  OutputConfig o =
      Out(dir.Join("web.p12"), OutputContent::kBundle, OutputFormat::kPKCS12);
  o.PasswordFile = dir.Join("pass");
  const auto e = Entry({o});
  auto changed = writeFiles(accounts, e, detail, syncs);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  const std::string first = ReadFile(o.Path);
  struct Case {
    const char* name;
    std::function<void()> change;  // what happens before the next write
    bool rewritten;
  } cases[] = {
      {"nothing", [] {}, false},
      {"another password",
       [&] { WriteFile(dir.Join("pass"), "other\n", 0600); }, true},
      {"same password again", [] {}, false},
      {"another certificate",
       [&] {
         const auto& other = testsupport::SharedTestCA().Leaf("web", "02");
         detail.Cert = other.cert;
         detail.Key = other.key;
       },
       true},
      {"a broken file", [&] { WriteFile(o.Path, "garbage", 0600); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string before = ReadFile(o.Path);
    changed = writeFiles(accounts, e, detail, syncs);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.rewritten);
    EXPECT_EQ(ReadFile(o.Path) != before, c.rewritten);
  }
  EXPECT_NE(ReadFile(o.Path), first);
}

// Every output is prepared before the first is replaced: a failure at the
// third leaves the first two old files as they were, and nothing behind.
TEST_F(OutputsTest, FailureAtTheThirdOutputLeavesEveryOldFile) {
  WriteFile(dir.Join("blocker"), "not a directory");
  WriteFile(dir.Join("open.pass"), "pw\n", 0644);
  OutputConfig stranger = Out(dir.Join("c.pem"), OutputContent::kCert);
  stranger.Owner = "corvane-no-such-user";
  OutputConfig p12 =
      Out(dir.Join("c.p12"), OutputContent::kBundle, OutputFormat::kPKCS12);
  p12.PasswordFile = dir.Join("open.pass");
  struct Case {
    const char* name;
    OutputConfig third;
    std::string err;
  } cases[] = {
      {"directory is a file",
       Out(dir.Join("blocker/c.pem"), OutputContent::kCert),
       "mkdir " + dir.Join("blocker") + ": mkdir " + dir.Join("blocker") +
           ": Not a directory"},
      {"owner unknown", stranger,
       "lookup user \"corvane-no-such-user\": user: unknown user "
       "corvane-no-such-user"},
      {"password file others can read", p12,
       "output " + dir.Join("c.p12") +
           ": password_file: " + dir.Join("open.pass") +
           " is readable by group or others (mode 0644); restrict it to its "
           "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.Join("a.pem"), "OLD A\n", 0644);
    WriteFile(dir.Join("b.key"), "OLD B\n", 0600);
    const auto e =
        Entry({Out(dir.Join("a.pem"), OutputContent::kFullchain),
               Out(dir.Join("b.key"), OutputContent::kKey), c.third});
    auto got = writeFiles(accounts, e, detail, syncs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(ReadFile(dir.Join("a.pem")), "OLD A\n");
    EXPECT_EQ(ReadFile(dir.Join("b.key")), "OLD B\n");
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(f.path().filename().string().starts_with(".tmp-"))
          << f.path();
    }
  }
}

// Each output gets its own mode and owner; a second write changes nothing.
TEST_F(OutputsTest, EachOutputHasItsOwnAccess) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to chown";
  OutputConfig pem = Out(dir.Join("web.pem"), OutputContent::kFullchain);
  pem.Owner = "nobody";
  pem.Mode.Mode = 0644;
  OutputConfig bundle = Out(dir.Join("web.bundle"), OutputContent::kBundle);
  bundle.Owner = "0";
  bundle.Group = "nogroup";
  bundle.Mode.Mode = 0640;
  const auto e =
      Entry({pem, Out(dir.Join("web.key"), OutputContent::kKey), bundle});
  auto changed = writeFiles(accounts, e, detail, syncs);
  ASSERT_TRUE(changed) << changed.error().message();
  const struct {
    const char* name;
    uint32_t mode;
    uid_t uid;
    gid_t gid;
  } want[] = {
      {"web.pem", 0644, testsupport::kNobodyUID, testsupport::kNobodyGID},
      {"web.key", 0600, 0, 0},
      {"web.bundle", 0640, 0, testsupport::kNobodyGID}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    struct stat st {};
    ASSERT_EQ(stat(dir.Join(w.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
    EXPECT_EQ(st.st_uid, w.uid);
    EXPECT_EQ(st.st_gid, w.gid);
  }
  changed = writeFiles(accounts, e, detail, syncs);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

}  // namespace
}  // namespace corvane::agent
