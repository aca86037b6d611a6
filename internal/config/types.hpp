// Value types of the configuration: Duration and PermMode, each with its own
// decoding rule from a YAML scalar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::config {

// A signed count of nanoseconds.
struct Duration {
  int64_t ns = 0;

  static constexpr Duration Seconds(int64_t s) { return {s * 1'000'000'000}; }
  static constexpr Duration Millis(int64_t ms) { return {ms * 1'000'000}; }

  // Text form: largest unit first, smaller units kept down to seconds,
  // seconds with a trimmed decimal fraction, values under one second in
  // ms, µs or ns: "5m0s", "10s", "1h0m0s", "1.5s", "250ms", "0s", "-1s".
  std::string String() const;

  friend bool operator==(Duration, Duration) = default;
  friend auto operator<=>(Duration, Duration) = default;
};

// Parses a duration string: optional sign, then one or more decimal numbers
// with optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), or the bare
// string "0". The error text is the parser's own (without the input quoted).
Result<Duration> ParseDuration(std::string_view text);

// A file mode; 0 means "use the default".
struct PermMode {
  uint32_t Mode = 0;
  // Mode, or 0600 when Mode is 0.
  uint32_t OrDefault() const { return Mode == 0 ? 0600 : Mode; }
};

// The facts a decode hook gets about a YAML node.
struct ScalarNode {
  bool is_scalar = false;  // false for mappings and sequences
  bool is_int_tag =
      false;  // resolved tag is !!int (plain core-schema int or explicit !!int)
  std::string text;  // scalar text as written (for scalars)
};

// Decode hooks. Errors carry exactly the texts "duration must be a scalar",
// "invalid int duration: ...", "invalid duration \"...\": ...",
// "permissions must be a scalar", "invalid permissions \"...\" (expected
// octal digits like 644): ...".
Result<Duration> DecodeDuration(const ScalarNode& node);
Result<PermMode> DecodePermMode(const ScalarNode& node);

}  // namespace corvane::config
