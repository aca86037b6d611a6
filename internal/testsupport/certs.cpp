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
)";

constexpr const char* kKeyOpts =
    "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

std::string shellQuote(const std::string& path) { return "'" + path + "'"; }

// Runs `openssl args` with output into the log file; fails the test on error.
bool openssl(const TempDir& dir, const std::string& args) {
  const std::string log = dir.Join("openssl.log");
  const std::string cmd = "openssl " + args + " >" + shellQuote(log) + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd << " failed:\n" << ReadFile(log);
    return false;
  }
  return true;
}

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

}  // namespace corvane::testsupport
