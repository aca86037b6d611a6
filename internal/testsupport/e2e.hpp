// The end-to-end harness: the built binary as a child process against a
// loopback certificate service (cert_service.hpp: HTTPS, real material from
// the shared test CA), a loopback error-report receiver, a stand-in
// systemctl first on PATH and real files in a temporary directory.
//
// clang-format off
//   using AgentE2E = testsupport::E2E;
//   TEST_F(AgentE2E, Deploys) {
//     Serve("web", {"S1"});
//     const std::string web = dir.Join("web.pem");
//     const ProcessResult r = RunOnce(Config(Entry("web", web)));
//     EXPECT_EQ(Messages(Records(r.out)),
//               (std::vector<std::string>{"updated certificate files",
//                                         "state saved"}));
//     EXPECT_EQ(ReadFile(web), Bundle("web", "S1"));
//   }
// clang-format on
//
// The configuration names the environment "development", which puts the
// state file at temp/state.json under the working directory (the temporary
// directory unless a run names another), and trusts the service through
// server.ca_file. The material is real, so entries keep the check of the
// material on; an entry for material served broken on purpose turns it off
// with "    verify: false\n" among its lines. The error-report receiver
// answers every envelope with "{}" until a test registers a handler of its
// own.
//
// Failures of the helpers fail the current test; nothing here throws.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testsupport/cert_service.hpp"
#include "internal/testsupport/fake_systemctl.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/log_records.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::testsupport {

// Where the error-report receiver takes envelopes (the DSN's project is 1).
inline constexpr char kEnvelopePath[] = "/api/1/envelope/";

// Every temporary file (".tmp-corvane-*", ".tmp-state-*") below `root`.
std::vector<std::string> LeftoverTemps(const std::string& root);
// Whether process `pid` exists and has not ended (a zombie has ended).
bool Alive(pid_t pid);

// "-----BEGIN KIND-----\nBODY\n-----END KIND-----", without a final newline.
std::string Pem(const std::string& kind, const std::string& body);

class E2E : public ::testing::Test {
 protected:
  using Scheme = CertService::Scheme;
  using ClientCerts = CertService::ClientCerts;
  using Detail = CertService::Detail;
  // How the binary runs: one cycle (-once) or the poll loop.
  enum class Mode { kOnce, kContinuous };

  // A fixture of its own may pass other settings of the service: plain
  // HTTP (the configuration then names no ca_file) or HTTPS that requires
  // a client certificate from the shared test CA.
  explicit E2E(Scheme scheme = Scheme::kHttps,
               ClientCerts client = ClientCerts::kNotAsked);

  // The certificate service's answers (CertService).
  void Serve(const std::string& name, const std::vector<std::string>& serials,
             Detail detail = Detail::kActive, HttpServer* on = nullptr) {
    service.Serve(name, serials, detail, on);
  }
  void Respond(const std::string& path, int status, std::string body,
               HttpServer* on = nullptr) {
    service.Respond(path, status, std::move(body), on);
  }
  void Redirect(const std::string& path, const std::string& to) {
    service.Redirect(path, to);
  }
  // What Serve() makes the files of `name` hold at `serial`.
  static std::string CertFile(const std::string& name,
                              const std::string& serial) {
    return CertService::CertFile(name, serial);
  }
  static std::string KeyFile(const std::string& name,
                             const std::string& serial) {
    return CertService::KeyFile(name, serial);
  }
  static std::string Bundle(const std::string& name,
                            const std::string& serial) {
    return CertService::Bundle(name, serial);
  }

  // The YAML of an entry with a bundle at `path` and `more` lines
  // (indented by four) added.
  static std::string Entry(const std::string& name, const std::string& path,
                           const std::string& more = "");

  struct ConfigExtras {
    std::string timeout = "5s";           // server.timeout
    std::string poll_interval = "200ms";  // poll_interval
    std::string server = "";              // lines added to the server section
    std::string top = "";                 // top-level lines added
    std::string sentry = "";              // lines added to the sentry section
    int report_port = 0;  // the receiver's port; `reports` when 0
  };
  // Writes DIR/corvane.yaml with the `ssl` entries (YAML, indented by two)
  // and `base_url` (or the service) as the service, and returns its path.
  std::string Config(const std::string& ssl, const ConfigExtras& extras);
  std::string Config(const std::string& ssl) { return Config(ssl, {}); }

  // How to start the binary with configuration `cfg`, in `cwd` (DIR when
  // ""), with the stand-in systemctl first on PATH and no error-report or
  // trust store settings inherited from the test's environment.
  ProcessOptions Options(const std::string& cfg, Mode mode,
                         const std::string& cwd = "") const;
  ProcessResult RunOnce(const std::string& cfg) const;

  std::string StatePath() const { return dir.Join("temp/state.json"); }
  // The state file at `path` (StatePath() when ""), parsed.
  nlohmann::json State(const std::string& path = "") const;
  size_t ReportCount() const { return reports.CountRequests(kEnvelopePath); }
  // The events the error-report receiver got so far, oldest first: the
  // event item of every envelope, parsed.
  std::vector<nlohmann::json> Events() const;

  // Waits until the agent has logged `n` errors for entry `name` that are
  // not cancellations: it kept cycling through the failure.
  [[nodiscard]] static bool AwaitErrors(Child& child, const std::string& name,
                                        size_t n);
  // SIGTERMs the agent, which must still be running, and returns how it
  // ended; `took` is how long that took.
  static ProcessResult Stop(Child& child, std::chrono::milliseconds& took);

  TempDir dir;
  CertService service;
  HttpServer& certs = service.http();  // the service's server
  HttpServer reports;
  std::string base_url;  // the certificate service's URL when not `certs`
  FakeSystemctl systemctl{dir};
};

}  // namespace corvane::testsupport
