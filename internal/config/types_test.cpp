/*
 * Pins down how Duration and PermMode are written, parsed and decoded, with tables of inputs and
 * exact expected results. Formatting and parsing are tested on their own first, then the decode
 * hooks that add trimming, tag handling and error prefixes on top. Failing rows compare the whole
 * error message, so rewording an error in the implementation breaks them. The tests share only the
 * kSec constant and can run in any order.
 */
#include "internal/config/types.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::config {
namespace {

// Typed int64_t so that products such as 5400 * kSec are computed in 64 bits.
constexpr int64_t kSec = 1'000'000'000;

// Rows sit on both sides of the unit switches: 999 stays in ns, 1'000 moves to µs. The minimum has
// no positive int64_t counterpart, so its row fails if the magnitude is taken by signed negation.
TEST(Duration, StringForm) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {250'000'000, "250ms"},
      {1'500'000, "1.5ms"},
      {kSec, "1s"},
      {10 * kSec, "10s"},
      {3 * kSec / 2, "1.5s"},
      {2 * kSec + 1, "2.000000001s"},
      {61 * kSec, "1m1s"},
      {300 * kSec, "5m0s"},
      {3600 * kSec, "1h0m0s"},
      {5400 * kSec, "1h30m0s"},
      {-kSec, "-1s"},
      {-1'500, "-1.5\u00b5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Duration{c.ns}.String(), c.want);
  }
}

// In "1.0000000001s" the fraction is 1 with scale 1e10, which gives 0.1 ns and truncates to 0. The
// minimum parses because a magnitude of 2^63 is accepted when the sign is negative.
TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"90s", 90 * kSec},
      {"1h30m", 5400 * kSec},
      {"1.5m", 90 * kSec},
      {"250ms", 250'000'000},
      {".5s", kSec / 2},
      {"1.s", kSec},
      {"-1.5h", -5400 * kSec},
      {"+2s", 2 * kSec},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},  // micro sign
      {"1\u03bcs", 1'000},  // Greek mu
      {"1h1m1s1ms1us1ns", 3661 * kSec + 1'001'001},
      {"1.0000000001s", kSec},  // below a nanosecond is dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // Must be an ASSERT: the next line reads the value, which a failed result lacks. It also ends
    // the test, so later rows do not run.
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->ns, c.want);
  }
}

// A unit name runs up to the next digit or dot, which is why "1s 2s" reports the unit "s " and
// "1.2.3s" has none after 1.2. The last row adds up to exactly 2^63 ns and is refused only after
// the loop, for lack of a minus sign.
TEST(ParseDuration, RejectsMalformedText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "invalid syntax"},
      {"-", "invalid syntax"},
      {"s", "invalid syntax"},
      {".s", "invalid syntax"},
      {"1", "missing unit"},
      {"1s2", "missing unit"},
      {"1.2.3s", "missing unit"},
      {"1x", "unknown unit \"x\""},
      {"1S", "unknown unit \"S\""},
      {"1s 2s", "unknown unit \"s \""},
      {"9223372036854775808ns", "value out of range"},
      {"3000000h", "value out of range"},
      {"99999999999999999999s", "value out of range"},
      {"2562047h47m16.854775808s", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// The tag picks the rule: "60" is 60 seconds as an int but lacks a unit as a string. Ints are read
// as decimal, so "017" is 17. 9223372037 fits in int64_t but is one second over the limit for
// nanoseconds. String errors quote the text untrimmed, as " 5 " shows.
TEST(DecodeDuration, IntsAreSecondsAndStringsNeedUnits) {
  struct Case {
    ScalarNode node;
    int64_t want_ns;
    std::string want_err;  // empty when decoding succeeds
  } cases[] = {
      {{true, true, "60"}, 60 * kSec, ""},
      {{true, true, "017"}, 17 * kSec, ""},
      {{true, true, "-5"}, -5 * kSec, ""},
      {{true, true, "0x10"}, 0, "invalid int duration: invalid syntax"},
      {{true, true, "0o17"}, 0, "invalid int duration: invalid syntax"},
      {{true, true, "0b101"}, 0, "invalid int duration: invalid syntax"},
      {{true, true, "1_000"}, 0, "invalid int duration: invalid syntax"},
      {{true, true, "9223372037"},
       0,
       "invalid int duration: value out of range"},
      {{true, true, "99999999999999999999"},
       0,
       "invalid int duration: value out of range"},
      {{true, false, "60"}, 0, "invalid duration \"60\": missing unit"},
      {{true, false, "5m"}, 300 * kSec, ""},
      {{true, false, " 5m\t"}, 300 * kSec, ""},
      {{true, false, "\u00a05m"}, 300 * kSec, ""},
      {{true, false, " 5 "}, 0, "invalid duration \" 5 \": missing unit"},
      {{true, false, "abc"}, 0, "invalid duration \"abc\": invalid syntax"},
      {{true, false, "tab\there"},
       0,
       "invalid duration \"tab\\there\": invalid syntax"},
      {{false, false, ""}, 0, "duration must be a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.text);
    auto d = DecodeDuration(c.node);
    // An empty want_err selects the success branch; in failing rows want_ns is ignored.
    if (c.want_err.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->ns, c.want_ns);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.want_err);
    }
  }
}

TEST(DecodeDuration, KeepsParserErrorAsCause) {
  auto d = DecodeDuration({true, false, "1x"});
  ASSERT_FALSE(d);
  // Stops the test on a null cause, which the next line would dereference.
  ASSERT_NE(d.error().cause(), nullptr);
  EXPECT_EQ(d.error().cause()->message(), "unknown unit \"x\"");
}

// The int tag makes no difference here, and errors quote the trimmed text. "37777777777" is 2^32 -
// 1, the largest value accepted. "400000000009" overflows at its eleventh digit, yet scanning goes
// on and the final 9 turns the result into a syntax error.
TEST(DecodePermMode, OctalDigitsOnly) {
  struct Case {
    ScalarNode node;
    uint32_t want;
    std::string want_err;
  } cases[] = {
      {{true, true, "640"}, 0640, ""},
      {{true, true, "0640"}, 0640, ""},
      {{true, false, "640"}, 0640, ""},
      {{true, false, " 644 "}, 0644, ""},
      {{true, true, "0"}, 0, ""},
      {{true, false, ""}, 0, ""},
      {{true, false, "  "}, 0, ""},
      {{true, true, "37777777777"}, 0xFFFFFFFF, ""},
      {{true, true, "9"},
       0,
       "invalid permissions \"9\" (expected octal digits like 644): invalid "
       "syntax"},
      {{true, false, " 0o644 "},
       0,
       "invalid permissions \"0o644\" (expected octal digits like 644): "
       "invalid syntax"},
      {{true, true, "+644"},
       0,
       "invalid permissions \"+644\" (expected octal digits like 644): invalid "
       "syntax"},
      {{true, true, "40000000000"},
       0,
       "invalid permissions \"40000000000\" (expected octal digits like 644): "
       "value out of range"},
      {{true, true, "400000000009"},
       0,
       "invalid permissions \"400000000009\" (expected octal digits like 644): "
       "invalid syntax"},
      {{false, false, ""}, 0, "permissions must be a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.text);
    auto m = DecodePermMode(c.node);
    if (c.want_err.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Mode, c.want);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.want_err);
    }
  }
}

// Zero doubles as "unset", so a mode decoded from "0" also ends up as 0600 here.
TEST(PermMode, OrDefault) {
  EXPECT_EQ(PermMode{}.OrDefault(), 0600u);
  EXPECT_EQ(PermMode{0640}.OrDefault(), 0640u);
}

}  // namespace
}  // namespace corvane::config
