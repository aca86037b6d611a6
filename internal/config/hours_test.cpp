#include "internal/config/hours.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvane::config {
namespace {

using Clock = Hours::Clock;

// The process's time zone for one test, restored afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // A UTC calendar time as a time point.
  static Clock::time_point UTC(int y, int mon, int d, int h, int m, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return Clock::from_time_t(timegm(&tm));
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ParseHours, FormsAndErrors) {
  constexpr uint8_t kMonFri = 0b0111110;
  struct Case {
    const char* text;
    uint8_t days;
    int start, end;
    const char* err;
  } cases[] = {
      {"Mon-Fri 02:00-05:00", kMonFri, 120, 300, ""},
      {"  mon-FRI\t2:00-05:00 ", kMonFri, 120, 300, ""},
      {"* 00:00-24:00", 0x7f, 0, 1440, ""},
      {"Mon,Wed,Sat 22:00-02:00", 0b1001010, 1320, 120, ""},
      {"Fri-Mon 10:00-11:00", 0b1100011, 600, 660, ""},  // wraps at Sunday
      {"Mon-Wed,Fri 10:00-11:00", 0b0101110, 600, 660, ""},
      {"Sun 23:59-24:00", 0b1, 1439, 1440, ""},
      {"Mon-Fri", 0, 0, 0, "expected DAYS HH:MM-HH:MM"},
      {"Mon-Fri 02:00", 0, 0, 0, "expected DAYS HH:MM-HH:MM"},
      {"Mon 02:00 - 05:00", 0, 0, 0, "expected DAYS HH:MM-HH:MM"},
      {"Fry 02:00-05:00", 0, 0, 0, "unknown day \"Fry\""},
      {"Mon-Fri,,Sat 02:00-05:00", 0, 0, 0, "unknown day \"\""},
      {"Mon 24:00-05:00", 0, 0, 0, "invalid time \"24:00\""},
      {"Mon 02:00-24:01", 0, 0, 0, "invalid time \"24:01\""},
      {"Mon 2:0-05:00", 0, 0, 0, "invalid time \"2:0\""},
      {"Mon 02:60-05:00", 0, 0, 0, "invalid time \"02:60\""},
      {"Mon 05:00-05:00", 0, 0, 0, "start equals end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = ParseHours(c.text);
    if (*c.err != '\0') {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->days, c.days);
    EXPECT_EQ(h->start, c.start);
    EXPECT_EQ(h->end, c.end);
  }
}

// 2026-12-14 is a Monday. Start included, end excluded; a closed time
// waits for the next listed day's start; an opening across midnight
// belongs to the day it starts on.
TEST_F(ZoneTest, EdgesOfTheOpenings) {
  Zone("UTC0");
  const Hours weekdays = *ParseHours("Mon-Fri 02:00-05:00");
  const Hours nights = *ParseHours("Fri 22:00-02:00");
  struct Case {
    const char* what;
    const Hours& hours;
    Clock::time_point at, next;
  } cases[] = {
      {"a second before the start", weekdays, UTC(2026, 12, 14, 1, 59, 59),
       UTC(2026, 12, 14, 2, 0)},
      {"at the start", weekdays, UTC(2026, 12, 14, 2, 0),
       UTC(2026, 12, 14, 2, 0)},
      {"a second before the end", weekdays, UTC(2026, 12, 14, 4, 59, 59),
       UTC(2026, 12, 14, 4, 59, 59)},
      {"at the end", weekdays, UTC(2026, 12, 14, 5, 0),
       UTC(2026, 12, 15, 2, 0)},
      {"Friday after the end", weekdays, UTC(2026, 12, 18, 5, 0),
       UTC(2026, 12, 21, 2, 0)},
      {"Sunday's opening is not listed", weekdays, UTC(2026, 12, 20, 2, 30),
       UTC(2026, 12, 21, 2, 0)},
      {"Friday evening", nights, UTC(2026, 12, 18, 23, 0),
       UTC(2026, 12, 18, 23, 0)},
      {"Saturday morning", nights, UTC(2026, 12, 19, 1, 59),
       UTC(2026, 12, 19, 1, 59)},
      {"Saturday at the end", nights, UTC(2026, 12, 19, 2, 0),
       UTC(2026, 12, 25, 22, 0)},
      {"Friday morning is not Thursday's night", nights,
       UTC(2026, 12, 18, 1, 0), UTC(2026, 12, 18, 22, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.hours.IsOpen(c.at), c.at == c.next);
    EXPECT_EQ(c.hours.NextOpening(c.at), c.next);
  }
}

// Local time is the host's: the same instant is open in one zone and not in
// another, and a start that a clock change skips opens at the first local
// minute inside the opening.
TEST_F(ZoneTest, LocalTimeAndClockChanges) {
  const Hours hours = *ParseHours("* 02:30-04:00");
  Zone("UTC0");
  EXPECT_FALSE(hours.IsOpen(UTC(2026, 12, 14, 1, 30)));
  Zone("Europe/Berlin");  // UTC+1 in winter
  EXPECT_TRUE(hours.IsOpen(UTC(2026, 12, 14, 1, 30)));
  // 2026-03-29: 02:00 CET becomes 03:00 CEST (01:00 UTC).
  EXPECT_EQ(hours.NextOpening(UTC(2026, 3, 29, 0, 10)), UTC(2026, 3, 29, 1, 0));
  // 2026-10-25: 03:00 CEST becomes 02:00 CET; the opening starts at the
  // first 02:30 (00:30 UTC) and is open through both passes.
  EXPECT_EQ(hours.NextOpening(UTC(2026, 10, 24, 23, 0)),
            UTC(2026, 10, 25, 0, 30));
  EXPECT_TRUE(hours.IsOpen(UTC(2026, 10, 25, 1, 45)));
}

}  // namespace
}  // namespace corvane::config
