#include "internal/config/types.hpp"

#include <array>
#include <limits>

#include "internal/base/format.hpp"

namespace corvane::config {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
// The magnitude of the most negative duration; positive values stop one
// below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error syntaxError() { return Error("invalid syntax"); }
Error rangeError() { return Error("value out of range"); }

// Appends `v / 10^prec` with a decimal fraction of `prec` digits whose
// trailing zeros are dropped (and no point when nothing is left).
void appendFixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::string frac;
  for (uint64_t rest = v % scale; prec > 0; --prec, rest /= 10) {
    frac.insert(frac.begin(), static_cast<char>('0' + rest % 10));
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", kSecond},
    {"m", 60 * kSecond},
    {"h", 3600 * kSecond},
}};

// Consumes leading decimal digits into `v`; false when they overflow the
// magnitude of a duration.
bool leadingInt(std::string_view& s, uint64_t& v) {
  v = 0;
  while (!s.empty() && isDigit(s.front())) {
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s.front() - '0');
    if (v > kMaxMagnitude) return false;
    s.remove_prefix(1);
  }
  return true;
}

// Consumes leading fraction digits; digits beyond what fits are dropped,
// they cannot change the result by a nanosecond.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool saturated = false;
  for (; !s.empty() && isDigit(s.front()); s.remove_prefix(1)) {
    if (saturated || f > (kMaxMagnitude - 1) / 10) {
      saturated = true;
      continue;
    }
    f = f * 10 + static_cast<uint64_t>(s.front() - '0');
    scale *= 10;
  }
}

// One "<number><unit>" element of a duration: adds its value to `total`.
Status parseElement(std::string_view& s, uint64_t& total) {
  if (!isDigit(s.front()) && s.front() != '.') return Fail(syntaxError());
  const size_t before = s.size();
  uint64_t v = 0;
  if (!leadingInt(s, v)) return Fail(rangeError());
  bool digits = s.size() != before;
  uint64_t f = 0;
  double scale = 1;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    const size_t at = s.size();
    leadingFraction(s, f, scale);
    digits = digits || s.size() != at;
  }
  if (!digits) return Fail(syntaxError());  // "." or ".s"

  size_t n = 0;
  while (n < s.size() && !isDigit(s[n]) && s[n] != '.') ++n;
  if (n == 0) return Fail(Error("missing unit"));
  const std::string_view name = s.substr(0, n);
  s.remove_prefix(n);
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == name) unit = &u;
  }
  if (unit == nullptr) return Fail(Error("unknown unit " + Quote(name)));

  if (v > kMaxMagnitude / unit->ns) return Fail(rangeError());
  v *= unit->ns;
  if (f > 0) {
    // A double is exact enough here: the fraction of the largest unit is
    // below 3.6e12 ns.
    v += static_cast<uint64_t>(static_cast<double>(f) *
                               (static_cast<double>(unit->ns) / scale));
    if (v > kMaxMagnitude) return Fail(rangeError());
  }
  total += v;
  if (total > kMaxMagnitude) return Fail(rangeError());
  return {};
}

// Parses optional sign and decimal digits into a 64-bit signed integer.
Result<int64_t> parseInt10(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(syntaxError());
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return Fail(syntaxError());
    if (v > kMaxMagnitude / 10) return Fail(rangeError());
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kMaxMagnitude) return Fail(rangeError());
  }
  if (!neg && v == kMaxMagnitude) return Fail(rangeError());
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Whole seconds as a duration, when they fit.
Result<Duration> fromSeconds(int64_t secs) {
  constexpr int64_t kLimit =
      std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > kLimit || secs < -kLimit) return Fail(rangeError());
  return Duration::Seconds(secs);
}

// Octal digits only (no sign, no prefix) into 32 bits.
Result<uint32_t> parseOctal32(std::string_view s) {
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '7') return Fail(syntaxError());
    if (!overflow) {
      v = v * 8 + static_cast<uint64_t>(c - '0');
      overflow = v > std::numeric_limits<uint32_t>::max();
    }
  }
  if (overflow) return Fail(rangeError());
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string Duration::String() const {
  if (ns == 0) return "0s";
  // Unsigned negation keeps the minimum value exact.
  const uint64_t u =
      ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  if (u < 1'000) {
    appendFixed(out, u, 0);
    out += "ns";
  } else if (u < 1'000'000) {
    appendFixed(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < kSecond) {
    appendFixed(out, u, 6);
    out += "ms";
  } else {
    const uint64_t hours = u / (3600 * kSecond);
    const uint64_t minutes = u / (60 * kSecond) % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    appendFixed(out, u % (60 * kSecond), 9);
    out += "s";
  }
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{};
  if (s.empty()) return Fail(syntaxError());
  uint64_t total = 0;
  while (!s.empty()) {
    if (auto st = parseElement(s, total); !st) return Fail(st.error());
  }
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total == kMaxMagnitude) return Fail(rangeError());
  return Duration{static_cast<int64_t>(total)};
}

Result<Duration> DecodeDuration(const ScalarNode& node) {
  if (!node.is_scalar) return Fail("duration must be a scalar");
  const std::string_view text = TrimSpace(node.text);
  if (node.is_int_tag) {
    auto secs = parseInt10(text);
    auto d = secs ? fromSeconds(*secs) : Fail(secs.error());
    if (!d) return Fail(Error::Wrap("invalid int duration", d.error()));
    return *d;
  }
  auto d = ParseDuration(text);
  if (!d) {
    return Fail(Error::Wrap("invalid duration " + Quote(node.text), d.error()));
  }
  return *d;
}

Result<PermMode> DecodePermMode(const ScalarNode& node) {
  if (!node.is_scalar) return Fail("permissions must be a scalar");
  const std::string_view text = TrimSpace(node.text);
  if (text.empty()) return PermMode{};
  auto mode = parseOctal32(text);
  if (!mode) {
    return Fail(Error::WithCause(
        "invalid permissions " + Quote(text) +
            " (expected octal digits like 644): " + mode.error().message(),
        mode.error()));
  }
  return PermMode{*mode};
}

}  // namespace corvane::config
