// Test certificates made with the `openssl` command: a fresh CA and a server
// certificate it signed, valid for 127.0.0.1 and localhost, for HTTPS test
// servers (HttpServer::Tls) and for clients that trust the CA through
// SSL_CERT_FILE; and a test CA that issues the material a certificate
// service hands out (TestCA).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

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

// The files of a TLS server certificate and its unencrypted key.
struct TlsFiles {
  std::string cert;  // path of the certificate (PEM)
  std::string key;   // path of the key (PEM)
};

// A test CA (P-256) that issues certificates with fresh keys through the
// `openssl` command, each with a serial of its own: leaves for material a
// certificate service hands out (usable as TLS server and client
// certificates too, without names), and a server certificate for
// 127.0.0.1 and localhost for HTTPS test servers. Files live in DIR/testca.
// On failure the current test fails with openssl's output and the texts are
// empty. Meant for the test thread; not thread-safe.
//
// Each certificate costs an openssl run (a few tens of milliseconds), so
// material that a test only needs to be valid and distinct per name and
// serial comes from Leaf(), which issues it once per CA.
class TestCA {
 public:
  explicit TestCA(const TempDir& dir);
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate (PEM), usable as the chain of what it issued.
  const std::string& cert() const { return cert_; }
  // The path of that certificate, for a client's trust store.
  std::string cert_file() const { return root_ + "/ca.pem"; }

  // A fresh certificate for subject CN `cn` valid from now for two days,
  // or, when `not_after` is given (openssl's YYYYMMDDHHMMSSZ form), from a
  // year before it until it.
  CertPair Issue(const std::string& cn, const std::string& not_after = "");

  // The certificate of `name` (its CN) at `serial`: issued on the first
  // call for that pair, the same texts on every later one.
  const CertPair& Leaf(const std::string& name, const std::string& serial);

  // A server certificate for IP 127.0.0.1 and DNS localhost, issued on the
  // first call.
  const TlsFiles& Server();

 private:
  // Writes a new key and a certificate for it with the extensions of
  // config section `section` as `base`.{key,pem}.
  bool sign(const std::string& section, const std::string& cn,
            const std::string& base, int serial);

  const TempDir& dir_;
  std::string root_;
  std::string cert_;
  int issued_ = 0;
  std::map<std::pair<std::string, std::string>, CertPair> leaves_;
  std::optional<TlsFiles> server_;
};

// The test CA of this test process, made on first use in a directory that
// lasts until the process exits. Its certificate file is readable by every
// user (a binary run as nobody trusts it too), its key by root only. Its
// Leaf() material is shared by every test of the process.
TestCA& SharedTestCA();

}  // namespace corvane::testsupport
