// Maintenance hours: the weekly times, in the host's local time, when a
// deployment that can wait (a staged roll-out) may take place. Written as
// "DAYS HH:MM-HH:MM":
//   DAYS   "*" (every day), or a comma list of days (Mon, Tue, ... Sun, any
//          letter case) and ranges of days ("Mon-Fri"; "Fri-Mon" wraps over
//          the weekend), e.g. "Mon,Wed,Sat" or "Mon-Wed,Fri";
//   times  from 00:00 to 23:59 for the start, to 24:00 for the end. An end
//          before the start crosses midnight: "Fri 22:00-02:00" is open
//          from Friday 22:00 to Saturday 02:00, the opening belonging to
//          the day it starts on.
// Pure value type; the two time functions read the process's time zone
// (TZ, /etc/localtime) and are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::config {

struct Hours {
  using Clock = std::chrono::system_clock;

  uint8_t days = 0;  // bit d: the opening starts on weekday d (0 = Sunday)
  int start = 0;     // minutes after local midnight, 0..1439
  int end = 0;       // minutes after local midnight, 1..1440; != start

  // Whether `t` lies inside an opening (start included, end excluded).
  bool IsOpen(Clock::time_point t) const;
  // `t` when open then, otherwise the start of the next opening. On a day
  // whose clock change skips the start, the opening starts when local time
  // first reaches a minute inside it; a start that a clock change repeats
  // opens on its first pass; an opening a clock change skips entirely is
  // taken the next day it is listed.
  Clock::time_point NextOpening(Clock::time_point t) const;

  friend bool operator==(const Hours&, const Hours&) = default;
};

// Parses "DAYS HH:MM-HH:MM" (blanks around and between the two parts are
// ignored). Errors name what is wrong, without the text: "expected DAYS
// HH:MM-HH:MM", "unknown day \"Fry\"", "invalid time \"25:00\"", "start
// equals end".
Result<Hours> ParseHours(std::string_view text);

}  // namespace corvane::config
