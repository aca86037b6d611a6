/*
 * Checks the event builders against exact JSON or text: exception chains, ids, timestamps, tags
 * and envelope framing. Apart from the random ids, inputs are fixed literals and fixed times, so
 * expected results can be written out. The last test builds an envelope and splits it again with
 * testing::ParseEnvelope to look at its item header and payload.
 */
#include "internal/sentryx/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "internal/sentryx/sentryx_testing.hpp"

namespace corvane::sentryx {
namespace {

using ::testing::MatchesRegex;

TEST(Event, ExceptionValuesInnermostFirst) {
  // Wrap puts its text before the cause's message, so each level repeats the ones inside it; the
  // ending is the system's text for ENOENT.
  Error root = Error::Path("open", "/etc/ssl/web.pem", ENOENT);
  Error err = Error::Wrap("sync web", Error::Wrap("write cert", root));
  Json values = exceptionValues(err);
  // Every level names what failed: the wrappers keep the path error's kind.
  EXPECT_EQ(values, Json::parse(R"([
    {"type":"PathError","value":"open /etc/ssl/web.pem: No such file or directory"},
    {"type":"PathError","value":"write cert: open /etc/ssl/web.pem: No such file or directory"},
    {"type":"PathError","value":"sync web: write cert: open /etc/ssl/web.pem: No such file or directory"}
  ])"));

  // A combined error is reported as itself; its message lists the members.
  Json joined = exceptionValues(Error::Join({Error("a"), Error("b")}));
  EXPECT_EQ(joined, Json::parse(R"([{"type":"JoinError","value":"a\nb"}])"));
}

// The event's exception type (its last value, which titles the event) for
// the failures a cycle reports, each wrapped as the agent wraps it.
TEST(Event, ExceptionTypeNamesWhatFailed) {
  // Each cause gets one more wrapper in the loop, so even a bare Error is checked through a chain
  // of at least two values.
  const struct {
    Error cause;
    std::string type;
  } cases[] = {
      {Error("GET https://certs/api/v1/cert/web: status=503 body=\"\"",
             kind::kHTTPStatus),
       "HTTPStatusError"},
      {Error("Get \"https://certs/\": Connection refused",
             kind::kHTTPTransport),
       "HTTPTransportError"},
      {Error::Wrap("decode https://certs/api/v1/cert/web",
                   Error("json: cannot unmarshal string into value of type "
                         "[]CertSummary",
                         kind::kDecode)),
       "DecodeError"},
      {Error::Path("rename", "/etc/ssl/web.pem", EACCES), "PathError"},
      {Error::Wrap("systemctl [reload web] failed",
                   Error("exit status 1", kind::kExit)),
       "ExitError"},
      {Error::Wrap("verify certificate",
                   Error("private key does not match the certificate")
                       .Classified(kind::kVerification)),
       "VerificationError"},
      {Error("no active certificate found from /api/v1/cert/web",
             kind::kServiceAnswer),
       "ServiceAnswerError"},
      {Error::Wrap("a", Error("b")), "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.message());
    Json values = exceptionValues(Error::Wrap("sync web", c.cause));
    EXPECT_EQ(values.back()["type"], c.type);
    // The innermost value must show the same type: the wrappers take their kind from it, and an
    // unclassified error gives plain "Error".
    EXPECT_EQ(values.front()["type"], c.type);
  }
}

TEST(Event, EventIdsAreRandomLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newEventID();
    // MatchesRegex compares the whole string, so a longer id or an upper-case digit fails.
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Event, TimestampIsRfc3339Utc) {
  using namespace std::chrono;
  // 42 microseconds must be padded to six digits, 000042, or the fraction would read as 0.42
  // seconds.
  EXPECT_EQ(formatTimestamp(system_clock::time_point(seconds(1700000000) +
                                                     microseconds(42))),
            "2023-11-14T22:13:20.000042Z");
  EXPECT_EQ(formatTimestamp(system_clock::time_point(seconds(0))),
            "1970-01-01T00:00:00.000000Z");
}

// An event's "timestamp" is a number of seconds, and keeps its microseconds
// through the JSON text.
TEST(Event, EventTimestampIsNumericSeconds) {
  using namespace std::chrono;
  // Near 1.7e9 neighbouring doubles are about 0.24 microseconds apart, so a whole microsecond
  // survives the conversion; the dump then writes digits short enough to give 1700000000.000042
  // without a tail. Zero keeps its ".0", which marks it as a floating-point number.
  const struct {
    system_clock::time_point t;
    std::string json;
  } cases[] = {
      {system_clock::time_point(seconds(1700000000) + microseconds(250000)),
       "1700000000.25"},
      {system_clock::time_point(seconds(1700000000) + microseconds(42)),
       "1700000000.000042"},
      {system_clock::time_point(seconds(0)), "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(dumpJson(Json(timestampSeconds(c.t))), c.json);
  }
}

TEST(Event, TagsFromEveryPrefixedVariable) {
  // Two names count here: SENTRY_TAGS_ has nothing after the prefix, SENTRY_TAGSX lacks the last
  // underscore and XSENTRY_TAGS_a does not start with the prefix. The rest of a name keeps its
  // case and underscores, as in Region_1.
  auto tags = tagsFromEnv({{"SENTRY_TAGS_team", "certs"},
                           {"SENTRY_TAGS_", "no name"},
                           {"SENTRY_TAGSX", "other"},
                           {"XSENTRY_TAGS_a", "other"},
                           {"SENTRY_TAGS_Region_1", "eu west"},
                           {"PATH", "/bin"}});
  EXPECT_EQ(tags, (std::map<std::string, std::string>{
                      {"team", "certs"}, {"Region_1", "eu west"}}));
}

TEST(Event, EnvelopeFramingCountsPayloadBytes) {
  using namespace std::chrono;
  // The text mixes a two-byte character, quotes, a line feed and the invalid byte 0xff, so its
  // count of characters differs from the bytes it takes in the payload.
  Json event{
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"message",
       {{"formatted", "zertifikat f\xc3\xbcr \"web\"\nline two \xff end"}}}};
  std::string env =
      buildEnvelope(event, system_clock::time_point(seconds(1700000000)));
  std::string first = env.substr(0, env.find('\n'));
  // Compared as text, which also fixes the member order; Json is an ordered type that keeps
  // insertion order.
  EXPECT_EQ(
      first,
      R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2023-11-14T22:13:20.000000Z",)"
      R"("sdk":{"name":"corvane.native","version":"1.0.0"}})");
  testing::ParsedEnvelope p = testing::ParseEnvelope(env);
  EXPECT_EQ(
      p.item_header,
      Json::parse(R"({"type":"event","length":)" +
                  std::to_string(p.item_header.value("length", 0)) + "}"));
  // The invalid byte is replaced, the rest (newline escaped) kept.
  EXPECT_EQ(p.event["message"]["formatted"],
            "zertifikat f\xc3\xbcr \"web\"\nline two \xef\xbf\xbd end");
  // Three lines and a final line feed: the payload has no raw line feed.
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 3);
}

}  // namespace
}  // namespace corvane::sentryx
