// The example configuration shipped with the package: it must load with the
// real loader, name every key, and give each optional key exactly the value
// it defaults to when left out (its comments say so).
#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::config {
namespace {

// Checks one example file in three ways: through Load, as plain text, and through Decode alone.
// The tests share only this path and keep no state, so they can run in any order. The first looks
// at values the full loader returns, the second searches the text for key names, and the third
// compares the decoded values with a Config filled by applyDefaults. A change to the example, to
// the set of keys or to a default may therefore need a matching change here.
const std::string kExample = CORVANE_SOURCE_DIR "/examples/config.yaml";

TEST(ExampleConfig, LoadsWithTheRealLoader) {
  auto cfg = Load(kExample);
  // Fatal, because the lines below dereference cfg; on failure the loader's own message is
  // printed.
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server.BaseURL, "https://certs.example.com");
  // Guards the indexes 0 to 2 used below. The entries differ in layout: the first has one full
  // path, the second a separate key path, the third a list of outputs.
  ASSERT_EQ(cfg->SSL.size(), 3u);
  EXPECT_EQ(cfg->SSL[0].Path.Full, "/etc/ssl/private/www.example.com.pem");
  EXPECT_EQ(cfg->SSL[1].Path.Key, "/etc/postfix/tls/mail.example.com.key");
  // The mode is octal: 0640 is 6*64 + 4*8 = 416, so a value read as decimal 640 would fail here.
  EXPECT_EQ(cfg->SSL[1].Access.Permissions.Mode, 0640u);
  EXPECT_EQ(cfg->SSL[1].Access.Group, "postfix");
  ASSERT_EQ(cfg->SSL[1].Service.size(), 1u);
  EXPECT_EQ(cfg->SSL[1].Service[0].Action, "reload");
  ASSERT_EQ(cfg->SSL[2].Outputs.size(), 4u);
  EXPECT_EQ(cfg->SSL[2].Outputs[3].Format, OutputFormat::kPKCS12);
}

// The list is kept by hand: a new configuration key is covered only once it is added below. The
// newline or space required before a key stops a longer name from counting for a shorter one, so
// "server_name:" does not satisfy "name:".
TEST(ExampleConfig, NamesEveryKey) {
  const std::string text = testsupport::ReadFile(kExample);
  for (const char* key : {"server:",
                          "base_url:",
                          "timeout:",
                          "poll_interval:",
                          "sentry:",
                          "dsn:",
                          "debug:",
                          "stacktrace:",
                          "sample:",
                          "tracing:",
                          "default_pii:",
                          "release:",
                          "environment:",
                          "logs:",
                          "sync_transport:",
                          "ssl:",
                          "name:",
                          "path:",
                          "full:",
                          "cert:",
                          "key:",
                          "key_first:",
                          "access:",
                          "permissions:",
                          "owner:",
                          "group:",
                          "service:",
                          "action:",
                          "splay:",
                          "metrics_file:",
                          "expiry_warning:",
                          "verify:",
                          "check:",
                          "server_name:",
                          "service_actions:",
                          "backoff_max:",
                          "rollout:",
                          "window:",
                          "hours:",
                          "urgent_before:",
                          "reload_is_urgent:",
                          "on_failure:",
                          "service_timeout:",
                          "test:",
                          "command:",
                          "outputs:",
                          "content:",
                          "format:",
                          "key_encoding:",
                          "password_file:",
                          "mode:"}) {
    // Names the key in a failure message. The check does not end the loop, so one run reports
    // every absent key.
    SCOPED_TRACE(key);
    // At the start of a line, after indentation or after "- ".
    EXPECT_TRUE(text.find(std::string("\n") + key) != std::string::npos ||
                text.find(std::string(" ") + key) != std::string::npos);
  }
}

TEST(ExampleConfig, WritesOutTheDefaults) {
  // Decoded only: what the file itself says, before any default applies.
  auto raw = Decode(testsupport::ReadFile(kExample));
  ASSERT_TRUE(raw) << raw.error().message();
  Config want;
  // One entry with one service gives applyDefaults elements to fill, and makes
  // want.SSL[0].Service[0] valid to read below.
  want.SSL.resize(1);
  want.SSL[0].Service.resize(1);
  want.applyDefaults();

  EXPECT_EQ(raw->Server.Timeout, want.Server.Timeout);
  EXPECT_EQ(raw->PollInterval, want.PollInterval);
  const SentryConfig& got = raw->Sentry;
  // Expected values written as literals, here and below, do not follow applyDefaults; those read
  // from want do.
  EXPECT_EQ(got.DSN, "");
  EXPECT_EQ(got.Debug, want.Sentry.Debug);
  EXPECT_EQ(got.StackTrace, want.Sentry.StackTrace);
  EXPECT_EQ(got.Sample, want.Sentry.Sample);
  EXPECT_EQ(got.Tracing, want.Sentry.Tracing);
  EXPECT_EQ(got.DefaultPII, want.Sentry.DefaultPII);
  EXPECT_EQ(got.Release, want.Sentry.Release);
  EXPECT_EQ(got.Environment, want.Sentry.Environment);
  EXPECT_EQ(got.Logs, want.Sentry.Logs);
  EXPECT_EQ(got.SyncTransport, want.Sentry.SyncTransport);

  EXPECT_EQ(raw->Rollout.Window, want.Rollout.Window);
  EXPECT_EQ(raw->Rollout.Hours, want.Rollout.Hours);
  EXPECT_EQ(raw->Rollout.UrgentBefore, want.Rollout.UrgentBefore);
  EXPECT_EQ(raw->Rollout.ReloadIsUrgent, want.Rollout.ReloadIsUrgent);

  // Only the first entry is held to the defaults; the second sets values of its own, such as the
  // group postfix.
  ASSERT_FALSE(raw->SSL.empty());
  const SSLConfig& entry = raw->SSL[0];
  EXPECT_EQ(entry.KeyFirst, false);
  EXPECT_EQ(entry.Access.Permissions.Mode, want.SSL[0].Access.Permissions.Mode);
  EXPECT_EQ(entry.Access.Owner, "");
  EXPECT_EQ(entry.Access.Group, "");
  ASSERT_EQ(entry.Service.size(), 1u);
  EXPECT_EQ(entry.Service[0].Action, want.SSL[0].Service[0].Action);
  EXPECT_EQ(entry.Verify, want.SSL[0].Verify);
  EXPECT_EQ(entry.Service[0].Check, "");
  EXPECT_EQ(entry.Service[0].ServerName, "");
  EXPECT_EQ(raw->ServiceActions, want.ServiceActions);
}

}  // namespace
}  // namespace corvane::config
