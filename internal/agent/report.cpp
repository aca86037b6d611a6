/*
 * Logs a failure and decides whether it also goes out as an event. Capture writes the log record
 * first, then condenses the context pairs and the stabilised message into a key, and due looks
 * that key up among the records of the failing entry. Those records come from the ledger for a
 * named entry and from unattached_ otherwise, and due updates them on either outcome.
 */
#include "internal/agent/report.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "internal/agent/sections.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

// Also the age, counted from its last occurrence, at which due drops the record of another
// failure.
constexpr int64_t kQuiet = 3600;  // seconds between two identical events
// Distinct failures remembered per entry: a failure whose text keeps
// changing must not grow the ledger without bound.
constexpr size_t kMaxRemembered = 16;

int64_t wallClock() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t field(const json& record, const char* name) {
  return section::IntField(&record, name);
}

std::string valueOf(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

Reporter::Reporter(logging::Logger log, state::Ledger& ledger, Clock now)
    : log_(std::move(log)),
      ledger_(ledger),
      now_(now ? std::move(now) : Clock(wallClock)) {}

// For example "write /tls/.tmp-corvane-123" becomes "write /tls/.tmp-corvane-*". A marker with no
// digits after its letters and dashes is copied unchanged, without a star.
std::string Reporter::StableText(std::string_view message) {
  constexpr std::string_view kTemp = ".tmp-";
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    const size_t at = message.find(kTemp, i);
    if (at == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    // ".tmp-corvane-", ".tmp-state-", ...: letters and dashes, then digits.
    size_t j = at + kTemp.size();
    while (j < message.size() &&
           (std::islower(static_cast<unsigned char>(message[j])) != 0 ||
            message[j] == '-')) {
      ++j;
    }
    size_t k = j;
    while (k < message.size() &&
           std::isdigit(static_cast<unsigned char>(message[k])) != 0) {
      ++k;
    }
    out.append(message.substr(i, j - i));
    if (k > j) out += '*';
    i = k;
  }
  return out;
}

// A repeat moves "last" but not "sent", so the quiet hour runs from the event. Sent at 0 and
// repeated at 300, 600 and 3599, a failure has a count of 3, which the event at 3600 carries.
bool Reporter::due(json& sent, const std::string& key, int64_t& repeats) {
  const int64_t now = now_();
  if (!sent.is_object()) sent = json::object();
  // Failures not seen for an hour are forgotten.
  for (auto it = sent.begin(); it != sent.end();) {
    const int64_t last = field(*it, "last");
    // The key's own record is spared however old it is, because its count of repeats is still to
    // be reported below.
    if (it.key() != key && (now - last >= kQuiet || last > now)) {
      it = sent.erase(it);
    } else {
      ++it;
    }
  }
  repeats = 0;
  auto it = sent.find(key);
  if (it != sent.end() && it->is_object()) {
    const int64_t at = field(*it, "sent");
    // A clock set back counts as an hour gone by.
    if (now - at < kQuiet && at <= now) {
      (*it)["repeats"] = field(*it, "repeats") + 1;
      (*it)["last"] = now;
      return false;
    }
    repeats = field(*it, "repeats");
  }
  sent[key] = json{{"sent", now}, {"last", now}, {"repeats", 0}};
  // The current key is skipped, and more than kMaxRemembered records means there are others, so
  // oldest is a real element when it is erased.
  while (sent.size() > kMaxRemembered) {
    auto oldest = sent.end();
    for (auto r = sent.begin(); r != sent.end(); ++r) {
      if (r.key() == key) continue;
      if (oldest == sent.end() || field(*r, "last") < field(*oldest, "last")) {
        oldest = r;
      }
    }
    sent.erase(oldest);
  }
  return true;
}

void Reporter::Capture(const Error& err, const Pairs& pairs,
                       const Pairs& tags) {
  std::vector<logging::Attr> attrs;
  attrs.reserve(pairs.size() + 1);
  attrs.emplace_back("err", err);
  for (const auto& [k, v] : pairs) attrs.emplace_back(k, v);
  log_.Error("error", std::move(attrs));

  // The tags are not part of the key, but the order of the pairs is.
  std::string key_text;
  for (const auto& [k, v] : pairs) key_text += k + "=" + v + "\n";
  key_text += StableText(err.message());
  const std::string key = fsatomic::SHA256Hex(key_text).substr(0, 16);
  std::string entry = valueOf(tags, "name");
  if (entry.empty()) entry = valueOf(pairs, "name");

  int64_t repeats = 0;
  bool send = false;
  if (entry.empty()) {
    send = due(unattached_, key, repeats);
  } else {
    // Works on a copy and puts it back before the decision to send, so that a repeat that is not
    // sent is still counted.
    const json* kept = ledger_.Get(entry, section::kReported);
    json sent = kept != nullptr ? *kept : json::object();
    send = due(sent, key, repeats);
    ledger_.Put(entry, std::string(section::kReported), std::move(sent));
  }
  if (!send) return;
  sentryx::EventDetails details{.tags = tags};
  if (repeats > 0) details.extra["repeats"] = repeats;
  sentryx::CaptureError(err, details);
}

}  // namespace corvane::agent
