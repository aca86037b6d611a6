#include "internal/config/hours.hpp"

#include <ctime>
#include <optional>
#include <string>

#include "internal/base/format.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kDayNames[7] = {"sun", "mon", "tue", "wed",
                                           "thu", "fri", "sat"};

std::optional<int> dayNamed(std::string_view name) {
  const std::string lower = LowerASCII(name);
  for (int d = 0; d < 7; ++d) {
    if (kDayNames[d] == lower) return d;
  }
  return std::nullopt;
}

Error unknownDay(std::string_view name) {
  return Error("unknown day " + Quote(name));
}

// "*", or a comma list of days and day ranges, as a bit set.
Result<uint8_t> parseDays(std::string_view text) {
  if (text == "*") return uint8_t{0x7f};
  uint8_t days = 0;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const size_t dash = item.find('-');
    const std::string_view from_name = item.substr(0, dash);
    const auto from = dayNamed(from_name);
    if (!from) return Fail(unknownDay(from_name));
    int to = *from;
    if (dash != std::string_view::npos) {
      const std::string_view to_name = item.substr(dash + 1);
      const auto last = dayNamed(to_name);
      if (!last) return Fail(unknownDay(to_name));
      to = *last;
    }
    // A range may wrap past Sunday: Fri-Mon is Fri, Sat, Sun, Mon.
    for (int d = *from;; d = (d + 1) % 7) {
      days |= uint8_t(1u << d);
      if (d == to) break;
    }
    if (comma == std::string_view::npos) return days;
    text.remove_prefix(comma + 1);
  }
}

// "HH:MM" (or "H:MM") as minutes after midnight, up to 23:59, or up to
// 24:00 for the `end` of an opening.
Result<int> parseClock(std::string_view text, bool end) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t colon = text.find(':');
  const bool shape = (colon == 1 || colon == 2) && text.size() == colon + 3 &&
                     digit(text[0]) && digit(text[colon - 1]) &&
                     digit(text[colon + 1]) && digit(text[colon + 2]);
  if (shape) {
    const int h =
        colon == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
    const int m = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if (m < 60 && (h < 24 || (end && h == 24 && m == 0))) {
      return h * 60 + m;
    }
  }
  return Fail("invalid time " + Quote(text));
}

// Local weekday and minute of the day at `t`.
struct LocalClock {
  int wday;
  int minute;
};

LocalClock localClock(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_wday, tm.tm_hour * 60 + tm.tm_min};
}

}  // namespace

Result<Hours> ParseHours(std::string_view text) {
  const Error shape("expected DAYS HH:MM-HH:MM");
  text = TrimASCIISpace(text);
  const size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return Fail(shape);
  const std::string_view times = TrimASCIISpace(text.substr(blank));
  const size_t dash = times.find('-');
  if (times.find_first_of(" \t") != std::string_view::npos ||
      dash == std::string_view::npos) {
    return Fail(shape);
  }
  Hours h;
  auto days = parseDays(text.substr(0, blank));
  if (!days) return Fail(days.error());
  auto start = parseClock(times.substr(0, dash), false);
  if (!start) return Fail(start.error());
  auto end = parseClock(times.substr(dash + 1), true);
  if (!end) return Fail(end.error());
  if (*start == *end) return Fail("start equals end");
  h.days = *days;
  h.start = *start;
  h.end = *end;
  return h;
}

bool Hours::IsOpen(Clock::time_point t) const {
  const LocalClock now = localClock(Clock::to_time_t(t));
  const auto listed = [this](int wday) { return (days >> wday) & 1; };
  if (start < end) {
    return listed(now.wday) && now.minute >= start && now.minute < end;
  }
  // Across midnight: the evening of a listed day, or the morning after one.
  return (listed(now.wday) && now.minute >= start) ||
         (listed((now.wday + 6) % 7) && now.minute < end);
}

Hours::Clock::time_point Hours::NextOpening(Clock::time_point t) const {
  if (IsOpen(t)) return t;
  const std::time_t from = Clock::to_time_t(t);
  struct tm today {};
  localtime_r(&from, &today);
  // The start of each of the next two weeks' days, found through the local
  // calendar so that clock changes fall where they fall.
  for (int d = 0; d <= 14; ++d) {
    struct tm tm = today;
    tm.tm_mday += d;
    tm.tm_hour = start / 60;
    tm.tm_min = start % 60;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const std::time_t candidate = std::mktime(&tm);
    if (candidate == -1) continue;
    // A clock change near the start moves it (a skipped start falls an
    // hour late, a repeated one on either pass): the first minute within
    // three hours either side that is open (no clock change is longer).
    // Without a change that is the start itself, or an earlier minute of
    // an opening that began before it.
    for (std::time_t c = candidate - 3 * 3600; c <= candidate + 3 * 3600;
         c += 60) {
      if (c > from && IsOpen(Clock::from_time_t(c))) {
        return Clock::from_time_t(c);
      }
    }
  }
  // Unreachable for parsed hours: every week has an opening.
  return Clock::time_point::max();
}

}  // namespace corvane::config
