/*
 * Checks how YAML text becomes a Config, at two depths. The LoadTest cases write a file and call
 * Load, so they see the end result: defaults filled in and rules checked, or the joined list of
 * validation messages. The Decode cases hand text straight to Decode and see raw values, zero or
 * unset where nothing was written, and errors that name a line. A few cases build a Config in code
 * and call applyDefaults themselves, to reach the derived fields such as Effective and NameCount.
 * In several of the case tables an empty expected error means that the input must load.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::config {
namespace {

// Durations are compared through their ns field, so expected values are written as seconds times
// this factor. It has to be 64 bits wide: the default poll interval of 300 seconds is already
// 300,000,000,000.
constexpr int64_t kSec = 1'000'000'000;

// The smallest file that passes validation; cases append to it.
constexpr std::string_view kMinimal =
    "server:\n"
    "  base_url: https://certs.example\n"
    "ssl:\n"
    "  - name: web\n"
    "    path: {full: /etc/ssl/web.pem}\n";

// GoogleTest builds a new fixture for each test, so tests do not share a directory. Cases looped
// over inside one test do share it.
class LoadTest : public ::testing::Test {
 protected:
  // The file name is the same on each call, so a loop over cases loads whatever the latest case
  // wrote. Keep the write directly before the Load.
  Result<Config> LoadText(std::string_view yaml) {
    const std::string path = dir_.Join("config.yaml");
    testsupport::WriteFile(path, yaml);
    return Load(path);
  }
  // Success is turned into a marker string because there is no error to read then. A case that
  // loads against expectation therefore fails as a plain string mismatch that shows "<loaded>".
  std::string LoadError(std::string_view yaml) {
    auto cfg = LoadText(yaml);
    return cfg ? "<loaded>" : cfg.error().message();
  }

  // Holds config.yaml for the running test. Tests also use its path directly, for a missing file
  // and to pass a directory where a file is expected.
  testsupport::TempDir dir_;
};

// Many values here differ from the defaults, such as a timeout of 30s against 10s and per_cycle
// against per_entry, so a key that was not read would show up as its default and fail the
// comparison.
TEST_F(LoadTest, DecodesEveryKey) {
  auto cfg = LoadText(R"(
server:
  base_url: https://certs.example
  timeout: 30s
  ca_file: /etc/corvane/ca.pem
  client_cert: /etc/corvane/client.pem
  client_key: /etc/corvane/client.key
  token_file: /etc/corvane/token
poll_interval: 60
sentry:
  dsn: https://key@sentry.example/1
  debug: true
  stacktrace: false
  sample: 0.25
  tracing: off
  default_pii: no
  release: v2
  environment: development
  logs: false
  sync_transport: false
ssl:
  - name: web
    path: {cert: /c.pem, key: /k.pem}
    access: {permissions: 640, owner: www-data, group: ssl-cert}
    trust_file: /etc/corvane/roots.pem
    service:
      - {name: nginx.service, action: reload, check: "127.0.0.1:443", server_name: www.example}
      - name: haproxy.service
  - name: mail
    key_first: yes
    verify: false
    path: {full: /m.pem}
service_actions: per_cycle
)");
  // The fatal form of the assertion matters: it leaves the test at once, and the lines below
  // dereference cfg, which holds no Config after a failed Load.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.BaseURL, "https://certs.example");
  EXPECT_EQ(cfg->Server.Timeout.ns, 30 * kSec);
  EXPECT_EQ(cfg->Server.CAFile, "/etc/corvane/ca.pem");
  EXPECT_EQ(cfg->Server.ClientCert, "/etc/corvane/client.pem");
  EXPECT_EQ(cfg->Server.ClientKey, "/etc/corvane/client.key");
  EXPECT_EQ(cfg->Server.TokenFile, "/etc/corvane/token");
  // A bare integer counts as seconds, so 60 becomes 60,000,000,000 ns.
  EXPECT_EQ(cfg->PollInterval.ns, 60 * kSec);
  const SentryConfig& s = cfg->Sentry;
  EXPECT_EQ(s.DSN, "https://key@sentry.example/1");
  EXPECT_EQ(s.Debug, true);
  EXPECT_EQ(s.StackTrace, false);
  EXPECT_EQ(s.Sample, 0.25);
  // The file says "off" here and "no" for default_pii, so the older YAML boolean words are
  // accepted next to true and false.
  EXPECT_EQ(s.Tracing, false);
  EXPECT_EQ(s.DefaultPII, false);
  EXPECT_EQ(s.Release, "v2");
  EXPECT_EQ(s.Environment, "development");
  EXPECT_EQ(s.Logs, false);
  EXPECT_EQ(s.SyncTransport, false);
  // Fatal as well, since SSL[0] and SSL[1] are indexed below.
  ASSERT_EQ(cfg->SSL.size(), 2u);
  const SSLConfig& web = cfg->SSL[0];
  EXPECT_EQ(web.Path.Cert, "/c.pem");
  EXPECT_EQ(web.Path.Key, "/k.pem");
  EXPECT_FALSE(web.KeyFirst);
  // The digits are read as octal although the file has no leading zero: 640 gives 6*64 + 4*8 + 0 =
  // 416, which is 0640.
  EXPECT_EQ(web.Access.Permissions.Mode, 0640u);
  EXPECT_EQ(web.Access.Owner, "www-data");
  EXPECT_EQ(web.Access.Group, "ssl-cert");
  ASSERT_EQ(web.Service.size(), 2u);
  EXPECT_EQ(web.Service[0].Name, "nginx.service");
  EXPECT_EQ(web.Service[0].Action, "reload");
  // The second service gives only a name, so its action comes from the defaults.
  EXPECT_EQ(web.Service[1].Action, "reload_or_restart");
  EXPECT_EQ(web.Service[0].Check, "127.0.0.1:443");
  EXPECT_EQ(web.Service[0].ServerName, "www.example");
  EXPECT_TRUE(web.Verify);
  EXPECT_EQ(web.TrustFile, "/etc/corvane/roots.pem");
  // The first entry leaves verify out and gets true; this one turns it off explicitly, which the
  // default must not overwrite.
  EXPECT_FALSE(cfg->SSL[1].Verify);
  EXPECT_EQ(cfg->ServiceActions, "per_cycle");
  EXPECT_EQ(cfg->SSL[1].Path.Full, "/m.pem");
  EXPECT_TRUE(cfg->SSL[1].KeyFirst);
  // The mail entry has no access block at all, so the mode falls back to owner-only read and
  // write.
  EXPECT_EQ(cfg->SSL[1].Access.Permissions.Mode, 0600u);
}

// Absent and null keys both take the default, while a written false, 0 or empty string is kept.
// That distinction needs optional fields: a plain bool could not tell "debug: false" from no debug
// key.
TEST_F(LoadTest, DefaultsFillOnlyAbsentValues) {
  auto cfg = LoadText(std::string(kMinimal) +
                      "sentry: {debug: false, sample: 0, release: '', "
                      "stacktrace: ~, logs: null}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.Timeout.ns, 10 * kSec);
  EXPECT_EQ(cfg->PollInterval.ns, 300 * kSec);
  const SentryConfig& s = cfg->Sentry;
  EXPECT_EQ(s.Debug, false);
  EXPECT_EQ(s.Sample, 0.0);
  EXPECT_EQ(s.Release, "");
  // Written as "~" in the file, and logs as "null"; both end up like the keys that are not there
  // at all.
  EXPECT_EQ(s.StackTrace, true);
  EXPECT_EQ(s.Logs, true);
  EXPECT_EQ(s.Tracing, true);
  EXPECT_EQ(s.DefaultPII, true);
  EXPECT_EQ(s.SyncTransport, true);
  EXPECT_EQ(s.Environment, "production");
  EXPECT_EQ(cfg->ServiceActions, "per_entry");
  EXPECT_TRUE(cfg->SSL[0].Verify);

  // The text above sets sample and release explicitly, so their defaults can only be seen on a
  // Config where nothing was set.
  Config zero;
  zero.applyDefaults();
  EXPECT_EQ(zero.Sentry.Sample, 1.0);
  EXPECT_EQ(zero.Sentry.Release, "v1.0.0");
}

// An unquoted integer is taken as decimal seconds, and other text must carry a unit. So 60 would
// be one minute, but quoted "60" is a string and is refused for its missing unit. A leading zero
// does not mean octal: 017 is 17 seconds, not 15. The !!int tag makes even a quoted 7 an integer.
TEST_F(LoadTest, DurationForms) {
  // An empty want_err means that the text must load, and only then is want_timeout looked at. A
  // timeout of 0 or null expects 10 seconds: defaults are filled before validation, so zero acts
  // as unset and never meets the "must be > 0" rule, which catches negative values.
  struct Case {
    std::string yaml;
    int64_t want_timeout;
    std::string want_err;
  } cases[] = {
      {"  timeout: 0\n", 10 * kSec, ""},
      {"  timeout:\n", 10 * kSec, ""},
      {"  timeout: 45\n", 45 * kSec, ""},
      {"  timeout: 017\n", 17 * kSec, ""},
      {"  timeout: 1m30s\n", 90 * kSec, ""},
      {"  timeout: !!int \"7\"\n", 7 * kSec, ""},
      {"  timeout: \"60\"\n", 0, "invalid duration \"60\": missing unit"},
      {"  timeout: 0x10\n", 0, "invalid int duration: invalid syntax"},
      {"  timeout: 1_000\n", 0, "invalid int duration: invalid syntax"},
      {"  timeout: 1.5\n", 0, "invalid duration \"1.5\": missing unit"},
      {"  timeout: -1s\n", 0, "server.timeout must be > 0"},
      {"  timeout: [1]\n", 0, "duration must be a scalar"},
      {"  timeout: {a: 1}\n", 0, "duration must be a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string yaml(kMinimal);
    // The first "ssl:" in kMinimal is the top-level key, so the case's line, indented by two
    // spaces, lands right after base_url and belongs to server. Appended at the end it would fall
    // under the ssl entry instead.
    yaml.insert(yaml.find("ssl:"), c.yaml);
    auto cfg = LoadText(yaml);
    if (c.want_err.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(cfg->Server.Timeout.ns, c.want_timeout);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.want_err);
    }
  }
  // The same rule for a top-level key, which can simply be appended because it starts in the first
  // column.
  EXPECT_EQ(LoadError(std::string(kMinimal) + "poll_interval: -5s\n"),
            "poll_interval must be > 0");
}

// The fleet keys: off when absent, negative durations refused.
TEST_F(LoadTest, FleetKeys) {
  // The yaml is appended to kMinimal. The check runs only when want_err is empty, so the failing
  // cases can leave it as nullptr; a case that should load must supply one, as calling an empty
  // std::function throws.
  struct Case {
    std::string yaml;
    std::string want_err;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"", "",
       [](const Config& c) {
         // Zero is a valid setting for these three, unlike for the timeouts above, and only
         // negative values are refused.
         EXPECT_EQ(c.Splay.ns, 0);
         EXPECT_EQ(c.MetricsFile, "");
         EXPECT_EQ(c.ExpiryWarning.ns, 0);
       }},
      {"splay: 5m\nmetrics_file: /var/lib/node/corvane.prom\n"
       "expiry_warning: 336h\n",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Splay.ns, 300 * kSec);
         EXPECT_EQ(c.MetricsFile, "/var/lib/node/corvane.prom");
         // 336 hours are 14 days, or 1,209,600 seconds.
         EXPECT_EQ(c.ExpiryWarning.ns, 336 * 3600 * kSec);
       }},
      {"", "",
       [](const Config& c) {
         // Without a rollout block nothing is held back by window or hours, yet the threshold on
         // the next line is still filled in with 72 hours, so it can be dereferenced after Load.
         EXPECT_FALSE(c.Rollout.Active());
         EXPECT_EQ(c.Rollout.UrgentBefore->ns, 72 * 3600 * kSec);
         EXPECT_FALSE(c.Rollout.ReloadIsUrgent);
         EXPECT_EQ(c.Server.BackoffMax.ns, 0);
       }},
      {"rollout: {window: 2h, hours: 'Mon-Fri 02:00-05:00', urgent_before: "
       "24h, reload_is_urgent: true}\n",
       "",
       [](const Config& c) {
         // Hours alone are enough to make a rollout active: the following case sets no window, and
         // its hours run past midnight, from 22:00 to 02:00.
         EXPECT_TRUE(c.Rollout.Active());
         EXPECT_EQ(c.Rollout.Window.ns, 7200 * kSec);
         // Fatal because OpenHours is unset when no hours are given and is dereferenced on the
         // next line.
         ASSERT_TRUE(c.Rollout.OpenHours);
         // Counted in minutes from midnight, so 02:00 is 2 * 60 = 120.
         EXPECT_EQ(c.Rollout.OpenHours->start, 120);
         EXPECT_EQ(c.Rollout.UrgentBefore->ns, 24 * 3600 * kSec);
         EXPECT_TRUE(c.Rollout.ReloadIsUrgent);
       }},
      {"rollout: {hours: '*  22:00-02:00'}\n", "",
       [](const Config& c) { EXPECT_TRUE(c.Rollout.Active()); }},
      {"rollout: {window: -1s, hours: 'Mon-Fry 02:00-05:00', urgent_before: "
       "-1h}\n",
       "rollout.window must be >= 0\n"
       "rollout.hours invalid: \"Mon-Fry 02:00-05:00\" (unknown day \"Fry\")\n"
       "rollout.urgent_before must be >= 0",
       nullptr},
      {"splay: -1s\n", "splay must be >= 0", nullptr},
      {"expiry_warning: -1h\n", "expiry_warning must be >= 0", nullptr},
      {"service_timeout: -1s\n", "service_timeout must be >= 0", nullptr},
      // Absent and null are the same: systemctl acts on the unit.
      {"    service:\n      - {name: app, command: [podman, kill, --signal, "
       "HUP, '$(touch x)']}\n      - {name: nginx.service, command: ~}\n",
       "",
       [](const Config& c) {
         // kMinimal ends inside its only ssl entry, so yaml that starts with four spaces continues
         // that entry, and the services show up under SSL[0].
         const auto& svc = c.SSL[0].Service;
         ASSERT_TRUE(svc[0].Command);
         // The command stays a list of separate arguments, and "$(touch x)" comes through as
         // literal text, neither expanded nor split at the space.
         EXPECT_EQ(*svc[0].Command,
                   (std::vector<std::string>{"podman", "kill", "--signal",
                                             "HUP", "$(touch x)"}));
         // A command does not replace the action: with none written, the usual default is still
         // worked out for it.
         EXPECT_EQ(svc[0].Effective, ServiceAction::kReloadOrRestart);
         EXPECT_FALSE(svc[1].Command);
       }},
      {"service_timeout: 2m\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.ServiceTimeout.ns, 120 * kSec);
         // String() prints the zero seconds too, so a duration written as "2m" does not come back
         // in the same spelling.
         EXPECT_EQ(c.ServiceTimeout.String(), "2m0s");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = LoadText(std::string(kMinimal) + c.yaml);
    if (c.want_err.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      c.check(*cfg);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.want_err);
    }
  }
}

// Bare and quoted digits mean the same here, with or without a leading zero, unlike durations,
// where quoting changes the meaning. Zero, an empty string and null all count as unset and give
// 0600, so a mode of 0 cannot be asked for.
TEST_F(LoadTest, PermissionForms) {
  struct Case {
    std::string value;
    uint32_t want;
    std::string want_err;
  } cases[] = {
      {"640", 0640, ""},
      {"0640", 0640, ""},
      {"\"640\"", 0640, ""},
      {"0", 0600, ""},
      {"\"\"", 0600, ""},
      {"~", 0600, ""},
      {"9", 0,
       "invalid permissions \"9\" (expected octal digits like 644): invalid "
       "syntax"},
      {"[644]", 0, "permissions must be a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The four leading spaces make access part of the web entry that kMinimal leaves open at its
    // end.
    auto cfg = LoadText(std::string(kMinimal) +
                        "    access: {permissions: " + c.value + "}\n");
    if (c.want_err.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(cfg->SSL[0].Access.Permissions.Mode, c.want);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.want_err);
    }
  }
}

// The whole message is compared, so a missing, extra or reordered line fails the case. Server
// problems come first, then poll_interval, then the entries by index, and service_actions after
// them. An empty or comment-only file is no syntax error; it decodes to nothing and fails on the
// required keys.
TEST_F(LoadTest, ValidationCollectsEveryProblemInOrder) {
  // Inputs that are fine sit among the bad ones and must add no line: action none, the unit name
  // a-b, the check "[::1]:443" and on_failure retry. Order within an entry matters too: a bad
  // action is listed before a name that starts with a dash, and a service's test before the
  // entry's on_failure.
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"empty file", "",
       "server.base_url is required\nssl list must not be empty"},
      {"comments only", "# nothing\n",
       "server.base_url is required\nssl list must not be empty"},
      {"empty document", "---\n",
       "server.base_url is required\nssl list must not be empty"},
      {"unknown keys only", "other: 1\nserverx: {base_url: x}\n",
       "server.base_url is required\nssl list must not be empty"},
      {"cert only with key_first",
       "server: {base_url: u}\nssl:\n  - name: a\n    key_first: true\n"
       "    path: {cert: /c}\n",
       "ssl[0].path: either full is set OR both cert and key are required\n"
       "ssl[0].key_first is only valid when path.full is set"},
      {"services",
       "server: {base_url: u}\nssl:\n  - name: a\n    path: {full: /f}\n"
       "    service:\n      - {action: Reload}\n      - {name: b, action: ' "
       "'}\n"
       "      - {name: c, action: none}\n",
       "ssl[0].service[0].name is required\n"
       "ssl[0].service[0].action invalid: \"Reload\"\n"
       "ssl[0].service[1].action invalid: \" \""},
      {"trust roots that would not be checked",
       "server: {base_url: u}\nssl:\n  - name: a\n    path: {full: /f}\n"
       "    verify: false\n    trust_file: /etc/roots.pem\n",
       "ssl[0].trust_file is only valid when verify is true"},
      {"client key without certificate",
       "server: {base_url: u, client_key: /k}\n",
       "server.client_cert and server.client_key must be set together\n"
       "ssl list must not be empty"},
      {"client certificate without key",
       "server: {base_url: u, client_cert: /c, timeout: -1s}\n"
       "ssl:\n  - {name: a, path: {full: /f}}\n",
       "server.timeout must be > 0\n"
       "server.client_cert and server.client_key must be set together"},
      {"unit names that read as options",
       "server: {base_url: u}\nssl:\n  - name: a\n    path: {full: /f}\n"
       "    service:\n      - {name: --version, action: Reload}\n"
       "      - {name: '-', action: none}\n      - {name: a-b}\n",
       "ssl[0].service[0].action invalid: \"Reload\"\n"
       "ssl[0].service[0].name must not start with \"-\"\n"
       "ssl[0].service[1].name must not start with \"-\""},
      {"everything at once",
       "server: {timeout: -1s}\npoll_interval: -1\nssl:\n  - path: {key: /k}\n"
       "  - name: b\n    path: {cert: /c, key: /k}\n    key_first: true\n"
       "    service: [{}]\n",
       "server.base_url is required\nserver.timeout must be > 0\n"
       "poll_interval must be > 0\nssl[0].name is required\n"
       "ssl[0].path: either full is set OR both cert and key are required\n"
       "ssl[1].key_first is only valid when path.full is set\n"
       "ssl[1].service[0].name is required"},
      {"back-off shorter than the poll interval",
       "server: {base_url: u, backoff_max: 1m}\npoll_interval: 5m\n"
       "ssl:\n  - {name: a, path: {full: /f}}\n",
       "server.backoff_max must be 0 or >= poll_interval"},
      {"service checks and the action mode",
       "server: {base_url: u}\nservice_actions: Per_Cycle\nssl:\n  - name: a\n"
       "    path: {full: /f}\n    service:\n      - {name: b, check: host}\n"
       "      - {name: c, check: 'host:0'}\n      - {name: d, check: "
       "'::1:443'}\n"
       "      - {name: e, check: 'h:443', server_name: x}\n"
       "      - {name: f, check: '[::1]:443'}\n",
       "ssl[0].service[0].check invalid: \"host\" (expected HOST:PORT)\n"
       "ssl[0].service[1].check invalid: \"host:0\" (expected HOST:PORT)\n"
       "ssl[0].service[2].check invalid: \"::1:443\" (expected HOST:PORT)\n"
       "service_actions invalid: \"Per_Cycle\""},
      {"failure policy and consumer tests",
       "server: {base_url: u}\nssl:\n  - name: a\n    on_failure: Rollback\n"
       "    path: {full: /f}\n    service:\n      - {name: b, test: ['', -t]}\n"
       "      - {name: c, test: [nginx, -t]}\n"
       "  - {name: d, on_failure: rollback, path: {full: /g}}\n"
       "  - {name: e, on_failure: retry, path: {full: /h}}\n",
       "ssl[0].service[0].test: the program must not be empty\n"
       "ssl[0].on_failure invalid: \"Rollback\""},
      {"commands in place of systemctl",
       "server: {base_url: u}\nssl:\n  - name: a\n    path: {full: /f}\n"
       "    service:\n      - {name: b, command: []}\n"
       "      - {name: c, command: ['', HUP]}\n"
       "      - {name: d, command: [kill, -HUP, '1'], action: try_restart}\n"
       "      - {name: e, command: [x], action: try_reload_or_restart}\n"
       "      - {name: f, command: [x], action: none}\n"
       "      - {name: g, command: ~, action: try_restart}\n",
       "ssl[0].service[0].command: the program must not be empty\n"
       "ssl[0].service[1].command: the program must not be empty\n"
       "ssl[0].service[2].action \"try_restart\" is only valid without "
       "command\n"
       "ssl[0].service[3].action \"try_reload_or_restart\" is only valid "
       "without command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadText(c.yaml);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.want);
    // Each problem must also be a member of its own, not just a line in one long text. The
    // messages are joined by newlines, so the count is newlines plus one: the empty file expects
    // one newline and therefore two members.
    EXPECT_EQ(cfg.error().members().size(),
              static_cast<size_t>(
                  std::count(c.want.begin(), c.want.end(), '\n') + 1));
  }
}

// Each output is decoded with its own access, unset fields taking the
// entry's; path-only keys stay empty.
TEST_F(LoadTest, OutputsDecodeAndTakeTheEntrysAccess) {
  // The first output sets only a mode, the second only an owner and group, and the last two set
  // none of the three, so the fallback to the entry's access is seen field by field.
  auto cfg = LoadText(R"(
server: {base_url: u}
ssl:
  - name: web
    access: {permissions: 640, owner: www-data, group: ssl-cert}
    outputs:
      - {path: /etc/nginx/web.pem, content: fullchain, mode: 644}
      - {path: /etc/nginx/web.key, content: key, key_encoding: traditional,
         owner: root, group: root}
      - {path: /etc/haproxy/web.pem, content: bundle, key_first: true}
      - {path: /etc/java/web.p12, content: bundle, format: pkcs12,
         password_file: /etc/corvane/p12.pass}
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& out = cfg->SSL[0].Outputs;
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Content, OutputContent::kFullchain);
  // No format was written, so the output gets PEM.
  EXPECT_EQ(out[0].Format, OutputFormat::kPEM);
  EXPECT_EQ(out[0].Mode.Mode, 0644u);
  // Taken from the entry, although this output has its own mode: one field set on the output does
  // not switch off the fallback for the others.
  EXPECT_EQ(out[0].Owner, "www-data");
  EXPECT_EQ(out[0].Group, "ssl-cert");
  EXPECT_EQ(out[1].Encoding, KeyEncoding::kTraditional);
  // The reverse case: the mode is the entry's 640, while owner and group are the output's own
  // root.
  EXPECT_EQ(out[1].Mode.Mode, 0640u);
  EXPECT_EQ(out[1].Owner, "root");
  EXPECT_EQ(out[1].Group, "root");
  // The bundle names no key encoding and gets PKCS8; only the second output asks for the
  // traditional form.
  EXPECT_EQ(out[2].Encoding, KeyEncoding::kPKCS8);
  EXPECT_TRUE(out[2].KeyFirst);
  EXPECT_EQ(out[3].Format, OutputFormat::kPKCS12);
  EXPECT_EQ(out[3].PasswordFile, "/etc/corvane/p12.pass");
  EXPECT_TRUE(cfg->SSL[0].Path.Full.empty());
}

// Messages carry the index of the entry and of the output, so a problem can be traced to one line
// of the list. For a repeated path it is the later output that is reported, with the earlier one
// named: index 2 points back at index 0.
TEST_F(LoadTest, OutputsAreValidatedPerOutput) {
  // Ends with the entry still open, so the text of each case has to be indented by four spaces to
  // belong to it.
  constexpr std::string_view kHead =
      "server: {base_url: u}\nssl:\n  - name: a\n";
  // One output can give several messages: a key in pkcs12 without a password file is told of both
  // the format and the file. An unknown format such as "PEM" gives just its own message. An empty
  // outputs list counts as no outputs, so the rule about path applies.
  struct Case {
    std::string name;
    std::string entry;  // the entry's further lines
    std::string want;   // "" = loads
  } cases[] = {
      {"every kind that is allowed",
       "    outputs:\n"
       "      - {path: /c.der, content: cert, format: der}\n"
       "      - {path: /ca.der, content: ca, format: der}\n"
       "      - {path: /k.der, content: key, format: der, key_encoding: "
       "traditional}\n"
       "      - {path: /ch.pem, content: chain}\n"
       "      - {path: /b.p12, content: bundle, format: pkcs12, "
       "password_file: /p}\n",
       ""},
      {"path and outputs",
       "    path: {full: /f}\n    outputs: [{path: /c, content: cert}]\n",
       "ssl[0]: either path or outputs, not both"},
      {"neither", "    outputs: []\n",
       "ssl[0].path: either full is set OR both cert and key are required"},
      {"entry key_first",
       "    key_first: true\n    outputs: [{path: /c, content: cert}]\n",
       "ssl[0].key_first is only valid when path.full is set"},
      {"path and content",
       "    outputs:\n      - {content: cert}\n      - {path: rel, content: "
       "Cert}\n"
       "      - {path: /x}\n",
       "ssl[0].outputs[0].path is required\n"
       "ssl[0].outputs[1].path must be absolute: \"rel\"\n"
       "ssl[0].outputs[1].content invalid: \"Cert\" (expected cert, chain, "
       "fullchain, key, bundle or ca)\n"
       "ssl[0].outputs[2].content is required"},
      {"formats",
       "    outputs:\n      - {path: /a, content: fullchain, format: der}\n"
       "      - {path: /b, content: key, format: pkcs12}\n"
       "      - {path: /c, content: cert, format: PEM}\n"
       "      - {path: /d, content: bundle, format: pkcs12}\n",
       "ssl[0].outputs[0].format: der is only valid for content cert, ca or "
       "key\n"
       "ssl[0].outputs[1].format: pkcs12 is only valid for content bundle\n"
       "ssl[0].outputs[1].password_file is required for format pkcs12\n"
       "ssl[0].outputs[2].format invalid: \"PEM\" (expected pem, der or "
       "pkcs12)\n"
       "ssl[0].outputs[3].password_file is required for format pkcs12"},
      {"key options",
       "    outputs:\n      - {path: /a, content: cert, key_encoding: "
       "pkcs8}\n"
       "      - {path: /b, content: key, key_encoding: pkcs1}\n"
       "      - {path: /c, content: fullchain, key_first: true}\n"
       "      - {path: /d, content: bundle, format: pkcs12, password_file: "
       "/p, key_encoding: traditional, key_first: true}\n"
       "      - {path: /e, content: key, password_file: /p}\n",
       "ssl[0].outputs[0].key_encoding is only valid for content key or "
       "bundle\n"
       "ssl[0].outputs[1].key_encoding invalid: \"pkcs1\" (expected pkcs8 or "
       "traditional)\n"
       "ssl[0].outputs[2].key_first is only valid for content bundle in pem\n"
       "ssl[0].outputs[3].key_encoding is not valid with format pkcs12\n"
       "ssl[0].outputs[3].key_first is only valid for content bundle in pem\n"
       "ssl[0].outputs[4].password_file is only valid for format pkcs12"},
      {"a path twice",
       "    outputs:\n      - {path: /a, content: cert}\n"
       "      - {path: /b, content: key}\n      - {path: /a, content: "
       "chain}\n",
       "ssl[0].outputs[2].path: \"/a\" is also ssl[0].outputs[0].path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table writes success as an empty string, which is mapped here to the marker that
    // LoadError returns.
    EXPECT_EQ(LoadError(std::string(kHead) + c.entry),
              c.want.empty() ? "<loaded>" : c.want);
  }
}

// The file takes the four names byte for byte; what a unit is told is read
// leniently (trimmed, lowered), which only a configuration built in code
// gets to rely on.
TEST_F(LoadTest, ActionsAreDecodedOnceAndValidatedExactly) {
  // Reading and accepting are separate columns because they can differ: "Reload" is understood as
  // kReload, but a file containing it does not load. Text that stays unknown after trimming and
  // lowering, such as "reload-or-restart", gives kUnknown, while text that trims to nothing gives
  // the default.
  struct Case {
    const char* written;
    ServiceAction effective;
    bool loads;
  } cases[] = {
      {"", ServiceAction::kReloadOrRestart, true},
      {"none", ServiceAction::kNone, true},
      {"reload", ServiceAction::kReload, true},
      {"restart", ServiceAction::kRestart, true},
      {"reload_or_restart", ServiceAction::kReloadOrRestart, true},
      {"Reload", ServiceAction::kReload, false},
      {" restart\t", ServiceAction::kRestart, false},
      {"NONE\u00a0", ServiceAction::kNone, false},
      {" ", ServiceAction::kReloadOrRestart, false},
      {"reload-or-restart", ServiceAction::kUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("action '") + c.written + "'");
    // Checked first without any file, so a failure here points at the reading of the text and not
    // at Load.
    EXPECT_EQ(EffectiveAction(c.written), c.effective);
    // Double quotes keep the blanks around the text. Unquoted, YAML would strip them, and "
    // restart" would reach validation as a valid name.
    auto cfg = LoadText(std::string(kMinimal) + "    service: [{name: u, " +
                        "action: \"" + c.written + "\"}]\n");
    // Fatal, so that the expectations below do not run on a case whose outcome is already wrong.
    ASSERT_EQ(cfg.has_value(), c.loads);
    if (cfg) {
      EXPECT_EQ(cfg->SSL[0].Service[0].Effective, c.effective);
      // ActionName gives back the exact spelling the file uses. An empty action has no spelling of
      // its own, so the name of the default is expected.
      EXPECT_EQ(ActionName(c.effective),
                *c.written ? c.written : "reload_or_restart");
    }

    // Built in code, the same text goes through applyDefaults only.
    Config built;
    built.SSL.resize(1);
    built.SSL[0].Service.resize(1);
    built.SSL[0].Service[0].Name = "u";
    built.SSL[0].Service[0].Action = c.written;
    // Effective is a derived field: setting Action does not update it. Code that builds a Config
    // by hand must call applyDefaults before it relies on Effective.
    EXPECT_EQ(built.SSL[0].Service[0].Effective, ServiceAction::kUnknown);
    built.applyDefaults();
    EXPECT_EQ(built.SSL[0].Service[0].Effective, c.effective);
  }
}

// ServiceActions keeps the text from the file, and ServiceActionTiming is the enum worked out from
// it. A missing key gives the same timing as per_entry.
TEST_F(LoadTest, ServiceActionsTiming) {
  struct Case {
    const char* line;
    ActionTiming timing;
  } cases[] = {
      {"", ActionTiming::kPerEntry},
      {"service_actions: per_entry\n", ActionTiming::kPerEntry},
      {"service_actions: per_cycle\n", ActionTiming::kPerCycle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto cfg = LoadText(std::string(kMinimal) + c.line);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ServiceActionTiming, c.timing);
  }
}

// Entries sharing a name are counted and linked once per configuration, so
// that a cycle never scans the list for a name.
TEST(Namesakes, CountedAndLinkedInListOrder) {
  Config cfg;
  // One name three times and two names once, with the repeats not next to each other, so a link
  // has to skip over entries with other names.
  for (const char* name : {"a", "b", "a", "c", "a"}) {
    cfg.SSL.emplace_back().Name = name;
  }
  cfg.applyDefaults();
  constexpr size_t kNone = SSLConfig::kNoNamesake;
  // The three entries named "a" sit at 0, 2 and 4. Each of them holds the full count of 3, not its
  // position among them.
  const size_t counts[] = {3, 1, 3, 1, 3};
  // Links only lead forward: 0 goes to 2, 2 to 4, and 4 ends the chain with kNoNamesake, as do "b"
  // and "c", which have no namesake.
  const size_t next[] = {2, kNone, 4, kNone, kNone};
  for (size_t i = 0; i < cfg.SSL.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cfg.SSL[i].NameCount, counts[i]);
    EXPECT_EQ(cfg.SSL[i].NextNamesake, next[i]);
  }
}

// With full set, the rule that cert and key come together no longer applies, so a cert without a
// key is accepted. It is also what makes key_first valid.
TEST_F(LoadTest, FullPathAcceptsAnyCertKeyAndKeyFirst) {
  auto cfg = LoadText(
      "server: {base_url: u}\nssl:\n"
      "  - {name: a, key_first: true, path: {full: /f, cert: /c}}\n");
  EXPECT_TRUE(cfg) << cfg.error().message();
}

// Unknown keys are still ignored, but Load names each by its full path, in
// document order, for the caller to warn of: typos of known keys at every
// level, inside list items, merged in through an alias, and under a key
// whose value is null. A failed Load reports none.
TEST_F(LoadTest, NamesUnknownKeysByTheirFullPath) {
  const std::string path = dir_.Join("config.yaml");
  testsupport::WriteFile(path,
                         "server:\n"
                         "  base_url: https://certs.example\n"
                         "  timeot: 5s\n"
                         "poll_intervall: 60\n"
                         "defaults: &d {access: {permission: 640}}\n"
                         "sentry:\n"
                         "ssl:\n"
                         "  - name: web\n"
                         "    path: {full: /etc/ssl/web.pem, chain: /c}\n"
                         "    service: [{name: nginx.service, acton: reload}]\n"
                         "  - <<: *d\n"
                         "    name: mail\n"
                         "    path: {full: /etc/ssl/mail.pem}\n");
  // Starts with a leftover value to show that a successful Load replaces the contents of the
  // vector and does not append to them.
  std::vector<std::string> unknown{"stale"};
  auto cfg = Load(path, &unknown);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->PollInterval.ns, 300 * kSec);  // the typo is not read
  // An unknown key is named once and nothing beneath it is listed, hence plain "defaults". Its
  // misspelled permission still turns up, but as part of ssl[1], where the merge brings it into a
  // block that is read.
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         "server.timeot", "poll_intervall", "defaults",
                         "ssl[0].path.chain", "ssl[0].service[0].acton",
                         "ssl[1].access.permission"}));
  // The 640 sits under a misspelled key, so it is not read and the default mode applies.
  EXPECT_EQ(cfg->SSL[1].Access.Permissions.Mode, 0600u);

  // The second half checks the failing path: the file has an unknown key but lacks base_url and
  // ssl, so validation refuses it, and the vector must keep what the caller had in it.
  unknown = {"stale"};
  testsupport::WriteFile(path, "poll_intervall: 60\n");
  EXPECT_FALSE(Load(path, &unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{"stale"});
}

// The two failures come from different steps. A missing file fails when it is opened, whereas a
// directory can be opened for reading on Linux and fails only at the read, so the message begins
// with another verb.
TEST_F(LoadTest, ReadErrorNamesThePath) {
  const std::string missing = dir_.Join("missing.yaml");
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "open " + missing + ": No such file or directory");
  cfg = Load(dir_.path());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "read " + dir_.path() + ": Is a directory");
}

TEST(Decode, WrongKindsNameLineAndKey) {
  // Scalar types are strict here: quoted "true" and the number 1 are not booleans, and quoted
  // '0.5' is not a number.
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"ssl: 5\n", "yaml: line 1: ssl: expected a sequence, got \"5\""},
      {"# c\nserver: [1]\n",
       "yaml: line 2: server: expected a mapping, got a sequence"},
      {"server:\n  - 1\n",
       "yaml: line 1: server: expected a mapping, got a sequence"},
      {"server: &s {base_url: x}\nssl: *s\n",
       "yaml: line 2: ssl: expected a sequence, got a mapping"},
      {"ssl:\n  - name: {a: 1}\n",
       "yaml: line 2: ssl[0].name: expected a string, got a mapping"},
      {"ssl:\n  - {}\n  - key_first: maybe\n",
       "yaml: line 3: ssl[1].key_first: expected a boolean, got \"maybe\""},
      {"ssl:\n  - key_first: \"true\"\n",
       "yaml: line 2: ssl[0].key_first: expected a boolean, got \"true\""},
      {"ssl:\n  - key_first: 1\n",
       "yaml: line 2: ssl[0].key_first: expected a boolean, got \"1\""},
      {"sentry:\n  sample: abc\n",
       "yaml: line 2: sentry.sample: expected a number, got \"abc\""},
      {"sentry:\n  sample: '0.5'\n",
       "yaml: line 2: sentry.sample: expected a number, got \"0.5\""},
      {"sentry:\n  debug:\n    - x\n",
       "yaml: line 2: sentry.debug: expected a boolean, got a sequence"},
      {"ssl:\n  - service: [[x]]\n",
       "yaml: line 2: ssl[0].service[0]: expected a mapping, got a sequence"},
      {"- a\n", "yaml: line 1: expected a mapping, got a sequence"},
      {"just text\n", "yaml: line 1: expected a mapping, got \"just text\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Decode does not validate, so these texts can leave out required keys and still reach the
    // kind check.
    auto cfg = Decode(c.yaml);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

// A string field takes any plain scalar as it is written, so 123 and true become text. Null is
// recognised as "~", in several letter cases and as an empty value, but only unquoted: the quoted
// "~" of dsn stays a one-character string.
TEST(Decode, ScalarForms) {
  auto cfg = Decode(R"(
server: {base_url: 123, timeout: ~}
poll_interval: NULL
sentry: {dsn: "~", release: true, environment: Null, sample: , debug: Y, logs: OFF}
ssl:
  -
  - name: null
    key_first: on
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.BaseURL, "123");
  // Zero and not 10 seconds, because Decode leaves the defaults out.
  EXPECT_EQ(cfg->Server.Timeout.ns, 0);
  EXPECT_EQ(cfg->PollInterval.ns, 0);
  EXPECT_EQ(cfg->Sentry.DSN, "~");
  EXPECT_EQ(cfg->Sentry.Release, "true");
  // Null leaves an optional field unset, which is what lets applyDefaults fill it later.
  EXPECT_FALSE(cfg->Sentry.Environment.has_value());
  EXPECT_FALSE(cfg->Sentry.Sample.has_value());
  EXPECT_EQ(cfg->Sentry.Debug, true);
  EXPECT_EQ(cfg->Sentry.Logs, false);
  ASSERT_EQ(cfg->SSL.size(), 2u);  // a null item is a zero entry
  // A null for a plain string field leaves it empty; the word "null" does not become the name.
  EXPECT_EQ(cfg->SSL[1].Name, "");
  EXPECT_TRUE(cfg->SSL[1].KeyFirst);
}

// Floats accept more spellings than durations do: 0x10 is 16, 0o17 is 1*8 + 7 = 15 and underscores
// are skipped, while a timeout of 0x10 or 1_000 is refused.
TEST(Decode, SampleNumbers) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"1", 1},        {"0.5", 0.5},           {".5", 0.5},
      {"1.", 1},       {"1e-3", 0.001},        {"+2", 2},
      {"-1.5", -1.5},  {"0x10", 16},           {"0o17", 15},
      {"1_000", 1000}, {"!!float 0.25", 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = Decode("sentry: {sample: " + c.text + "}\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Exact equality works because the parsed text and the literal round to the same double. A
    // parser that built 1e-3 up with rounding errors would fail here.
    EXPECT_EQ(cfg->Sentry.Sample, c.want);
  }
  auto inf = Decode("sentry: {sample: -.inf}\n");
  ASSERT_TRUE(inf);
  // Infinity is a valid YAML float when it is spelled out. The number 1e999 below is refused
  // instead, as it is too large for a double and must not turn into infinity unnoticed.
  EXPECT_TRUE(std::isinf(*inf->Sentry.Sample));
  EXPECT_FALSE(Decode("sentry: {sample: 1e999}\n"));
}

// The templates key is not a known one and only serves to hold the anchors. Unknown keys are
// ignored, but their contents can still be reached through aliases.
TEST(Decode, AnchorsAliasesAndMergeKeys) {
  auto cfg = Decode(R"(
templates:
  entry: &entry
    path: {full: /etc/ssl/site.pem}
    access: {permissions: 640, owner: www}
    service: &services [{name: nginx.service}]
ssl:
  - <<: *entry
    name: a
  - <<: *entry
    name: b
    access: {owner: root}
  - name: c
    path: {cert: /c, key: /k}
    service: *services
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->SSL.size(), 3u);
  EXPECT_EQ(cfg->SSL[0].Name, "a");
  EXPECT_EQ(cfg->SSL[0].Path.Full, "/etc/ssl/site.pem");
  EXPECT_EQ(cfg->SSL[0].Access.Permissions.Mode, 0640u);
  // A key written next to the merge replaces the merged value as a whole.
  EXPECT_EQ(cfg->SSL[1].Access.Owner, "root");
  // The template's 640 is gone along with the rest of its access block, and as Decode fills no
  // defaults, the mode is 0 and not 0600.
  EXPECT_EQ(cfg->SSL[1].Access.Permissions.Mode, 0u);
  EXPECT_EQ(cfg->SSL[1].Path.Full, "/etc/ssl/site.pem");
  // The anchor sits inside another anchored block and is used here on its own, without a merge.
  ASSERT_EQ(cfg->SSL[2].Service.size(), 1u);
  EXPECT_EQ(cfg->SSL[2].Service[0].Name, "nginx.service");
}

// Duplicates are looked for at every depth shown, also below unknown keys, and by the key's value:
// plain name and quoted "name" collide. The line given is that of the second occurrence.
TEST(Decode, SyntaxErrorsNameTheLine) {
  // For errors whose wording is left open, want stops after the line number. Text with a NUL in it
  // needs its length spelled out, 5 + 1 + 5 = 11 bytes, since std::string would otherwise end at
  // the NUL and the case would test harmless input.
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"server:\n  base_url: a\n  base_url: b\n",
       "yaml: line 3: duplicate key"},
      {"ssl:\n  - name: a\n    name: b\n", "yaml: line 3: duplicate key"},
      {"server: {}\nssl: []\nserver: {}\n", "yaml: line 3: duplicate key"},
      {"sentry: {dsn: a, dsn: b}\n", "yaml: line 1: duplicate key"},
      {"ssl:\n  - service:\n      - {name: a, \"name\": b}\n",
       "yaml: line 3: duplicate key"},
      {"extra:\n  deeper:\n    k: 1\n    k: 2\n",
       "yaml: line 4: duplicate key"},
      {"server: {base_url: [\n", "yaml: line 2: "},
      {"a: *missing\n", "yaml: line 1: "},
      {"a: &x [*x]\n", "yaml: line 1: "},
      // The reader would stop at the NUL and drop the rest of the file.
      {std::string("a: 1\n\0b: 2\n", 11),
       "yaml: line 2: character U+0000 is not allowed"},
      // The reader would loop forever on these.
      {"a: 1\n%YAML\xdb 1.2\n", "yaml: line 2: invalid UTF-8"},
      {"%\"\xa6", "yaml: line 1: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Decode(c.yaml);
    ASSERT_FALSE(cfg);
    // Compares only as many characters as want has, which makes want a prefix. The full message is
    // printed on failure, because the comparison alone would show it cut off.
    EXPECT_EQ(cfg.error().message().substr(0, c.want.size()), c.want)
        << cfg.error().message();
  }
}

// What follows the second "---" has an unclosed bracket and a malformed directive, so this passes
// only if reading stops at the end of the first document.
TEST(Decode, ReadsOnlyTheFirstDocument) {
  auto cfg = Decode("server: {base_url: u}\n---\nserver: [\n...\n%%%\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.BaseURL, "u");
}

// Each input has to come back as an ordinary error: no crash, no endless loop and nothing printed
// by the YAML reader on the way.
TEST(Decode, HostileInputFailsQuietlyAndFast) {
  // Nine nested levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    // Each round refers ten times to the list before it: for i = 1 the line is "a1: &a1 [*a0, *a0,
    // ...]". The text grows by one short line per level, while the expanded size grows tenfold.
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j)
      bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // Balanced brackets, so the text is well formed and must be refused for its depth. Following it
  // by plain recursion could run out of stack.
  const std::string deep =
      "a: " + std::string(100'000, '[') + std::string(100'000, ']');
  // The two entries with a NUL byte give their lengths, 4 and 5, so that the bytes from the NUL
  // onwards are part of the input.
  const std::string inputs[] = {bomb,
                                deep,
                                std::string("\xff\xfe\x00\x01", 4),
                                std::string("a: \0\n", 5),
                                "{",
                                "\t- a\n"};
  // A steady clock, so that a change of the system time during the run cannot distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  // Capture has to begin before the first Decode and end with GetCapturedStderr, which also gives
  // stderr back to the process.
  testing::internal::CaptureStderr();
  for (const auto& in : inputs) EXPECT_FALSE(Decode(in));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // One limit for all the inputs together. Scaled adjusts it, so the bound is not a fixed five
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(std::chrono::seconds(5)));
  // The loop above only asks for some failure. This makes sure that the bomb is refused for its
  // expanded size and not for an unrelated syntax error.
  EXPECT_EQ(Decode(bomb).error().message(),
            "yaml: document too large after expanding aliases");
}

}  // namespace
}  // namespace corvane::config
