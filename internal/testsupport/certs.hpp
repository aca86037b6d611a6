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

}  // namespace corvane::testsupport
