/*
 * Answers certificate API requests over HTTP or HTTPS with fixed JSON replies, using certificates
 * from one shared test CA. Each Serve registers two paths for a name, the list of serials and the
 * detail of one serial, both through Respond. CertFile, KeyFile and Bundle build file contents
 * from the same CA for a name and serial, without the stray line breaks the first Serve adds.
 */
#include "internal/testsupport/cert_service.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace corvane::testsupport {
namespace {

using json = nlohmann::json;

std::unique_ptr<HttpServer> makeServer(CertService::Scheme scheme,
                                       CertService::ClientCerts client) {
  if (scheme == CertService::Scheme::kHttp) {
    return std::make_unique<HttpServer>();
  }
  TestCA& ca = SharedTestCA();
  const TlsFiles& files = ca.Server();
  return std::make_unique<HttpServer>(HttpServer::Tls{
      files.cert, files.key,
      client == CertService::ClientCerts::kRequired ? ca.cert_file() : ""});
}

// `pem` without its final newline.
std::string chomp(std::string pem) {
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  // Every trailing newline is gone by now, not just one; a carriage return would have stopped the
  // loop.
  return pem;
}

}  // namespace

CertService::CertService(Scheme scheme, ClientCerts client)
    : scheme_(scheme), server_(makeServer(scheme, client)) {}

std::string CertService::CAFile() { return SharedTestCA().cert_file(); }

// The last serial is the active one: for serials 1 and 2 the list marks 1 inactive and 2 active,
// and only 2 gets a detail reply. serials must not be empty, since back() on an empty vector is
// undefined. detail changes the detail reply alone, so the two replies can disagree.
void CertService::Serve(const std::string& name,
                        const std::vector<std::string>& serials, Detail detail,
                        HttpServer* on) {
  json list = json::array();
  for (size_t i = 0; i < serials.size(); ++i) {
    list.push_back({{"serial", serials[i]},
                    {"active", i + 1 == serials.size()},
                    {"status", "x"},
                    {"expires", "2030-01-01"}});
  }
  const std::string serial = serials.back();
  const CertPair& leaf = Leaf(name, serial);
  // The blocks get uneven line breaks: extra ones around the leaf and after the key, none after
  // the chain. Joining them unchanged does not give the text of CertFile or Bundle.
  const Material m{"\n" + chomp(leaf.cert) + "\r\n",
                   chomp(SharedTestCA().cert()), chomp(leaf.key) + "\n\n"};
  Respond("/api/v1/cert/" + name, 200, list.dump(), on);
  Respond("/api/v1/cert/" + name + "/" + serial, 200,
          DetailBody(name, serial, m, detail), on);
}

void CertService::Serve(const std::string& name, const std::string& serial,
                        const Material& m) {
  Respond("/api/v1/cert/" + name, 200,
          json::array({{{"serial", serial}, {"active", true}}}).dump());
  Respond("/api/v1/cert/" + name + "/" + serial, 200,
          DetailBody(name, serial, m));
}

// The handler owns its copy of the body, because it answers requests after this call has returned.
void CertService::Respond(const std::string& path, int status, std::string body,
                          HttpServer* on) {
  (on != nullptr ? *on : *server_)
      .Handle("GET", path,
              [status, body = std::move(body)](const httplib::Request&,
                                               httplib::Response& res) {
                res.status = status;
                res.set_content(body, "application/json");
              });
}

void CertService::Redirect(const std::string& path, const std::string& to) {
  server_->Handle("GET", path,
                  [to](const httplib::Request&, httplib::Response& res) {
                    res.set_redirect(to, 302);
                  });
}

std::string CertService::DetailBody(const std::string& name,
                                    const std::string& serial,
                                    const Material& m, Detail detail) {
  return json{{"name", name},     {"active", detail == Detail::kActive},
              {"serial", serial}, {"cert", m.cert},
              {"chain", m.chain}, {"key", m.key}}
      .dump();
}

const CertPair& CertService::Leaf(const std::string& name,
                                  const std::string& serial) {
  return SharedTestCA().Leaf(name, serial);
}

// Leaf first, then the CA, joined without a separator, so the leaf's PEM must bring its own final
// newline.
std::string CertService::CertFile(const std::string& name,
                                  const std::string& serial) {
  return Leaf(name, serial).cert + SharedTestCA().cert();
}

std::string CertService::KeyFile(const std::string& name,
                                 const std::string& serial) {
  return Leaf(name, serial).key;
}

std::string CertService::Bundle(const std::string& name,
                                const std::string& serial) {
  return CertFile(name, serial) + KeyFile(name, serial);
}

}  // namespace corvane::testsupport
