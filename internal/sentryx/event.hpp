// Building blocks of events and envelopes in the Sentry wire format.
//
// An envelope, as sent to {base}/api/{project}/envelope/, is:
//   {"event_id":...,"sent_at":...,"sdk":{...}}\n
//   {"type":"event","length":N}\n
//   <N bytes of event JSON>\n
// Lines end with "\n" only; N counts the payload's bytes.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/sentryx/osrelease.hpp"

namespace corvane::sentryx {

using Json = nlohmann::ordered_json;

// 32 random lower-case hex digits (a version 4 UUID without dashes).
std::string newEventID();

// RFC 3339 in UTC with microseconds: "2024-05-01T12:00:00.123456Z".
std::string formatTimestamp(std::chrono::system_clock::time_point t);

// Seconds since the epoch with microseconds, an event's "timestamp": the
// numeric form every server version accepts.
double timestampSeconds(std::chrono::system_clock::time_point t);

// {"name":"corvane.native","version":"1.0.0"}
Json sdkInfo();

// The `exception.values` list for `err`: the innermost wrapped cause first,
// `err` itself last, each {"type": kind(), "value": message()}. A combined
// error is one value (its members are already in its message).
Json exceptionValues(const Error& err);

// The "os" context: name "linux" plus each non-empty os-release field.
Json osContext(const OSRelease& os);

// Every SENTRY_TAGS_<name>=<value> of `env` as tag <name> (an empty <name>
// is skipped). A later duplicate overrides an earlier one.
std::map<std::string, std::string> tagsFromEnv(
    const std::vector<std::pair<std::string, std::string>>& env);

// Serialises `event` (which must hold "event_id") as a one-item envelope.
// Text that is not valid UTF-8 is replaced (U+FFFD) rather than failing.
std::string buildEnvelope(const Json& event,
                          std::chrono::system_clock::time_point sent_at);

// Dumps JSON compactly, replacing invalid UTF-8 instead of throwing.
std::string dumpJson(const Json& j);

}  // namespace corvane::sentryx
