#include "internal/logging/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/base/journal.hpp"
#include "internal/base/redact.hpp"

namespace corvane::logging {
namespace {

// Starts an object member: a comma unless the member is the first of its
// object, then the key. Fragments that begin empty always follow "msg".
void appendKey(std::string& out, std::string_view key) {
  if (out.empty() || out.back() != '{') out += ',';
  AppendJSONString(out, key);
  out += ':';
}

// Numbers in the shortest form that reads back as the same double: plain
// decimals for magnitudes in [1e-6, 1e21), exponent form outside, the way
// JavaScript prints them (so "1e-7", not "1e-07").
Status appendDouble(std::string& out, double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) {
    return Fail(v > 0 ? "json: unsupported value: +Inf"
                      : "json: unsupported value: -Inf");
  }
  const double a = std::fabs(v);
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21))
                          ? std::chars_format::scientific
                          : std::chars_format::fixed;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  if (ec != std::errc()) return Fail("json: cannot format number");
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find("e-0");
  if (e != std::string_view::npos) {
    out.append(text.substr(0, e + 2));
    out.append(text.substr(e + 3));
  } else {
    out.append(text);
  }
  return {};
}

// Walks `j` with this module's own string escaping. Fails for values JSON
// cannot hold; `out` then holds a partial encoding.
Status appendJSON(std::string& out, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
      out += "null";
      return {};
    case T::boolean:
      out += j.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      out += std::to_string(j.get<int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return {};
    case T::number_float:
      return appendDouble(out, j.get<double>());
    case T::string:
      AppendJSONString(out, j.get_ref<const std::string&>());
      return {};
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ',';
        first = false;
        if (auto st = appendJSON(out, item); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object:
      out += '{';
      for (const auto& [key, item] : j.items()) {
        appendKey(out, key);
        if (auto st = appendJSON(out, item); !st) return st;
      }
      out += '}';
      return {};
    case T::binary:
      return Fail("json: unsupported type: binary");
    case T::discarded:
      break;
  }
  return Fail("json: unsupported value: discarded");
}

// A value that cannot be encoded is replaced as a whole by "!ERROR:<why>",
// so the line stays valid JSON.
void appendFallible(std::string& out, const auto& encode) {
  std::string buf;
  if (auto st = encode(buf); st) {
    out += buf;
  } else {
    AppendJSONString(out, "!ERROR:" + st.error().message());
  }
}

void appendValue(std::string& out, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    AppendJSONString(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    out += std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    appendFallible(out,
                   [d](std::string& buf) { return appendDouble(buf, *d); });
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const auto* e = std::get_if<Error>(&value)) {
    AppendJSONString(out, e->message());
  } else {
    const auto& j = std::get<nlohmann::json>(value);
    appendFallible(out, [&j](std::string& buf) { return appendJSON(buf, j); });
  }
}

void appendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    appendKey(out, a.key);
    appendValue(out, a.value);
  }
}

std::string encodeLine(const Record& record, std::string_view preset,
                       int open_groups,
                       const std::vector<std::string>& pending_groups) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += "{\"time\":\"";
  out += FormatTime(record.time);
  out += "\",\"level\":";
  AppendJSONString(out, LevelName(record.level));
  out += ",\"msg\":";
  AppendJSONString(out, record.message);
  out += preset;
  if (!record.attrs.empty()) {
    for (const auto& g : pending_groups) {
      appendKey(out, g);
      out += '{';
    }
    appendAttrs(out, record.attrs);
    out.append(pending_groups.size(), '}');
  }
  out.append(static_cast<size_t>(open_groups), '}');
  out += "}\n";
  return out;
}

// How long one line may wait for a reader before it is dropped.
constexpr std::chrono::milliseconds kWriteLimit(3000);

// A private non-blocking descriptor for writing to `fd`, so that a reader
// that stops reading can delay a line but never hold the process. A pipe is
// opened afresh through /proc (setting O_NONBLOCK on the shared description
// would change it for the other processes writing to it too); a socket is
// written with MSG_DONTWAIT instead; other files do not stall. -1 when `fd`
// is used as it is (the result holds none).
UniqueFd openNonBlocking(int fd, bool& is_socket) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return UniqueFd();
  is_socket = S_ISSOCK(st.st_mode);
  if (!S_ISFIFO(st.st_mode)) return UniqueFd();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

// The cancellation's descriptor, or -1 (see SetCancelFd).
std::atomic<int> cancel_fd{-1};

// Waits until `fd` takes more bytes; false when `ms` pass or the process is
// being stopped first.
bool waitWritable(int fd, int ms) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd.load(), POLLIN, 0}};
  const int rc =
      RetryEintr([&] { return ::poll(p, p[1].fd >= 0 ? 2 : 1, ms); });
  return rc > 0 && p[1].revents == 0;
}

}  // namespace

// The output of one handler and the handlers derived from it.
struct JSONHandler::Sink {
  std::mutex mu;
  int fd = -1;
  UniqueFd own_fd;  // the non-blocking descriptor, when there is one
  bool is_socket = false;
  // Set when a line timed out; later lines then do not wait at all until
  // one goes through, so a reader that has stopped for good costs one
  // time-out, not one per line.
  bool stalled = false;
  // The descriptor is the journal's stream: each line gets its priority.
  bool journal = false;

  explicit Sink(int out) : fd(out), journal(IsJournalStream(out)) {
    own_fd = openNonBlocking(out, is_socket);
    if (own_fd.valid()) fd = own_fd.get();
  }

  ssize_t writeSome(std::string_view data) const {
    return is_socket ? ::send(fd, data.data(), data.size(),
                              MSG_DONTWAIT | MSG_NOSIGNAL)
                     : ::write(fd, data.data(), data.size());
  }

  // Writes the whole line, retrying after EINTR and short writes. A line
  // the reader does not take within kWriteLimit is dropped (its start may
  // have been written).
  Status writeLine(std::string_view data) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() +
        (stalled ? Clock::duration::zero() : Clock::duration(kWriteLimit));
    while (!data.empty()) {
      const ssize_t n = writeSome(data);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return Fail(Error::Wrap("write log line", Error::Errno(err)));
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 ||
          !waitWritable(fd, static_cast<int>(left.count()))) {
        stalled = true;
        return Fail("write log line: output not read, line dropped");
      }
    }
    stalled = false;
    return {};
  }
};

Priority PriorityOf(Level level) {
  if (level >= Level::kError) return Priority::kErr;
  if (level >= Level::kWarn) return Priority::kWarning;
  if (level >= Level::kInfo) return Priority::kInfo;
  return Priority::kDebug;
}

std::string LevelName(Level level) {
  const int l = static_cast<int>(level);
  auto named = [l](const char* base, int at) {
    std::string s = base;
    if (l != at) {
      if (l > at) s += '+';
      s += std::to_string(l - at);
    }
    return s;
  };
  if (l < static_cast<int>(Level::kInfo)) return named("DEBUG", -4);
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", 0);
  if (l < static_cast<int>(Level::kError)) return named("WARN", 4);
  return named("ERROR", 8);
}

void AppendJSONString(std::string& out, std::string_view s) {
  // Every key, message and value of a line passes here, so this is where
  // secrets are taken out. Log lines keep <, > and & as they are: they are
  // read by people and log shippers, not pasted into pages.
  corvane::AppendJSONString(out, Redact(s), EscapeHTML::kNo);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) gmtime_r(&tt, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld",
                      static_cast<long long>(nanos));
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<size_t>(n));
  }
  const long offset_min = tm.tm_gmtoff / 60;  // seconds of an offset dropped
  if (offset_min == 0) {
    out += 'Z';
  } else {
    const long a = offset_min < 0 ? -offset_min : offset_min;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld",
                      offset_min < 0 ? '-' : '+', a / 60, a % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string EncodeLine(const Record& record) {
  return encodeLine(record, "", 0, {});
}

JSONHandler::JSONHandler(int fd, Level min_level)
    : min_level_(min_level), sink_(std::make_shared<Sink>(fd)) {}

bool JSONHandler::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(min_level_);
}

Status JSONHandler::Handle(const Record& record) {
  std::string line = encodeLine(record, preset_, open_groups_, pending_groups_);
  if (sink_->journal) line = WithPriority(line, PriorityOf(record.level));
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->writeLine(line);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONHandler>(*this);
  if (attrs.empty()) return h;
  for (const auto& g : h->pending_groups_) {
    appendKey(h->preset_, g);
    h->preset_ += '{';
    ++h->open_groups_;
  }
  h->pending_groups_.clear();
  appendAttrs(h->preset_, attrs);
  return h;
}

std::shared_ptr<Handler> JSONHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<JSONHandler>(*this);
  if (!name.empty()) h->pending_groups_.push_back(std::move(name));
  return h;
}

multiHandler::multiHandler(std::vector<std::shared_ptr<Handler>> handlers)
    : hs(std::move(handlers)) {}

bool multiHandler::Enabled(Level level) const {
  for (const auto& h : hs) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

Status multiHandler::Handle(const Record& record) {
  // A member that cannot write must not cost the others their record, and
  // logging has nobody to report the failure to.
  for (const auto& h : hs) {
    if (h->Enabled(record.level)) (void)h->Handle(record);
  }
  return {};
}

std::shared_ptr<Handler> multiHandler::WithAttrs(
    std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> derived;
  derived.reserve(hs.size());
  for (const auto& h : hs) derived.push_back(h->WithAttrs(attrs));
  return std::make_shared<multiHandler>(std::move(derived));
}

std::shared_ptr<Handler> multiHandler::WithGroup(std::string name) const {
  std::vector<std::shared_ptr<Handler>> derived;
  derived.reserve(hs.size());
  for (const auto& h : hs) derived.push_back(h->WithGroup(name));
  return std::make_shared<multiHandler>(std::move(derived));
}

void Logger::Log(Level level, std::string_view msg,
                 std::vector<Attr> attrs) const {
  const auto now = std::chrono::system_clock::now();
  if (!handler_ || !handler_->Enabled(level)) return;
  Record record{now, level, std::string(msg), std::move(attrs)};
  // A line that cannot be written is lost: there is nowhere else to say so.
  (void)handler_->Handle(record);
}

void SetCancelFd(int fd) { cancel_fd.store(fd); }

Logger New() {
  std::vector<std::shared_ptr<Handler>> members{
      std::make_shared<JSONHandler>(STDOUT_FILENO, Level::kInfo)};
  return Logger(std::make_shared<multiHandler>(std::move(members)));
}

namespace {
std::mutex& defaultMutex() {
  static std::mutex mu;
  return mu;
}
Logger& defaultLogger() {
  static Logger logger;
  return logger;
}
}  // namespace

void SetDefault(Logger logger) {
  std::lock_guard<std::mutex> lock(defaultMutex());
  defaultLogger() = std::move(logger);
}

Logger Default() {
  std::lock_guard<std::mutex> lock(defaultMutex());
  return defaultLogger();
}

}  // namespace corvane::logging
