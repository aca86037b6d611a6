// The certificate service's side of a test: a loopback server on 127.0.0.1
// (port chosen by the kernel) that answers the service's two GET endpoints,
// /api/v1/cert/NAME (the list of a name's certificates) and
// /api/v1/cert/NAME/SERIAL (one of them in detail), with real material from
// the process's shared test CA (certs.hpp, SharedTestCA()), so that the
// agent's check of the material passes. It serves HTTPS with a certificate
// from that CA; a client trusts it through CAFile() (server.ca_file).
// Usable by an agent run in process and by the end-to-end harness
// (e2e.hpp) alike.
//
// clang-format off
//   testsupport::CertService service;
//   service.Serve("web", {"S1", "S2"});  // S2 active, its detail served
//   // server: {base_url: service.URL(), ca_file: service.CAFile()}
//   ... one cycle of the agent ...
//   EXPECT_EQ(ReadFile(bundle), CertService::Bundle("web", "S2"));
//   EXPECT_EQ(service.http().CountRequests("/api/v1/cert/web"), 1u);
// clang-format on
//
// The material of a name at a serial is issued once per test process and
// the same wherever it is asked for (CertFile, KeyFile, Bundle). Material
// the check must refuse (cut, mismatched, expired) is served as given with
// Serve(name, serial, Material).
//
// Registrations may be changed while requests are served (a rotation under
// a running agent); every request is logged by the server (http()). The
// material helpers issue certificates and belong to the test thread.
// Failures fail the current test; nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/http_server.hpp"

namespace corvane::testsupport {

class CertService {
 public:
  enum class Scheme { kHttps, kHttp };
  // Whether the HTTPS handshake asks the client for a certificate, which
  // must then be one the shared test CA signed.
  enum class ClientCerts { kNotAsked, kRequired };
  // Whether the served detail calls its certificate active.
  enum class Detail { kActive, kInactive };

  // The PEM texts of one detail answer, exactly as served.
  struct Material {
    std::string cert;
    std::string chain;
    std::string key;
  };

  explicit CertService(Scheme scheme = Scheme::kHttps,
                       ClientCerts client = ClientCerts::kNotAsked);

  // The server: routes of one's own, the requests it has seen.
  HttpServer& http() { return *server_; }
  const HttpServer& http() const { return *server_; }
  // "https://127.0.0.1:PORT" (or http://), no trailing slash.
  std::string URL() const { return server_->URL(); }
  Scheme scheme() const { return scheme_; }
  // The CA certificate a client trusts the service with; it also signed
  // the material.
  static std::string CAFile();

  // The answers for `name` (on this server, or on `on`): the list of
  // `serials`, the last one active, and the detail of that one with its
  // material, marked inactive with Detail::kInactive. The PEM texts come
  // with stray blank lines and a CRLF around them, which the agent drops.
  void Serve(const std::string& name, const std::vector<std::string>& serials,
             Detail detail = Detail::kActive, HttpServer* on = nullptr);
  // The answers for `name`: `serial` active, with `m` as its detail.
  void Serve(const std::string& name, const std::string& serial,
             const Material& m);
  // GET `path` answers `status` with `body` as JSON.
  void Respond(const std::string& path, int status, std::string body,
               HttpServer* on = nullptr);
  // GET `path` answers a 302 to `to`.
  void Redirect(const std::string& path, const std::string& to);

  // The detail answer (JSON) of `name` at `serial` with `m`. Pure: for
  // handlers of one's own, on any thread.
  static std::string DetailBody(const std::string& name,
                                const std::string& serial, const Material& m,
                                Detail detail = Detail::kActive);

  // What Serve() makes the files of `name` hold at `serial`: the
  // certificate with its chain, the key, and both in one bundle.
  static const CertPair& Leaf(const std::string& name,
                              const std::string& serial);
  static std::string CertFile(const std::string& name,
                              const std::string& serial);
  static std::string KeyFile(const std::string& name,
                             const std::string& serial);
  static std::string Bundle(const std::string& name, const std::string& serial);

 private:
  Scheme scheme_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace corvane::testsupport
