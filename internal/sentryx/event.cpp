/*
 * Turns errors, environment variables and os-release fields into the JSON parts of a Sentry event,
 * and frames a finished event as an envelope. The helpers share no state and return fresh values;
 * a caller assembles the parts into one event and hands it to buildEnvelope. There the event is
 * redacted, dumped and measured, in that order, before the two header lines are put in front of
 * it.
 */
#include "internal/sentryx/event.hpp"

#include <time.h>

#include <cstdio>

#include "internal/base/format.hpp"
#include "internal/base/random.hpp"
#include "internal/base/redact.hpp"
#include "internal/sentryx/dsn.hpp"

namespace corvane::sentryx {

std::string newEventID() {
  unsigned char b[16];
  FillRandom(b);
  // The masks fix one hex digit and limit another: 0xff becomes 0x4f here and 0xbf in b[8], and
  // the other 122 bits stay as FillRandom left them.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return HexEncode(b);
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 us gives
  // secs 0 and frac -1, which become -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, frac);
  return buf;
}

double timestampSeconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<microseconds>(t.time_since_epoch()).count()) /
         1e6;
}

Json sdkInfo() {
  return Json{{"name", std::string(kClientName)},
              {"version", std::string(kClientVersion)}};
}

Json exceptionValues(const Error& err) {
  std::vector<const Error*> chain;
  // The chain borrows pointers into err and always holds err itself, so the result is never empty
  // and CaptureError can call back() on it.
  for (const Error* e = &err; e != nullptr; e = e->cause()) chain.push_back(e);
  Json values = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    values.push_back(
        Json{{"type", (*it)->kind()}, {"value", (*it)->message()}});
  }
  return values;
}

Json osContext(const OSRelease& os) {
  Json ctx{{"name", "linux"}};
  if (!os.id.empty()) ctx["distribution_name"] = os.id;
  if (!os.version_id.empty()) ctx["distribution_version"] = os.version_id;
  if (!os.pretty_name.empty()) {
    ctx["distribution_pretty_name"] = os.pretty_name;
    ctx["version"] = os.pretty_name;
  }
  return ctx;
}

std::map<std::string, std::string> tagsFromEnv(
    const std::vector<std::pair<std::string, std::string>>& env) {
  constexpr std::string_view kPrefix = "SENTRY_TAGS_";
  std::map<std::string, std::string> tags;
  for (const auto& [name, value] : env) {
    if (name.size() > kPrefix.size() && name.starts_with(kPrefix)) {
      tags[name.substr(kPrefix.size())] = value;
    }
  }
  return tags;
}

// Line feeds inside strings come out escaped, so a dump is a single line and fits the envelope's
// framing.
std::string dumpJson(const Json& j) {
  return j.dump(-1, ' ', /*ensure_ascii=*/false,
                Json::error_handler_t::replace);
}

namespace {

// Every string of an event, object keys included, leaves through Redact.
Json redacted(const Json& j) {
  if (j.is_string()) return Redact(j.get_ref<const std::string&>());
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& item : j) out.push_back(redacted(item));
    return out;
  }
  if (j.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : j.items()) out[Redact(key)] = redacted(item);
    return out;
  }
  return j;
}

}  // namespace

std::string buildEnvelope(const Json& event,
                          std::chrono::system_clock::time_point sent_at) {
  Json header{{"event_id", event.at("event_id")},
              {"sent_at", formatTimestamp(sent_at)},
              {"sdk", sdkInfo()}};
  // Redaction and UTF-8 replacement can both change the size (a stray 0xff becomes three bytes),
  // so the length is taken from the final text.
  std::string payload = dumpJson(redacted(event));
  Json item{{"type", "event"}, {"length", payload.size()}};
  std::string out = dumpJson(header);
  out += '\n';
  out += dumpJson(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace corvane::sentryx
