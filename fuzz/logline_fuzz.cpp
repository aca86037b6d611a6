// The log line encoder on records made from arbitrary bytes: every line is
// one line of valid JSON (no raw control characters, U+2028 or U+2029), and
// decodes back to the record: the message and string values exactly when
// they are valid UTF-8 (each byte that starts no valid sequence becomes
// U+FFFD), numbers to the same value, unencodable values as "!ERROR:...".
// Lines written through a JSONHandler with groups and preset attributes are
// valid single JSON lines as well.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/logging/logging.hpp"

namespace {

using corvane::logging::Attr;
using corvane::logging::Record;
using Json = nlohmann::json;

// What a string reads as after encoding: secrets taken out (every key,
// message and value of a line is redacted), then each byte that starts no
// valid UTF-8 sequence replaced.
std::string sanitized(std::string_view raw) {
  const std::string s = corvane::Redact(raw);
  std::string out;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (corvane::DecodeRune(s.substr(i), len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

// What a JSON value reads as after encoding: its strings and keys as
// sanitized() gives them.
Json shownJSON(const Json& v) {
  if (v.is_string()) return sanitized(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(shownJSON(item));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : v.items())
      out[sanitized(key)] = shownJSON(item);
    return out;
  }
  return v;
}

// The first infinity in `j` (in the encoder's order), which parsing gives
// for numbers out of range: "+Inf" or "-Inf".
std::optional<std::string> nonFinite(const Json& j) {
  if (j.is_number_float() && std::isinf(j.get<double>())) {
    return j.get<double>() > 0 ? "+Inf" : "-Inf";
  }
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (auto bad = nonFinite(item)) return bad;
    }
  }
  return std::nullopt;
}

// One attribute from the input, with the JSON value the line must hold for
// it.
std::pair<Attr, Json> makeAttr(FuzzedDataProvider& in) {
  std::string key = in.ConsumeRandomLengthString(32);
  const std::string k = sanitized(key);
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: {
      std::string v = in.ConsumeRandomLengthString(64);
      Json want = sanitized(v);
      return {Attr(std::move(key), std::move(v)), want};
    }
    case 1: {
      const auto v = in.ConsumeIntegral<int64_t>();
      return {Attr(std::move(key), v), v};
    }
    case 2: {
      // Any bit pattern, NaNs and infinities included.
      const double v = std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
      Json want = v;
      if (v != v) {
        want = "!ERROR:json: unsupported value: NaN";
      } else if (std::isinf(v)) {
        want = v > 0 ? "!ERROR:json: unsupported value: +Inf"
                     : "!ERROR:json: unsupported value: -Inf";
      }
      return {Attr(std::move(key), v), want};
    }
    case 3: {
      const bool v = in.ConsumeBool();
      return {Attr(std::move(key), v), v};
    }
    case 4: {
      std::string msg = in.ConsumeRandomLengthString(64);
      Json want = sanitized(msg);
      return {Attr(std::move(key), corvane::Error(std::move(msg))), want};
    }
    case 5: {
      // A JSON value parsed from the input; text that does not parse gives
      // a discarded value, which has no JSON form.
      Json v = Json::parse(in.ConsumeRandomLengthString(128), nullptr, false);
      Json want = shownJSON(v);
      if (v.is_discarded()) {
        want = "!ERROR:json: unsupported value: discarded";
      } else if (const auto bad = nonFinite(v)) {
        want = sanitized("!ERROR:json: unsupported value: " + *bad);
      }
      return {Attr(std::move(key), std::move(v)), want};
    }
    default: {
      const std::string bytes = in.ConsumeRandomLengthString(16);
      Json v = Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return {Attr(std::move(key), std::move(v)),
              "!ERROR:json: unsupported type: binary"};
    }
  }
}

// The line's single JSON object; checks the line form first.
Json parseLine(const std::string& line, const std::string& detail) {
  FUZZ_CHECK(line.ends_with("\n"), detail);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, detail);
  for (const char c : line.substr(0, line.size() - 1)) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, detail);
  }
  FUZZ_CHECK(line.find("\xE2\x80\xA8") == std::string::npos &&
                 line.find("\xE2\x80\xA9") == std::string::npos,
             detail);
  // parse() rejects invalid UTF-8 in strings.
  Json j = Json::parse(line, nullptr, false);
  FUZZ_CHECK(!j.is_discarded(), detail);
  FUZZ_CHECK(j.is_object(), detail);
  return j;
}

// Writes through a JSONHandler with `groups` and preset attributes into a
// memory file and returns what it wrote.
std::string handlerLine(FuzzedDataProvider& in, const Record& record) {
  static const int fd = ::memfd_create("logline", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0,
             "reset memfd");
  std::shared_ptr<corvane::logging::Handler> h =
      std::make_shared<corvane::logging::JSONHandler>(
          fd, corvane::logging::Level::kDebug);
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    if (in.ConsumeBool()) {
      h = h->WithGroup(in.ConsumeRandomLengthString(16));
    } else {
      std::vector<Attr> preset;
      for (int m = in.ConsumeIntegralInRange(0, 2); m > 0; --m) {
        preset.push_back(makeAttr(in).first);
      }
      h = h->WithAttrs(std::move(preset));
    }
  }
  FUZZ_CHECK(h->Handle(record).has_value(), "handler write failed");
  std::string out(static_cast<size_t>(::lseek(fd, 0, SEEK_CUR)), '\0');
  FUZZ_CHECK(::pread(fd, out.data(), out.size(), 0) ==
                 static_cast<ssize_t>(out.size()),
             "read memfd");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Record r;
  // Any time but the first second of the clock's range, where splitting off
  // whole seconds overflows (the logger stamps records with now()).
  constexpr int64_t kEarliest =
      std::numeric_limits<int64_t>::min() + 1'000'000'000;
  r.time = std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(in.ConsumeIntegralInRange<int64_t>(
          kEarliest, std::numeric_limits<int64_t>::max())));
  r.level = static_cast<corvane::logging::Level>(in.ConsumeIntegral<int>());
  r.message = in.ConsumeRandomLengthString(256);

  // Members are compared by the decoded object, where a later duplicate key
  // wins, as it does when the line is read.
  Json want = Json::object();
  want["time"] = corvane::logging::FormatTime(r.time);
  want["level"] = corvane::logging::LevelName(r.level);
  want["msg"] = sanitized(r.message);
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    auto [attr, value] = makeAttr(in);
    want[sanitized(attr.key)] = std::move(value);
    r.attrs.push_back(std::move(attr));
  }

  const std::string line = corvane::logging::EncodeLine(r);
  const std::string detail = "line: " + corvane::fuzz::Printable(line);
  const Json got = parseLine(line, detail);
  FUZZ_CHECK(got == want, detail + "\nwant: " + want.dump());

  const std::string hline = handlerLine(in, r);
  const std::string hdetail =
      "handler line: " + corvane::fuzz::Printable(hline);
  (void)parseLine(hline, hdetail);
  // The record's own members come first, whatever the handler adds.
  Record bare = r;
  bare.attrs.clear();
  std::string head = corvane::logging::EncodeLine(bare);
  head.resize(head.size() - 2);  // "}\n"
  FUZZ_CHECK(hline.starts_with(head), hdetail);
  return 0;
}
