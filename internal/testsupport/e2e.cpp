/*
 * Writes a YAML configuration that points the agent's binary at loopback servers, starts the
 * binary with it, and reads back what the run left behind. Config() returns the path of the file
 * it wrote, Options() turns that path into a command line and environment, and RunOnce() runs the
 * result for one cycle. A continuous run goes through a Child, on which AwaitErrors() and Stop()
 * work. State() and Events() then read the state file and the envelopes that `reports` recorded.
 */
#include "internal/testsupport/e2e.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace corvane::testsupport {

using json = nlohmann::json;

std::vector<std::string> LeftoverTemps(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp-")) {
      found.push_back(e.path());
    }
  }
  return found;
}

bool Alive(pid_t pid) {
  // For a process that is gone the file does not open, the line stays empty and the answer is
  // false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state follows the command name, which may itself hold ") ".
  const size_t paren = stat.rfind(") ");
  // In "42 (a) b) S 1" the last ") " is at 8, so the state is the S at 10.
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z';
}

std::string Pem(const std::string& kind, const std::string& body) {
  return "-----BEGIN " + kind + "-----\n" + body + "\n-----END " + kind +
         "-----";
}

E2E::E2E(Scheme scheme, ClientCerts client) : service(scheme, client) {
  reports.Handle("POST", kEnvelopePath,
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("{}", "application/json");
                 });
}

std::string E2E::Entry(const std::string& name, const std::string& path,
                       const std::string& more) {
  return "  - name: " + name + "\n    path: {full: " + path + "}\n" + more;
}

std::string E2E::Config(const std::string& ssl, const ConfigExtras& extras) {
  const int port =
      extras.report_port != 0 ? extras.report_port : reports.port();
  std::string server =
      "  base_url: " + (base_url.empty() ? certs.URL() : base_url) + "\n";
  // The scheme of `service` decides this even when `base_url` names another server.
  if (service.scheme() == Scheme::kHttps) {
    server += "  ca_file: " + CertService::CAFile() + "\n";
  }
  const std::string path = dir.Join("corvane.yaml");
  // The extras are spliced in as they are, so each must be whole lines ending in a newline.
  // `extras.server` has to precede poll_interval, whose unindented key ends the server section.
  WriteFile(path,
            "server:\n" + server + "  timeout: " + extras.timeout + "\n" +
                extras.server + "poll_interval: " + extras.poll_interval +
                "\n" + extras.top + "sentry:\n  dsn: http://key@127.0.0.1:" +
                std::to_string(port) + "/1\n  environment: development\n" +
                extras.sentry + "ssl:\n" + ssl);
  return path;
}

ProcessOptions E2E::Options(const std::string& cfg, Mode mode,
                            const std::string& cwd) const {
  ProcessOptions o{
      .program = CORVANE_BINARY,
      .args = {"-config", cfg},
      .env = {{"PATH", systemctl.PathValue()}},
      .unset_env = {"SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_RELEASE",
                    "SSL_CERT_FILE", "SSL_CERT_DIR"},
      .cwd = cwd.empty() ? dir.path() : cwd};
  if (mode == Mode::kOnce) o.args.push_back("-once");
  return o;
}

ProcessResult E2E::RunOnce(const std::string& cfg) const {
  return RunProcess(Options(cfg, Mode::kOnce));
}

json E2E::State(const std::string& path) const {
  return json::parse(ReadFile(path.empty() ? StatePath() : path));
}

std::vector<json> E2E::Events() const {
  std::vector<json> events;
  for (const RecordedRequest& req : reports.Requests()) {
    if (req.path != kEnvelopePath) continue;
    // An envelope header line, then an item header line and its payload
    // line for each item.
    std::istringstream in(req.body);
    std::string header, item, payload;
    std::getline(in, header);
    // Items are read in pairs of lines, so an item of another type still uses up its payload line.
    while (std::getline(in, item) && std::getline(in, payload)) {
      const json head = json::parse(item, nullptr, false);
      if (head.is_object() && head.value("type", "") == "event") {
        // Parsing without exceptions yields a discarded value for a malformed payload; it stays in
        // the result and fails the test.
        events.push_back(json::parse(payload, nullptr, false));
        EXPECT_FALSE(events.back().is_discarded()) << payload;
      }
    }
  }
  return events;
}

bool E2E::AwaitErrors(Child& child, const std::string& name, size_t n) {
  return child.WaitUntil([&](const std::string& out, const std::string&) {
    size_t found = 0;
    for (const LogRecord& r : Find(Records(out), "error", name)) {
      // Adds 0 or 1: errors "timeout", "context canceled" and a record without err count as 2.
      found += r.value("err", "").find("context canceled") == std::string::npos;
    }
    return found >= n;
  });
}

ProcessResult E2E::Stop(Child& child, std::chrono::milliseconds& took) {
  // An agent that had already exited would otherwise pass for a very quick stop.
  EXPECT_TRUE(Alive(child.pid()));
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return r;
}

}  // namespace corvane::testsupport
