#include "internal/testsupport/certs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace corvane::testsupport {
namespace {

// A self-contained configuration, so that the system's openssl.cnf cannot
// add or clash with extensions.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = corvane test
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

constexpr const char* kKeyOpts =
    "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

std::string shellQuote(const std::string& path) { return "'" + path + "'"; }

// Runs `openssl args` (in `cwd` when given) with output into the log file;
// fails the test on error.
bool openssl(const TempDir& dir, const std::string& args,
             const std::string& cwd = "") {
  const std::string log = dir.Join("openssl.log");
  const std::string cd = cwd.empty() ? "" : "cd " + shellQuote(cwd) + " && ";
  const std::string cmd =
      cd + "openssl " + args + " >" + shellQuote(log) + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd << " failed:\n" << ReadFile(log);
    return false;
  }
  return true;
}

// The `openssl ca` set-up: an index, a serial file and a policy that takes
// any subject.
constexpr const char* kCAConfig = R"([ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
)";

}  // namespace

TestCerts MakeTestCerts(const TempDir& dir) {
  TestCerts c{dir.Join("ca.pem"), dir.Join("server.pem"),
              dir.Join("server.key"), dir.Join("ca.key")};
  const std::string cnf = dir.Join("openssl.cnf");
  const std::string& ca_key = c.ca_key;
  const std::string csr = dir.Join("server.csr");
  WriteFile(cnf, kConfig);
  const std::string key_opts = kKeyOpts;
  openssl(dir, "req -x509 -config " + shellQuote(cnf) + " -extensions ca " +
                   key_opts + " -keyout " + shellQuote(ca_key) + " -out " +
                   shellQuote(c.ca_cert) +
                   " -days 2 -subj /CN=corvane-test-ca") &&
      openssl(dir, "req -new -config " + shellQuote(cnf) + " " + key_opts +
                       " -keyout " + shellQuote(c.server_key) + " -out " +
                       shellQuote(csr) + " -subj /CN=127.0.0.1") &&
      openssl(dir, "x509 -req -in " + shellQuote(csr) + " -CA " +
                       shellQuote(c.ca_cert) + " -CAkey " + shellQuote(ca_key) +
                       " -set_serial 2 -days 2 -extfile " + shellQuote(cnf) +
                       " -extensions server -out " + shellQuote(c.server_cert));
  return c;
}

ClientCert MakeClientCert(const TempDir& dir, const TestCerts& ca,
                          const std::string& name) {
  ClientCert c{dir.Join(name + ".pem"), dir.Join(name + ".key")};
  const std::string cnf = dir.Join("openssl.cnf");
  const std::string csr = dir.Join(name + ".csr");
  WriteFile(cnf, kConfig);
  openssl(dir, "req -new -config " + shellQuote(cnf) + " " + kKeyOpts +
                   " -keyout " + shellQuote(c.key) + " -out " +
                   shellQuote(csr) + " -subj /CN=" + name) &&
      openssl(dir, "x509 -req -in " + shellQuote(csr) + " -CA " +
                       shellQuote(ca.ca_cert) + " -CAkey " +
                       shellQuote(ca.ca_key) +
                       " -CAcreateserial -days 2 -extfile " + shellQuote(cnf) +
                       " -extensions client -out " + shellQuote(c.cert));
  ::chmod(c.key.c_str(), 0600);
  return c;
}

TestCA::TestCA(const TempDir& dir) : dir_(dir), root_(dir.Join("testca")) {
  WriteFile(root_ + "/ca.cnf", kCAConfig);
  WriteFile(root_ + "/req.cnf", kConfig);
  WriteFile(root_ + "/index.txt", "");
  WriteFile(root_ + "/serial", "1000\n");
  if (openssl(dir_,
              "req -x509 -config req.cnf -extensions ca " +
                  std::string(kKeyOpts) +
                  " -keyout ca.key -out ca.pem -days 2"
                  " -subj /CN=corvane-test-ca",
              root_)) {
    cert_ = ReadFile(root_ + "/ca.pem");
  }
}

bool TestCA::sign(const std::string& section, const std::string& cn,
                  const std::string& base, int serial) {
  // One run makes the key and signs it (`req -x509 -CA`), half the runs of
  // a request followed by `openssl ca`.
  return openssl(dir_,
                 "req -x509 -config req.cnf -extensions " + section +
                     " -CA ca.pem -CAkey ca.key " + kKeyOpts + " -keyout " +
                     shellQuote(base + ".key") + " -out " +
                     shellQuote(base + ".pem") + " -days 2 -set_serial " +
                     std::to_string(serial) + " -subj " +
                     shellQuote("/CN=" + cn),
                 root_);
}

CertPair TestCA::Issue(const std::string& cn, const std::string& not_after) {
  const int n = ++issued_;
  const std::string base = root_ + "/leaf" + std::to_string(n);
  if (not_after.empty()) {
    if (!sign("leaf", cn, base, n)) return {};
    return {ReadFile(base + ".pem"), ReadFile(base + ".key")};
  }
  // `openssl req` cannot set a start date: `openssl ca` signs a request
  // from a year before the end date until it, whatever that date is, with
  // a serial from its own file, far above those of sign().
  const int year = std::stoi(not_after.substr(0, 4)) - 1;
  const std::string dates = " -startdate " + std::to_string(year) +
                            not_after.substr(4) + " -enddate " + not_after;
  // `openssl ca` resolves the files of its configuration from the working
  // directory.
  const bool ok =
      openssl(dir_, "req -new " + std::string(kKeyOpts) + " -keyout " +
                        shellQuote(base + ".key") + " -out " +
                        shellQuote(base + ".csr") + " -subj " +
                        shellQuote("/CN=" + cn)) &&
      openssl(
          dir_,
          "ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " +
              shellQuote(base + ".csr") + " -out " + shellQuote(base + ".pem") +
              dates,
          root_);
  if (!ok) return {};
  return {ReadFile(base + ".pem"), ReadFile(base + ".key")};
}

const CertPair& TestCA::Leaf(const std::string& name,
                             const std::string& serial) {
  auto it = leaves_.find({name, serial});
  if (it == leaves_.end()) {
    it = leaves_.emplace(std::pair{name, serial}, Issue(name)).first;
  }
  return it->second;
}

const TlsFiles& TestCA::Server() {
  if (!server_) {
    server_ = TlsFiles{root_ + "/server.pem", root_ + "/server.key"};
    sign("server", "127.0.0.1", root_ + "/server", ++issued_);
  }
  return *server_;
}

TestCA& SharedTestCA() {
  static TempDir dir;
  // Readable by all, so that a binary run as nobody can trust the CA;
  // openssl writes the keys with mode 0600.
  static const int readable = ::chmod(dir.path().c_str(), 0755);
  static TestCA ca(dir);
  EXPECT_EQ(readable, 0) << dir.path();
  return ca;
}

}  // namespace corvane::testsupport
