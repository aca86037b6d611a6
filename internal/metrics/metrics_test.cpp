/*
 * Checks the metrics module from the mapping of errors up to the finished file. Two table-driven
 * tests cover ReasonOf and EscapeLabel. The third renders one snapshot, looks for exact lines and
 * for lines that must be absent, then writes the same snapshot to a temporary directory and feeds
 * the file to promtool.
 */
#include "internal/metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::metrics {
namespace {

// The kind of an error names its reason; a stop's cancellation is never
// counted as the service's or the unit's fault.
TEST(ReasonOf, FromTheKindOfTheError) {
  // The wrapped cases show that a kind survives Error::Wrap. The cancellation case has a message
  // that reads like a failed request, yet the contained cause decides the reason, not the text.
  const struct {
    Error err;
    Reason want;
  } cases[] = {
      {Error("x", kind::kHTTPTransport), Reason::kService},
      {Error::Wrap("get", Error("x", kind::kHTTPStatus)), Reason::kService},
      {Error("x", kind::kServiceAnswer), Reason::kService},
      {Error("x", kind::kDecode), Reason::kDecode},
      {Error::Wrap("verify certificate", Error("x", kind::kVerification)),
       Reason::kVerify},
      {Error::Path("rename", "/etc/ssl/a.pem", ENOSPC), Reason::kWrite},
      {Error("x", kind::kUnsafePath), Reason::kWrite},
      {Error("x", kind::kOwnership), Reason::kWrite},
      {Error("x", kind::kExit), Reason::kAction},
      {Error("x", kind::kExec), Reason::kAction},
      {Error("x", kind::kServedCheck), Reason::kCheck},
      {Error::WithCause("Get \"u\": context canceled", Error::Canceled()),
       Reason::kCanceled},
      {Error("x"), Reason::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // Compares the label names instead of the enum values, so a mismatch prints readable text and
    // ReasonName is exercised too.
    EXPECT_EQ(ReasonName(ReasonOf(c.err)), ReasonName(c.want));
  }
}

TEST(EscapeLabel, EscapesWhatTheFormatRequires) {
  // A tab and a valid two-byte character pass unchanged. The last input ends after two bytes of a
  // three-byte sequence, and each stray byte becomes its own U+FFFD.
  const struct {
    std::string in, want;
  } cases[] = {
      {"web", "web"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\there"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabel(c.in), c.want);
  }
}

// Entries with hostile names, one never synchronised: promtool (the
// Prometheus project's own parser and linter) accepts the text without a
// remark, only known values are exported, and every failure counter an
// alert may watch is there from the start.
TEST(Render, PromtoolAcceptsItAndUnknownValuesAreLeftOut) {
  // The skip covers the whole test, including the checks on the text that do not need promtool.
  if (access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps)";
  }
  ReasonCounts web_failures{};
  web_failures[static_cast<size_t>(Reason::kVerify)] = 2;
  ReasonCounts nginx_failures{};
  nginx_failures[static_cast<size_t>(Reason::kCheck)] = 1;
  nginx_failures[static_cast<size_t>(Reason::kCanceled)] = 1;
  // The first name holds a quote, a backslash, a newline and an invalid byte, so it takes each
  // replacement branch of EscapeLabel. Fields not named keep their defaults: nothing is scheduled,
  // the back-off is absent and no entry has healed, so those families are not rendered.
  const Snapshot s{
      .cycles = 3,
      .last_duration = 0.25,
      .last_end = 1765800000.5,
      .entries = {{.name = "we\"b\\1\n\xFF",
                   .last_ok = true,
                   .last_success = 1765800000.25,
                   .failures = web_failures,
                   .deployments = 4,
                   .serial = "0A1B",
                   .not_after = 1767225600},
                  {.name = "new",
                   .last_ok = false,
                   .last_success = std::nullopt,
                   .failures = {},
                   .deployments = 0,
                   .serial = "",
                   .not_after = std::nullopt}},
      .services = {{.unit = "nginx.service", .failures = nginx_failures},
                   {.unit = "a\"b.service", .failures = {}}},
      .served = {{.service = "nginx.service", .name = "new", .serial = "7F"}},
  };
  const std::string text = Render(s);
  const std::string web = "\"we\\\"b\\\\1\\n\xEF\xBF\xBD\"";
  // The closing newline in each expected line pins the whole value: "corvane_cycles_total 3\n"
  // would not match a count of 30.
  for (const std::string& line : std::vector<std::string>{
           "corvane_cycles_total 3\n",
           "corvane_last_cycle_duration_seconds 0.25\n",
           "corvane_entry_last_cycle_success{name=" + web + "} 1\n",
           "corvane_entry_last_cycle_success{name=\"new\"} 0\n",
           "corvane_entry_failures_total{name=" + web +
               ",reason=\"verify\"} 2\n",
           "corvane_entry_failures_total{name=" + web +
               ",reason=\"service\"} 0\n",
           "corvane_entry_failures_total{name=\"new\",reason=\"other\"} 0\n",
           "corvane_entry_deployments_total{name=" + web + "} 4\n",
           "corvane_entry_deployments_total{name=\"new\"} 0\n",
           "corvane_entry_serial_info{name=" + web + ",serial=\"0A1B\"} 1\n",
           "corvane_entry_certificate_not_after_timestamp_seconds{name=" + web +
               "} 1767225600\n",
           "corvane_service_action_failures_total{service=\"nginx.service\","
           "reason=\"check\"} 1\n",
           "corvane_service_action_failures_total{service=\"nginx.service\","
           "reason=\"canceled\"} 1\n",
           "corvane_service_action_failures_total{service=\"a\\\"b.service\","
           "reason=\"action\"} 0\n",
           "corvane_service_served_serial_info{service=\"nginx.service\","
           "name=\"new\",serial=\"7F\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The entry "new" has no serial, so neither serial family may list it. Its served sample does
  // carry a name and a serial, but there the service label comes first, so this pattern does not
  // match it.
  EXPECT_EQ(text.find("{name=\"new\",serial="), std::string::npos);
  EXPECT_EQ(text.find("corvane_entry_last_success_time_seconds{name=\"new\"}"),
            std::string::npos);
  // 8 reasons for each of the two entries; a unit's rarer reasons only
  // once they happened.
  size_t entry_failures = 0;
  // The leading newline and the closing brace keep the HELP and TYPE lines from matching. The
  // increment steps past the newline just found; without it, find would return the same position
  // forever.
  for (size_t at = 0; (at = text.find("\ncorvane_entry_failures_total{", at)) !=
                      std::string::npos;
       ++at) {
    ++entry_failures;
  }
  EXPECT_EQ(entry_failures, 2 * kReasonCount);
  EXPECT_EQ(text.find("service=\"a\\\"b.service\",reason=\"write\""),
            std::string::npos);

  testsupport::TempDir dir;
  const std::string path = dir.Join("corvane.prom");
  ASSERT_TRUE(Write(path, s));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type and keeps the setuid, setgid and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testsupport::ReadFile(path), text);
  // The argument after the script becomes $0, so the path needs no quoting inside the script text.
  // With exec, promtool replaces the shell and the exit code is its own.
  const auto r = testsupport::RunProcess(
      {.program = "/bin/sh",
       .args = {"-c", "exec promtool check metrics <\"$0\"", path}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
}  // namespace corvane::metrics
