// Checks our envelopes with an independent parser: the JavaScript SDK's own
// parseEnvelope (@sentry/core, version pinned in tests/envelope-check). The
// ctest fixture "sentry_envelope_js" installs it with `npm ci` into the build
// directory first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/sentryx/sentryx.hpp"
#include "internal/sentryx/sentryx_testing.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::sentryx {
namespace {

const std::string kCheckDir = CORVANE_ENVELOPE_CHECK_DIR;

TEST(EnvelopeJs, SdkParserReadsWhatWeSend) {
  struct stat st {};
  ASSERT_EQ(
      stat((kCheckDir + "/node_modules/@sentry/core/package.json").c_str(),
           &st),
      0)
      << "@sentry/core is not installed: run `npm ci --prefix " << kCheckDir
      << "` (ctest runs it in the fixture test sentryx_envelope_js_setup)";

  testsupport::TempDir dir;
  testing::Receiver receiver;
  config::SentryConfig cfg;
  cfg.DSN = receiver.DSN();
  Options opts;
  opts.env = {{"SENTRY_TAGS_team", "certs \xe2\x9c\x93"}};
  auto cleanup = InitWithOptions(cfg, opts);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  // Text that trips naive framing: non-ASCII, a line feed, quotes, a byte
  // that is not UTF-8.
  CaptureError(Error::Wrap("write \"/etc/ssl/m\xc3\xbcnchen.pem\"",
                           Error("disk full\nsecond line \xff")));
  CapturePanic("panic: \xe2\x80\x9cnil map\xe2\x80\x9d\n\tgoroutine 1");
  (*cleanup)();

  auto reqs = receiver.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    std::string file = dir.Join("envelope-" + std::to_string(i));
    testsupport::WriteFile(file, reqs[i].body);
    testsupport::ProcessOptions node;
    node.program = "node";
    node.args = {kCheckDir + "/parse-envelope.js", file};
    testsupport::ProcessResult r = testsupport::RunProcess(node);
    ASSERT_EQ(r.exit_code, 0)
        << "node failed (is nodejs installed?): " << r.err;

    nlohmann::json js = nlohmann::json::parse(r.out);
    testing::ParsedEnvelope ours = testing::ParseEnvelope(reqs[i].body);
    EXPECT_EQ(js["headers"], nlohmann::json(ours.header));
    ASSERT_EQ(js["items"].size(), 1u);
    EXPECT_EQ(
        js["items"][0]["headers"],
        nlohmann::json::parse(
            R"({"type":"event","length":)" +
            std::to_string(ours.item_header["length"].get<size_t>()) + "}"));
    EXPECT_EQ(js["items"][0]["payload"], nlohmann::json(ours.event));
    EXPECT_EQ(js["items"][0]["payload"]["event_id"], js["headers"]["event_id"]);
  }
}

}  // namespace
}  // namespace corvane::sentryx
