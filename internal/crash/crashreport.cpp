/*
 * Turns the text of a crash report into an event and sends it. ParseCrashReport fills a
 * CrashReport line by line, CrashEventParts builds the event's JSON from it, and that JSON is what
 * both DescribeFrames and CaptureCrash take. Two address layouts meet here: the report's and this
 * process's. Only stackFrames translates between them, and just to look up names; the addresses in
 * the event stay those of the crashed run. Nothing is kept between calls, so the caller carries
 * the report and the JSON from step to step.
 */
#include "internal/crash/crashreport.hpp"

#include <charconv>
#include <cstdio>
#include <map>

#include "internal/base/format.hpp"
#include "internal/crash/crashhandler.hpp"
#include "internal/sentryx/sentryx.hpp"
#include "internal/stacktrace/stacktrace.hpp"

namespace corvane::crash {
namespace {

// The longest CaptureCrash holds up its caller while the event is delivered.
constexpr std::chrono::seconds kCrashFlush{2};

// True only when the whole of `s` is one number, so "12x" and "" fail. On failure `out` may
// already hold the digits read before the stray character; callers must not rely on it.
template <class T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  if (base == 16) {
    // from_chars does not accept a "0x" prefix itself, so it is demanded and removed here.
    if (!s.starts_with("0x")) return false;
    s.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Splits off the text up to the first blank: "a b c" gives "a", leaving "b c".
std::string_view nextWord(std::string_view& rest) {
  const size_t sp = rest.find(' ');
  std::string_view word = rest.substr(0, sp);
  // Without a blank the whole text was the word. Leaving `rest` empty makes further calls return
  // "", which parseNumber rejects, so a line with too few words fails there.
  rest =
      sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return word;
}

// "SECONDS.NANOSECONDS", nine digits after the dot.
std::optional<std::chrono::system_clock::time_point> parseTime(
    std::string_view s) {
  const size_t dot = s.find('.');
  int64_t sec = 0, ns = 0;
  // Exactly nine digits, because the fraction is read as a plain count of nanoseconds:
  // ".250000000" is a quarter of a second, but ".25" would become 25 ns.
  if (dot == std::string_view::npos || s.size() - dot - 1 != 9 ||
      !parseNumber(s.substr(0, dot), sec) ||
      !parseNumber(s.substr(dot + 1), ns)) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec) + std::chrono::nanoseconds(ns)));
}

void parseImage(std::string_view rest, CrashReport& r) {
  CrashImage img;
  if (!parseNumber(nextWord(rest), img.addr, 16) ||
      !parseNumber(nextWord(rest), img.size)) {
    return;
  }
  // An image without a build id has two blanks in a row here, which nextWord reads as an empty
  // word, so the debug id still lands in its own field.
  img.code_id = std::string(nextWord(rest));
  img.debug_id = std::string(nextWord(rest));
  // The path is whatever remains, not one word, since it may hold blanks.
  img.file = std::string(rest);
  r.images.push_back(std::move(img));
}

void parseLine(std::string_view line, CrashReport& r) {
  std::string_view rest = line;
  const std::string_view key = nextWord(rest);
  if (key == "signal") {
    if (parseNumber(nextWord(rest), r.signal))
      r.signal_name = std::string(rest);
  } else if (key == "code") {
    // Parsed into a local first, so a malformed number leaves the field unset rather than 0;
    // "address 0x0" below is a real value and must differ from no address.
    if (int v = 0; parseNumber(rest, v)) r.code = v;
  } else if (key == "address") {
    if (uintptr_t v = 0; parseNumber(rest, v, 16)) r.address = v;
  } else if (key == "pid") {
    if (long v = 0; parseNumber(rest, v)) r.pid = v;
  } else if (key == "time") {
    r.time = parseTime(rest);
  } else if (key == "pc") {
    // Clears what a partly read number may have left, as 0 is the mark for an unknown pc.
    if (!parseNumber(rest, r.pc, 16)) r.pc = 0;
  } else if (key == "frame") {
    if (uintptr_t v = 0; parseNumber(rest, v, 16)) r.frames.push_back(v);
  } else if (key == "image") {
    parseImage(rest, r);
  }
}

const CrashImage* imageOf(const std::vector<CrashImage>& images,
                          uintptr_t addr) {
  for (const CrashImage& img : images) {
    // Subtracting after the lower bound check avoids overflow in addr + size. An image at 0x1000
    // of size 4096 holds 0x1010 (offset 16) but not 0x2020 (offset 4128).
    if (addr >= img.addr && addr - img.addr < img.size) return &img;
  }
  return nullptr;
}

// Where each image of the crashed run is loaded now, by build id.
std::map<std::string, uintptr_t> loadedNow(
    const std::vector<stacktrace::LoadedImage>& images) {
  std::map<std::string, uintptr_t> out;
  for (const stacktrace::LoadedImage& img : images) {
    // The keys are hex text to match the report's code_id. If two images share a build id, emplace
    // keeps the first.
    if (!img.build_id.empty()) out.emplace(HexEncode(img.build_id), img.addr);
  }
  return out;
}

// Sentry frames (oldest first) for `addrs` (innermost first; the first one
// is the interrupted instruction when `exact_first`). Frames in an image
// loaded again now get function, file and line through this process.
Json stackFrames(const CrashReport& r, const std::vector<uintptr_t>& addrs,
                 bool exact_first) {
  const std::vector<stacktrace::LoadedImage> images =
      stacktrace::loadedImages();
  const std::map<std::string, uintptr_t> now = loadedNow(images);
  // `local` runs parallel to `addrs`, with 0 for an address that cannot be looked up here; `known`
  // holds only those that can, still innermost first.
  std::vector<uintptr_t> local(addrs.size(), 0), known;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const CrashImage* img = imageOf(r.images, addrs[i]);
    if (img == nullptr || img->code_id.empty()) continue;
    auto it = now.find(img->code_id);
    if (it == now.end()) continue;
    // Keeps the offset within the image: 0x1010 in an image then at 0x1000 and now at 0x5000
    // becomes 0x5010.
    local[i] = addrs[i] - img->addr + it->second;
    // symbolize() looks up the byte before a return address; the
    // interrupted instruction is not one.
    known.push_back(local[i] + (i == 0 && exact_first ? 1 : 0));
  }
  const Json described =
      stacktrace::symbolize(known, images).at("frames");  // oldest first
  size_t next = known.size();
  Json frames = Json::array();
  for (size_t i = addrs.size(); i-- > 0;) {
    Json frame{{"instruction_addr", HexAddress(addrs[i])}};
    if (local[i] != 0) {
      // Walks `described` forwards while `i` counts down, both oldest first: with two known
      // addresses the index is 0, then 1. This needs symbolize() to return one frame per address.
      const Json& d = described.at(known.size() - next--);
      for (const char* key : {"function", "filename", "abs_path", "lineno"}) {
        if (d.contains(key)) frame[key] = d[key];
      }
    }
    if (const CrashImage* img = imageOf(r.images, addrs[i])) {
      frame["package"] = img->file;
      // The executable comes first; its start-up code is not ours.
      frame["in_app"] = img == &r.images.front() &&
                        !stacktrace::isStartFrame(frame.value("function", ""));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

Json debugMeta(const CrashReport& r) {
  Json images = Json::array();
  for (const CrashImage& img : r.images) {
    images.push_back(Json{{"type", "elf"},
                          {"code_id", img.code_id},
                          {"debug_id", img.debug_id},
                          {"image_addr", HexAddress(img.addr)},
                          {"image_size", img.size},
                          {"code_file", img.file}});
  }
  return Json{{"images", std::move(images)}};
}

}  // namespace

CrashReport ParseCrashReport(std::string_view text) {
  CrashReport r;
  // Only whole lines: a last line without its line feed may be cut short.
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(nl + 1)) {
    parseLine(text.substr(0, nl), r);
  }
  return r;
}

std::vector<uintptr_t> CrashedFrames(const CrashReport& report) {
  if (report.pc == 0) return report.frames;
  for (size_t i = 0; i < report.frames.size(); ++i) {
    if (report.frames[i] == report.pc) {
      // With pc 0x1010 and frames 0x9000, 0x9100, 0x1010, 0x2020 this returns 0x1010, 0x2020.
      return {report.frames.begin() + static_cast<ptrdiff_t>(i),
              report.frames.end()};
    }
  }
  std::vector<uintptr_t> out{report.pc};
  out.insert(out.end(), report.frames.begin(), report.frames.end());
  return out;
}

Json CrashEventParts(const CrashReport& report) {
  const std::string name =
      report.signal_name.empty() ? "unknown signal" : report.signal_name;
  std::string value =
      "fatal signal " + name + " (" + std::to_string(report.signal) + ")";
  if (report.time) value += " at " + sentryx::formatTimestamp(*report.time);

  Json signal{{"number", report.signal}, {"name", name}};
  if (report.code) signal["code"] = *report.code;
  Json exception{{"type", name},
                 {"value", value},
                 {"mechanism",
                  {{"type", "signalhandler"},
                   {"handled", false},
                   {"meta", {{"signal", signal}}}}}};
  const std::vector<uintptr_t> addrs = CrashedFrames(report);
  if (!addrs.empty()) {
    // Every frame but the interrupted instruction is a return address.
    exception["stacktrace"] =
        Json{{"frames", stackFrames(report, addrs, report.pc != 0)},
             {"instruction_addr_adjustment",
              report.pc != 0 ? "all_but_first" : "all"}};
  }
  Json parts{{"level", "fatal"}};
  if (report.time) parts["timestamp"] = sentryx::timestampSeconds(*report.time);
  parts["exception"] = Json{{"values", Json::array({std::move(exception)})}};
  if (!report.images.empty()) parts["debug_meta"] = debugMeta(report);
  return parts;
}

std::vector<std::string> DescribeFrames(const Json& parts) {
  const Json* frames = &parts;
  for (const char* key : {"exception", "values"}) {
    if (!frames->contains(key)) return {};
    frames = &(*frames)[key];
  }
  if (frames->empty() || !frames->at(0).contains("stacktrace")) return {};
  frames = &frames->at(0)["stacktrace"]["frames"];
  std::vector<std::string> out;
  bool named = false;
  for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
    std::string text = it->value("instruction_addr", "");
    if (const std::string fn = it->value("function", ""); !fn.empty()) {
      named = true;
      text += " " + fn;
      if (const std::string file = it->value("filename", ""); !file.empty()) {
        text += " (" + file;
        if (it->contains("lineno")) {
          text += ":" + std::to_string(it->value("lineno", 0));
        }
        text += ")";
      }
    }
    out.push_back(std::move(text));
  }
  if (!named) out.clear();
  return out;
}

void CaptureCrash(const Json& parts) {
  sentryx::Capture("fatal", parts);
  sentryx::Flush(kCrashFlush);
}

}  // namespace corvane::crash
