#include "internal/testsupport/e2e.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace corvane::testsupport {

using json = nlohmann::json;

std::vector<LogRecord> Records(std::string_view out) {
  std::vector<LogRecord> recs;
  std::istringstream in(std::string(out.substr(0, out.rfind('\n') + 1)));
  for (std::string line; std::getline(in, line);) {
    recs.push_back(LogRecord::parse(line, nullptr, false));
    EXPECT_FALSE(recs.back().is_discarded()) << line;
  }
  return recs;
}

std::vector<std::string> Messages(const std::vector<LogRecord>& recs) {
  std::vector<std::string> msgs;
  for (const LogRecord& r : recs) msgs.push_back(r.value("msg", ""));
  return msgs;
}

std::vector<LogRecord> Find(const std::vector<LogRecord>& recs,
                            const std::string& msg, const std::string& name) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : recs) {
    if (r.value("msg", "") == msg &&
        (name.empty() || r.value("name", "") == name)) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<std::string> AttrKeys(const LogRecord& rec) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) {
    if (k != "time" && k != "level" && k != "msg") keys.push_back(k);
  }
  return keys;
}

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
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state follows the command name, which may itself hold ") ".
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z';
}

std::string Pem(const std::string& kind, const std::string& body) {
  return "-----BEGIN " + kind + "-----\n" + body + "\n-----END " + kind +
         "-----";
}

E2E::E2E() {
  reports.Handle("POST", kEnvelopePath,
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("{}", "application/json");
                 });
}

void E2E::Serve(const std::string& name,
                const std::vector<std::string>& serials, bool detail_active,
                HttpServer* on) {
  json list = json::array();
  for (size_t i = 0; i < serials.size(); ++i) {
    list.push_back({{"serial", serials[i]},
                    {"active", i + 1 == serials.size()},
                    {"status", "x"},
                    {"expires", "2030-01-01"}});
  }
  const std::string serial = serials.back();
  const json detail = {
      {"name", name},
      {"active", detail_active},
      {"serial", serial},
      {"cert", "\n" + Pem("CERTIFICATE", name + serial) + "\r\n"},
      {"chain", Pem("CERTIFICATE", "chain" + serial)},
      {"key", Pem("PRIVATE KEY", name + serial) + "\n\n"}};
  Respond("/api/v1/cert/" + name, 200, list.dump(), on);
  Respond("/api/v1/cert/" + name + "/" + serial, 200, detail.dump(), on);
}

void E2E::Respond(const std::string& path, int status, std::string body,
                  HttpServer* on) {
  (on != nullptr ? *on : certs)
      .Handle("GET", path,
              [status, body = std::move(body)](const httplib::Request&,
                                               httplib::Response& res) {
                res.status = status;
                res.set_content(body, "application/json");
              });
}

void E2E::Redirect(const std::string& path, const std::string& to) {
  certs.Handle("GET", path,
               [to](const httplib::Request&, httplib::Response& res) {
                 res.set_redirect(to, 302);
               });
}

std::string E2E::CertFile(const std::string& name, const std::string& serial) {
  return Pem("CERTIFICATE", name + serial) + "\n" +
         Pem("CERTIFICATE", "chain" + serial) + "\n";
}

std::string E2E::KeyFile(const std::string& name, const std::string& serial) {
  return Pem("PRIVATE KEY", name + serial) + "\n";
}

std::string E2E::Bundle(const std::string& name, const std::string& serial) {
  return CertFile(name, serial) + KeyFile(name, serial);
}

std::string E2E::Entry(const std::string& name, const std::string& path,
                       const std::string& more) {
  return "  - name: " + name + "\n    verify: false\n    path: {full: " + path +
         "}\n" + more;
}

std::string E2E::Config(const std::string& ssl, const ConfigExtras& extras) {
  const int port =
      extras.report_port != 0 ? extras.report_port : reports.port();
  const std::string path = dir.Join("corvane.yaml");
  WriteFile(
      path,
      "server:\n  base_url: " + (base_url.empty() ? certs.URL() : base_url) +
          "\n  timeout: " + extras.timeout +
          "\npoll_interval: 200ms\n"
          "sentry:\n  dsn: http://key@127.0.0.1:" +
          std::to_string(port) + "/1\n  environment: development\n" +
          extras.sentry + "ssl:\n" + ssl);
  return path;
}

ProcessOptions E2E::Options(const std::string& cfg, bool once,
                            const std::string& cwd) const {
  ProcessOptions o{.program = CORVANE_BINARY,
                   .args = {"-config", cfg},
                   .env = {{"PATH", systemctl.PathValue()}},
                   .unset_env = {"SENTRY_DSN", "SENTRY_ENVIRONMENT",
                                 "SENTRY_RELEASE", "SSL_CERT_DIR"},
                   .cwd = cwd.empty() ? dir.path() : cwd};
  if (once) o.args.push_back("-once");
  return o;
}

ProcessResult E2E::RunOnce(const std::string& cfg) const {
  return RunProcess(Options(cfg, true));
}

json E2E::State(const std::string& path) const {
  return json::parse(ReadFile(path.empty() ? StatePath() : path));
}

bool E2E::AwaitErrors(Child& child, const std::string& name, size_t n) {
  return child.WaitUntil([&](const std::string& out, const std::string&) {
    size_t found = 0;
    for (const LogRecord& r : Find(Records(out), "error", name)) {
      found += r.value("err", "").find("context canceled") == std::string::npos;
    }
    return found >= n;
  });
}

ProcessResult E2E::Stop(Child& child, std::chrono::milliseconds& took) {
  EXPECT_TRUE(Alive(child.pid()));
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return r;
}

}  // namespace corvane::testsupport
