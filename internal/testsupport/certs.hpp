// Test certificates made with the `openssl` command: a fresh CA and a server
// certificate it signed, valid for 127.0.0.1 and localhost, for HTTPS test
// servers (HttpServer::Tls) and for clients that trust the CA through
// SSL_CERT_FILE.
#pragma once

#include <string>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::testsupport {

struct TestCerts {
  std::string ca_cert;  // path of the CA certificate (PEM)
  std::string
      server_cert;  // path of the server certificate (PEM), signed by the CA
  std::string server_key;  // path of its unencrypted private key (PEM)
  std::string ca_key;      // path of the CA's private key (PEM)
};

struct ClientCert {
  std::string cert;  // path of the client certificate (PEM)
  std::string key;   // path of its unencrypted private key (PEM), mode 0600
};

// Writes the CA and server files into `dir` (ca.pem, server.pem, server.key
// and working files). Takes a few tens of milliseconds. On failure the
// current test fails with openssl's output and the paths may not exist.
TestCerts MakeTestCerts(const TempDir& dir);

// Writes a TLS client certificate with subject CN=`name`, signed by the CA
// of `ca`, as NAME.pem and NAME.key in `dir`. Fails the current test on
// error.
ClientCert MakeClientCert(const TempDir& dir, const TestCerts& ca,
                          const std::string& name);

// A certificate and its unencrypted private key, as PEM texts.
struct CertPair {
  std::string cert;
  std::string key;
};

// A test CA (P-256) that issues leaf certificates with fresh keys through
// `openssl ca`, each with a serial of its own, for material a certificate
// service hands out. Files live in DIR/testca. On failure the current test
// fails with openssl's output and the texts are empty.
class TestCA {
 public:
  explicit TestCA(const TempDir& dir);

  // The CA certificate (PEM), usable as the chain of what it issued.
  const std::string& cert() const { return cert_; }

  // A certificate for subject CN `cn` valid from now for two days, or,
  // when `not_after` is given (openssl's YYYYMMDDHHMMSSZ form), from a year
  // before it until it.
  CertPair Issue(const std::string& cn, const std::string& not_after = "");

 private:
  const TempDir& dir_;
  std::string root_;
  std::string cert_;
  int issued_ = 0;
};

}  // namespace corvane::testsupport
