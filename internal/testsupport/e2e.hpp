// The end-to-end harness: the built binary as a child process against a
// loopback certificate service, a loopback error-report receiver, a
// stand-in systemctl first on PATH and real files in a temporary directory.
//
//   using AgentE2E = testsupport::E2E;
//   TEST_F(AgentE2E, Deploys) {
//     Serve("web", {"S1"});
//     const ProcessResult r = RunOnce(Config(Entry("web",
//     dir.Join("web.pem")))); EXPECT_EQ(Messages(Records(r.out)),
//               (std::vector<std::string>{"updated certificate files", "state
//               saved"}));
//     EXPECT_EQ(ReadFile(dir.Join("web.pem")), Bundle("web", "S1"));
//   }
//
// The configuration names the environment "development", which puts the
// state file at temp/state.json under the working directory (the temporary
// directory unless a run names another). The certificate service hands out
// placeholder PEM texts, so entries made with Entry() turn the check of the
// material off. The error-report receiver answers every envelope with "{}"
// until a test registers a handler of its own.
//
// Failures of the helpers fail the current test; nothing here throws.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testsupport/fake_systemctl.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::testsupport {

// One record of the agent's JSON log; its keys keep the order written.
using LogRecord = nlohmann::ordered_json;

// Where the error-report receiver takes envelopes (the DSN's project is 1).
inline constexpr char kEnvelopePath[] = "/api/1/envelope/";

// The log records in `out`, one JSON object per line. Only complete lines
// count: the output of a running agent may end in the middle of one. A
// complete line that is no JSON fails the test.
std::vector<LogRecord> Records(std::string_view out);
// The "msg" of each record, in order.
std::vector<std::string> Messages(const std::vector<LogRecord>& recs);
// The records with message `msg` and, when `name` is given, attribute
// "name" equal to it.
std::vector<LogRecord> Find(const std::vector<LogRecord>& recs,
                            const std::string& msg,
                            const std::string& name = "");
// The keys of a record after time, level and msg, in order.
std::vector<std::string> AttrKeys(const LogRecord& rec);

// Every temporary file (".tmp-corvane-*", ".tmp-state-*") below `root`.
std::vector<std::string> LeftoverTemps(const std::string& root);
// Whether process `pid` exists and has not ended (a zombie has ended).
bool Alive(pid_t pid);

// "-----BEGIN KIND-----\nBODY\n-----END KIND-----", without a final newline.
std::string Pem(const std::string& kind, const std::string& body);

class E2E : public ::testing::Test {
 protected:
  E2E();

  // The service's answers for entry `name` (on `certs`, or on `on`): the
  // list of `serials`, the last one active, and the detail of the active
  // one, marked inactive when `detail_active` is false. The PEM texts come
  // with stray blank lines and a CRLF around them, which the agent drops.
  void Serve(const std::string& name, const std::vector<std::string>& serials,
             bool detail_active = true, HttpServer* on = nullptr);
  // GET `path` answers `status` with `body` as JSON.
  void Respond(const std::string& path, int status, std::string body,
               HttpServer* on = nullptr);
  // GET `path` on `certs` answers a 302 to `to`.
  void Redirect(const std::string& path, const std::string& to);

  // What Serve() makes the files of `name` hold at `serial`: the
  // certificate with its chain, the key, and both in one bundle.
  static std::string CertFile(const std::string& name,
                              const std::string& serial);
  static std::string KeyFile(const std::string& name,
                             const std::string& serial);
  static std::string Bundle(const std::string& name, const std::string& serial);

  // The YAML of an entry with a bundle at `path`, the check of the
  // material off, and `more` lines (indented by four) added.
  static std::string Entry(const std::string& name, const std::string& path,
                           const std::string& more = "");

  struct ConfigExtras {
    std::string timeout = "5s";  // server.timeout
    std::string sentry = "";     // lines added to the sentry section
    int report_port = 0;         // the receiver's port; `reports` when 0
  };
  // Writes DIR/corvane.yaml with the `ssl` entries (YAML, indented by two),
  // a poll interval of 200ms and `base_url` (or `certs`) as the service,
  // and returns its path.
  std::string Config(const std::string& ssl, const ConfigExtras& extras);
  std::string Config(const std::string& ssl) { return Config(ssl, {}); }

  // How to start the binary with configuration `cfg`, in `cwd` (DIR when
  // ""), with the stand-in systemctl first on PATH and no error-report or
  // certificate directory settings inherited from the test's environment.
  ProcessOptions Options(const std::string& cfg, bool once,
                         const std::string& cwd = "") const;
  ProcessResult RunOnce(const std::string& cfg) const;

  std::string StatePath() const { return dir.Join("temp/state.json"); }
  // The state file at `path` (StatePath() when ""), parsed.
  nlohmann::json State(const std::string& path = "") const;
  size_t ReportCount() const { return reports.CountRequests(kEnvelopePath); }

  // Waits until the agent has logged `n` errors for entry `name` that are
  // not cancellations: it kept cycling through the failure.
  [[nodiscard]] static bool AwaitErrors(Child& child, const std::string& name,
                                        size_t n);
  // SIGTERMs the agent, which must still be running, and returns how it
  // ended; `took` is how long that took.
  static ProcessResult Stop(Child& child, std::chrono::milliseconds& took);

  TempDir dir;
  HttpServer certs;
  HttpServer reports;
  std::string base_url;  // the certificate service's URL when not `certs`
  FakeSystemctl systemctl{dir};
};

}  // namespace corvane::testsupport
