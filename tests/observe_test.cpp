// End-to-end tests of what the agent shows beyond its log: the metrics file,
// written after every cycle and served by a real node_exporter (its
// textfile collector) over loopback as on a host of the fleet, the warning
// before a deployed certificate expires, and the notifications to the
// service manager, received on a loopback NOTIFY_SOCKET.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/http_server.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::ReadFile;

constexpr char kExporter[] = "/usr/bin/prometheus-node-exporter";

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

class ObserveE2E : public testsupport::E2E {
 protected:
  // The configuration of the three entries, with the metrics file and the
  // expiry warning.
  std::string config(const std::string& poll_interval = "200ms") {
    return Config(Entry("web", dir.Join("web.pem"),
                        "    service: [{name: nginx.service}]\n") +
                      Entry("mail", dir.Join("mail.pem"),
                            "    service: [{name: postfix.service}]\n") +
                      "  - name: api\n    path: {cert: " + dir.Join("api.crt") +
                      ", key: " + dir.Join("api.key") + "}\n",
                  {.poll_interval = poll_interval,
                   // The test certificates are valid for two days.
                   .top = "metrics_file: " + textfiles +
                          "/corvane.prom\nexpiry_warning: 72h\n"});
  }

  // The notAfter of the certificate Serve() hands out for `name` at
  // `serial`, in Unix seconds, as openssl and date read it.
  std::string notAfterOf(const std::string& name, const std::string& serial) {
    const std::string pem = dir.Join(name + "-" + serial + ".crt");
    testsupport::WriteFile(pem, CertFile(name, serial));
    const auto r = testsupport::RunProcess(
        {.program = "/bin/sh",
         .args = {"-c",
                  "date -u -d \"$(openssl x509 -noout -enddate -in \"$0\" | "
                  "cut -d= -f2)\" +%s",
                  pem}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // The same as the agent writes it, e.g. "2030-01-01T00:00:00Z".
  std::string notAfterText(const std::string& name, const std::string& serial) {
    const auto r = testsupport::RunProcess(
        {.program = "date",
         .args = {"-u", "-d", "@" + notAfterOf(name, serial),
                  "+%Y-%m-%dT%H:%M:%SZ"}});
    return r.out.substr(0, r.out.find('\n'));
  }

  // The warning events the error reporter received so far.
  size_t warningEvents() const {
    size_t n = 0;
    for (const json& event : Events())
      n += event.value("level", "") == "warning";
    return n;
  }

  // The "certificate expires soon" records of a run's output, as
  // "NAME SERIAL NOT_AFTER".
  static std::vector<std::string> expiryWarnings(const std::string& out) {
    std::vector<std::string> found;
    for (const auto& rec : testsupport::Find(testsupport::Records(out),
                                             "certificate expires soon")) {
      EXPECT_EQ(rec["level"], "WARN");
      found.push_back(rec.value("name", "") + " " + rec.value("serial", "") +
                      " " + rec.value("not_after", ""));
    }
    return found;
  }

  // The corvane samples of a scrape, by series (name and labels).
  static std::map<std::string, double> samples(const std::string& body) {
    std::map<std::string, double> found;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      const size_t blank = line.rfind(' ');
      if (!line.starts_with("corvane_") || blank == std::string::npos) continue;
      found[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return found;
  }

  // What node_exporter serves, once it answers.
  std::string scrape(int port) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 200; ++i) {
      if (auto res = client.Get("/metrics"); res && res->status == 200) {
        EXPECT_NE(res->body.find("node_textfile_scrape_error 0"),
                  std::string::npos);
        return res->body;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "node_exporter did not answer on port " << port;
    return "";
  }

  std::string textfiles = dir.Join("textfile");
};

TEST_F(ObserveE2E, NodeExporterServesTheStateOfEveryEntry) {
  if (access(kExporter, X_OK) != 0 || access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "prometheus-node-exporter or promtool missing "
                    "(scripts/install-deps)";
  }
  Serve("web", {"S1"});
  Serve("mail", {"M1"});
  systemctl.FailOn("reload postfix.service");
  systemctl.FailOn("restart postfix.service");
  // One-shot: web deployed, mail deployed but its service fails, api
  // unknown to the service.
  const auto once = RunOnce(config());
  ASSERT_EQ(once.exit_code, 1) << once.out << once.err;
  const auto check = testsupport::RunProcess(
      {.program = "/bin/sh",
       .args = {"-c", "exec promtool check metrics <\"$0\"",
                textfiles + "/corvane.prom"}});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

  const int port = freePort();
  testsupport::Child exporter;
  ASSERT_TRUE(exporter.Start(
      {.program = kExporter,
       .args = {"--collector.disable-defaults", "--collector.textfile",
                "--collector.textfile.directory=" + textfiles,
                "--web.listen-address=127.0.0.1:" + std::to_string(port)}}));
  const std::string web_warning = "web S1 " + notAfterText("web", "S1"),
                    mail_warning = "mail M1 " + notAfterText("mail", "M1"),
                    api_warning = "api A1 " + notAfterText("api", "A1");
  // Both deployed certificates expire within expiry_warning.
  EXPECT_EQ(expiryWarnings(once.out),
            (std::vector<std::string>{web_warning, mail_warning}));
  EXPECT_EQ(warningEvents(), 2u);
  std::string body = scrape(port);
  const double web_expiry = std::stod(notAfterOf("web", "S1"));
  const double api_expiry = std::stod(notAfterOf("api", "A1"));
  const std::pair<std::string, double> first[] = {
      {std::string("corvane_build_info{version=\"") + CORVANE_VERSION + "\"}",
       1},
      {"corvane_cycles_total", 1},
      {"corvane_entry_last_cycle_success{name=\"api\"}", 0},
      {"corvane_entry_failures_total{name=\"api\",reason=\"service\"}", 1},
      {"corvane_entry_failures_total{name=\"api\",reason=\"write\"}", 0},
      {"corvane_entry_deployments_total{name=\"api\"}", 0},
      {"corvane_entry_serial_info{name=\"web\",serial=\"S1\"}", 1},
      {"corvane_entry_last_cycle_success{name=\"web\"}", 1},
      {"corvane_entry_deployments_total{name=\"web\"}", 1},
      {"corvane_entry_certificate_not_after_timestamp_seconds{name=\"web\"}",
       web_expiry},
      // The files were written; the failed restart fails the entry.
      {"corvane_entry_serial_info{name=\"mail\",serial=\"M1\"}", 1},
      {"corvane_entry_deployments_total{name=\"mail\"}", 1},
      {"corvane_entry_last_cycle_success{name=\"mail\"}", 0},
      {"corvane_entry_failures_total{name=\"mail\",reason=\"action\"}", 1},
      // node_exporter orders the labels by name.
      {"corvane_service_action_failures_total{reason=\"action\","
       "service=\"postfix.service\"}",
       1},
      {"corvane_service_action_failures_total{reason=\"action\","
       "service=\"nginx.service\"}",
       0},
  };
  auto got = samples(body);
  for (const auto& [series, value] : first) {
    EXPECT_EQ(got.count(series) ? got[series] : -1, value)
        << series << "\nin:\n"
        << body;
  }

  // Continuous: api now served; web's not-after comes from its file, read
  // at start-up (web is recorded, so nothing is downloaded for it). The
  // file is rewritten after every cycle.
  Serve("api", {"A1"});
  testsupport::Child run;
  ASSERT_TRUE(run.Start(Options(config(), Mode::kContinuous)));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (
      ReadFile(textfiles + "/corvane.prom").find("corvane_cycles_total 3\n") ==
      std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << run.out();
    std::this_thread::sleep_for(20ms);
  }
  run.Signal(SIGTERM);
  const auto ran = run.Wait();
  EXPECT_EQ(ran.exit_code, 0);
  // Once a day per entry, remembered across runs: web and mail were told
  // of by the one-shot run; api's is new.
  EXPECT_EQ(expiryWarnings(ran.out), std::vector<std::string>{api_warning});
  EXPECT_EQ(warningEvents(), 3u);
  body = scrape(port);
  const std::pair<std::string, double> later[] = {
      {"corvane_entry_last_cycle_success{name=\"api\"}", 1},
      {"corvane_entry_last_cycle_success{name=\"web\"}", 1},
      {"corvane_entry_serial_info{name=\"api\",serial=\"A1\"}", 1},
      {"corvane_entry_certificate_not_after_timestamp_seconds{name=\"web\"}",
       web_expiry},
      {"corvane_entry_certificate_not_after_timestamp_seconds{name=\"api\"}",
       api_expiry},
      // Counted since this run started.
      {"corvane_entry_failures_total{name=\"api\",reason=\"service\"}", 0},
      {"corvane_entry_deployments_total{name=\"api\"}", 1},
      {"corvane_entry_deployments_total{name=\"web\"}", 0},
  };
  got = samples(body);
  for (const auto& [series, value] : later) {
    EXPECT_EQ(got.count(series) ? got[series] : -1, value)
        << series << "\nin:\n"
        << body;
  }
  exporter.Signal(SIGTERM);
  exporter.Wait();
}

// An expired certificate is an error, told like the warning before it at
// most once a day per entry, also across runs: the runs of a timer do not
// repeat either.
TEST_F(ObserveE2E, ExpiredCertificateIsAnErrorToldOnceADay) {
  const auto expired =
      testsupport::SharedTestCA().Issue("old", "20200101000000Z");
  const std::string old_pem = dir.Join("old.pem");
  testsupport::WriteFile(old_pem, expired.cert + expired.key);
  testsupport::WriteFile(StatePath(), R"({"serial_by_name":{"old":"E1"}})");
  Serve("old", {"E1"});
  Serve("web", {"S1"});
  const std::string cfg =
      Config(Entry("old", old_pem) + Entry("web", dir.Join("web.pem")),
             {.top = "expiry_warning: 72h\n"});
  const std::string web_warning = "web S1 " + notAfterText("web", "S1");

  auto r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto recs = testsupport::Records(r.out);
  const auto errors = testsupport::Find(recs, "certificate expired");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(testsupport::AttrKeys(errors[0]),
            (std::vector<std::string>{"name", "serial", "not_after"}));
  EXPECT_EQ(errors[0]["name"], "old");
  EXPECT_EQ(errors[0]["serial"], "E1");
  EXPECT_EQ(errors[0]["not_after"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(expiryWarnings(r.out), std::vector<std::string>{web_warning});
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"]["formatted"],
            "certificate expired: old (serial E1, not after "
            "2020-01-01T00:00:00Z)");
  EXPECT_EQ(events[0]["tags"], (json{{"name", "old"},
                                     {"serial", "E1"},
                                     {"corvane_version", CORVANE_VERSION}}));
  EXPECT_EQ(events[1]["level"], "warning");

  r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Events().size(), 2u);
}

// A loopback NOTIFY_SOCKET: the datagrams the agent sends, in order.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~NotifyReceiver() { close(fd_); }
  const std::string& path() const { return path_; }

  // Receives until `done`(messages so far) holds; false after 20 s.
  bool ReceiveUntil(
      const std::function<bool(const std::vector<std::string>&)>& done,
      int wait_ms = 50) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(got)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) {
        if (wait_ms == 0) return false;
        continue;
      }
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Takes what has arrived so far, without waiting: a sender blocks once
  // the socket's queue of datagrams is full.
  void Drain() {
    ReceiveUntil([](const std::vector<std::string>&) { return false; }, 0);
  }

  std::vector<std::string> got;

 private:
  std::string path_;
  int fd_;
};

size_t countOf(const std::vector<std::string>& msgs, const std::string& m) {
  return static_cast<size_t>(std::count(msgs.begin(), msgs.end(), m));
}

// Under a service manager: ready before the first cycle, a status line
// after each, keep-alives after each entry and through a long wait (when a
// watchdog is set, and only then), stopping at the end.
TEST_F(ObserveE2E, ServiceManagerNotifications) {
  Serve("web", {"S1"});
  Serve("mail", {"M1"});
  Respond("/api/v1/cert/api", 200, "[]");
  for (bool watchdog : {true, false}) {
    SCOPED_TRACE(watchdog);
    NotifyReceiver notify(dir.Join(watchdog ? "notify-w.sock" : "notify.sock"));
    // A long interval: everything after the first cycle happens in a wait.
    auto opts = Options(config("1h"), Mode::kContinuous);
    opts.env["NOTIFY_SOCKET"] = notify.path();
    if (watchdog) opts.env["WATCHDOG_USEC"] = "100000";
    testsupport::Child run;
    ASSERT_TRUE(run.Start(opts));
    ASSERT_TRUE(notify.ReceiveUntil([&](const auto& got) {
      const bool cycled = std::any_of(
          got.begin(), got.end(),
          [](const std::string& m) { return m.starts_with("STATUS="); });
      // Keep-alives go on through the wait after the cycle.
      return cycled && (!watchdog || countOf(got, "WATCHDOG=1") >= 3 + 5);
    })) << testing::PrintToString(notify.got);
    run.Signal(SIGTERM);
    ASSERT_EQ(run.Wait().exit_code, 0);
    ASSERT_TRUE(notify.ReceiveUntil([](const auto& got) {
      return got.back() == "STOPPING=1";
    })) << testing::PrintToString(notify.got);
    const auto& got = notify.got;
    EXPECT_EQ(got.front(), "READY=1");
    const auto status = std::find_if(
        got.begin(), got.end(),
        [](const std::string& m) { return m.starts_with("STATUS="); });
    ASSERT_NE(status, got.end());
    EXPECT_TRUE(std::regex_match(
        *status, std::regex("STATUS=2 entries in step, 1 failing; last cycle "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << *status;
    // A keep-alive after each of the three entries of the first cycle (and
    // one from the empty wait before it); none at all without a watchdog.
    const size_t early = countOf({got.begin(), status}, "WATCHDOG=1");
    if (watchdog) {
      EXPECT_GE(early, 3u);
    } else {
      EXPECT_EQ(countOf(got, "WATCHDOG=1"), 0u);
    }
    EXPECT_EQ(static_cast<size_t>(status - got.begin()), early + 1);
  }
}

// A service manager that stops reading its socket: once the socket's queue
// is full (a keep-alive every 50 ms fills it in half a second) each
// notification is dropped at once, the cycles go on, and a stop request
// ends the agent promptly instead of finding it stuck in a send.
TEST_F(ObserveE2E, DeafServiceManagerHoldsNothing) {
  Serve("web", {"S1"});
  Serve("mail", {"M1"});
  Respond("/api/v1/cert/api", 200, "[]");
  NotifyReceiver deaf(dir.Join("deaf.sock"));
  auto opts = Options(config("1s"), Mode::kContinuous);
  opts.env["NOTIFY_SOCKET"] = deaf.path();
  opts.env["WATCHDOG_USEC"] = "100000";
  testsupport::Child run;
  ASSERT_TRUE(run.Start(opts));
  // Three cycles, each sending a status line and keep-alives into a full
  // socket.
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/web", 3, testsupport::Scaled(20s)))
      << run.out() << run.err();
  std::chrono::milliseconds took{};
  const testsupport::ProcessResult r = Stop(run, took);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_LT(took, testsupport::Scaled(5s));
}

// Failures stay failures until they are mended. A unit whose action failed
// (a mistyped name) or whose check failed (it serves another certificate)
// keeps its entry failing in the status line and the metrics on later
// cycles and after a restart, although nothing is repeated; a later
// deployment that acts with success mends it. The metrics carry what the
// checked unit was last seen serving, and a certificate file deleted while
// the agent runs is deployed again at the next cycle.
TEST_F(ObserveE2E, FailuresStayFailuresUntilMended) {
  const std::string web = dir.Join("web.pem"), mail = dir.Join("mail.pem"),
                    api = dir.Join("api.pem");
  // What the unit of web serves: "W0", whichever was deployed.
  testsupport::WriteFile(dir.Join("w0.crt"), CertFile("web", "W0"));
  testsupport::WriteFile(dir.Join("w0.key"), KeyFile("web", "W0"));
  testsupport::HttpServer serves_w0(
      testsupport::HttpServer::Tls{dir.Join("w0.crt"), dir.Join("w0.key")});
  const auto config = [&](int check_port, const std::string& mail_unit) {
    return Config(
        Entry("web", web,
              "    service: [{name: nginx.service, check: '127.0.0.1:" +
                  std::to_string(check_port) + "'}]\n") +
            Entry("mail", mail, "    service: [{name: " + mail_unit + "}]\n") +
            Entry("api", api),
        {.top = "metrics_file: " + textfiles + "/corvane.prom\n"});
  };
  const std::string prom = textfiles + "/corvane.prom";
  // Runs the agent in continuous mode until it has done `cycles` cycles
  // (and `meanwhile`, asked only then, holds), then stops it.
  // Gives its output; `status` is the last status line it sent.
  std::string status;
  const auto run = [&](const std::string& cfg, int cycles,
                       const std::function<bool()>& meanwhile = nullptr) {
    std::filesystem::remove(prom);
    NotifyReceiver notify(dir.Join("notify-" + std::to_string(cycles) +
                                   std::to_string(certs.Requests().size()) +
                                   ".sock"));
    auto opts = Options(cfg, Mode::kContinuous);
    opts.env["NOTIFY_SOCKET"] = notify.path();
    testsupport::Child child;
    EXPECT_TRUE(child.Start(opts));
    // At least `cycles` cycles: the agent goes on while this looks.
    const auto cycled = [&] {
      if (!std::filesystem::exists(prom)) return false;
      const auto got = samples(ReadFile(prom));
      const auto it = got.find("corvane_cycles_total");
      return it != got.end() && it->second >= cycles;
    };
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!cycled() || (meanwhile && !meanwhile())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "not done in time:\n" << child.out();
        break;
      }
      notify.Drain();
      std::this_thread::sleep_for(20ms);
    }
    child.Signal(SIGTERM);
    const auto r = child.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(notify.ReceiveUntil([](const auto& got) {
      return !got.empty() && got.back() == "STOPPING=1";
    }));
    for (const std::string& m : notify.got) {
      if (m.starts_with("STATUS=")) status = m.substr(0, m.find(';'));
    }
    return r.out;
  };
  // The "error" records of `out`, but for a request the stop cut short.
  const auto errorsIn = [](const std::string& out) {
    std::vector<testsupport::LogRecord> found;
    for (auto& rec : testsupport::Find(testsupport::Records(out), "error")) {
      if (rec.value("err", "").find("context canceled") == std::string::npos)
        found.push_back(rec);
    }
    return found;
  };
  const auto series = [&](const std::string& name) {
    auto got = samples(ReadFile(prom));
    return got.count(name) ? got[name] : -1;
  };
  const std::string served_web =
      "corvane_service_served_serial_info{service=\"nginx.service\","
      "name=\"web\",serial=";

  // The first deployment: web's check and mail's action fail.
  Serve("web", {"W1"});
  Serve("mail", {"M1"});
  Serve("api", {"A1"});
  systemctl.FailOn("reload postfx.service");
  systemctl.FailOn("restart postfx.service");
  const std::string cfg = config(serves_w0.port(), "postfx.service");
  std::string out = run(cfg, 3);
  const auto errors = errorsIn(out);
  ASSERT_EQ(errors.size(), 4u) << out;
  // The check's failure is reported as such, with the address checked.
  EXPECT_EQ(testsupport::AttrKeys(errors[0]),
            (std::vector<std::string>{"err", "service", "check"}));
  const std::string check_err = errors[0]["err"];
  const std::string prefix = "service \"nginx.service\" still serves serial ";
  ASSERT_TRUE(check_err.starts_with(prefix)) << check_err;
  const std::string w0_hex =
      check_err.substr(prefix.size(), check_err.find(',') - prefix.size());
  EXPECT_EQ(errors[2]["action"], "reload_or_restart");
  EXPECT_EQ(
      systemctl.Calls(),
      (std::vector<std::string>{"reload nginx.service", "reload postfx.service",
                                "restart postfx.service"}));
  EXPECT_EQ(status, "STATUS=1 entry in step, 2 failing");
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"web\"}"), 0);
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"mail\"}"), 0);
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"api\"}"), 1);
  EXPECT_EQ(series(served_web + "\"" + w0_hex + "\"}"), 1) << ReadFile(prom);
  // A unit that reloaded but serves something else failed its check, not
  // its action.
  const std::string nginx_failures =
      "corvane_service_action_failures_total{service=\"nginx.service\",";
  EXPECT_EQ(series(nginx_failures + "reason=\"action\"}"), 0);
  EXPECT_EQ(series(nginx_failures + "reason=\"check\"}"), 1);
  // Each failure's two events (with service and action or check, then with
  // the entry's name) are tagged with all that is known of it.
  const json web_tags{
      {"name", "web"},
      {"serial", "W1"},
      {"service", "nginx.service"},
      {"check", "127.0.0.1:" + std::to_string(serves_w0.port())},
      {"corvane_version", CORVANE_VERSION}};
  const json mail_tags{{"name", "mail"},
                       {"serial", "M1"},
                       {"service", "postfx.service"},
                       {"action", "reload_or_restart"},
                       {"corvane_version", CORVANE_VERSION}};
  std::vector<json> tags;
  for (const json& event : Events()) {
    if (event.dump().find("context canceled") != std::string::npos) continue;
    tags.push_back(event.value("tags", json()));
  }
  EXPECT_EQ(tags,
            (std::vector<json>{web_tags, web_tags, mail_tags, mail_tags}));

  // A restart remembers both failures; api's file, deleted meanwhile, is
  // deployed again by the next cycle.
  bool deleted = false;
  out = run(cfg, 2, [&] {
    if (!std::exchange(deleted, true)) std::filesystem::remove(api);
    return std::filesystem::exists(api);
  });
  EXPECT_EQ(errorsIn(out).size(), 0u) << out;
  const auto missing =
      testsupport::Find(testsupport::Records(out), "certificate file missing");
  ASSERT_EQ(missing.size(), 1u) << out;
  EXPECT_EQ(missing[0]["path"], api);
  EXPECT_EQ(ReadFile(api), Bundle("api", "A1"));
  EXPECT_EQ(systemctl.Calls().size(), 3u);  // nothing repeated
  EXPECT_EQ(status, "STATUS=1 entry in step, 2 failing");
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"web\"}"), 0);
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"mail\"}"), 0);
  EXPECT_EQ(series(served_web + "\"" + w0_hex + "\"}"), 1) << ReadFile(prom);

  // The next rotation, with the unit's name mended and web's unit serving
  // what is deployed, acts with success: both are in step again.
  testsupport::WriteFile(dir.Join("w2.crt"), CertFile("web", "W2"));
  testsupport::WriteFile(dir.Join("w2.key"), KeyFile("web", "W2"));
  testsupport::HttpServer serves_w2(
      testsupport::HttpServer::Tls{dir.Join("w2.crt"), dir.Join("w2.key")});
  Serve("web", {"W2"});
  Serve("mail", {"M2"});
  out = run(config(serves_w2.port(), "postfix.service"), 2);
  EXPECT_EQ(errorsIn(out).size(), 0u) << out;
  EXPECT_EQ(status, "STATUS=3 entries in step, 0 failing");
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"web\"}"), 1);
  EXPECT_EQ(series("corvane_entry_last_cycle_success{name=\"mail\"}"), 1);
  // The same serial as corvane_entry_serial_info: the deployed one.
  EXPECT_EQ(series(served_web + "\"W2\"}"), 1) << ReadFile(prom);
  EXPECT_EQ(series("corvane_entry_serial_info{name=\"web\",serial=\"W2\"}"), 1);
}

}  // namespace
}  // namespace corvane
