// Structured logging: records of a message, a level and ordered key/value
// attributes, written as one JSON object per line.
//
// The process-wide default logger is installed once at start-up. The
// JSON-lines handler serialises its writes, so lines from different threads
// never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/journal.hpp"

namespace corvane::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (other values as "INFO+2" style offsets
// from the nearest lower named level).
std::string LevelName(Level level);

// The journal's priority of a record at `level`: err for ERROR and above,
// warning for WARN, info for INFO, debug below.
Priority PriorityOf(Level level);

// An attribute value: a string, an integer, a floating point number, a
// boolean, an error (written as its message), or any other JSON value.
using Value =
    std::variant<std::string, int64_t, double, bool, Error, nlohmann::json>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v)
      : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v)
      : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, nlohmann::json v)
      : key(std::move(k)), value(std::move(v)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// The handler interface of the logging facility: where records go and in
// which form. A handler is shared by every Logger holding it and called
// from any thread, so each implementation serialises its own output.
// Handlers are immutable once made: WithAttrs and WithGroup return new
// handlers and leave this one as it was.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record at `level` would be written; Logger asks before it
  // builds the record, so a disabled level costs nothing more.
  virtual bool Enabled(Level level) const = 0;
  // Writes the record (its level already checked by the caller). An error
  // means the record, or part of it, could not be written; nothing is
  // retried, and the caller decides whether that matters (Logger does not).
  virtual Status Handle(const Record& record) = 0;
  // A handler that writes `attrs` in every record after the record's own
  // message and before its attributes (inside the groups opened so far).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute into a JSON object under
  // `name` (an empty name adds no level). A group that ends up holding no
  // attribute is not written.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// Writes records as JSON lines to a file descriptor, which it does not own
// and never closes. When the descriptor is the journal's stream (checked
// once, at construction: IsJournalStream), each line starts with the
// syslog priority of its level ("<3>" for ERROR, PriorityOf), which
// journald strips, so the journal stores the JSON line as it is, at that
// priority; anywhere else lines are plain JSON. Each record is one write of a
// whole line (retried after EINTR and short writes) under a lock shared with
// the handlers derived from it, so that lines stay whole when several threads
// log. A pipe or socket whose reader takes nothing for 3 seconds (or until the
// cancellation set with SetCancelFd fires) costs that line, and later lines are
// dropped at once until the reader takes one again; a reader that is gone
// (EPIPE, with SIGPIPE ignored) costs each line nothing. Handle returns the
// write error; part of a line may have been written then.
class JSONHandler : public Handler {
 public:
  JSONHandler(int fd, Level min_level);
  bool Enabled(Level level) const override;
  Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  struct Sink;
  Level min_level_;
  // What WithAttrs and WithGroup added, already encoded: the members that
  // follow "msg", with `open_groups_` of their objects left open. Groups
  // opened after the last added attribute wait in `pending_groups_`, so that
  // a record without attributes does not write empty objects for them.
  std::string preset_;
  int open_groups_ = 0;
  std::vector<std::string> pending_groups_;
  std::shared_ptr<Sink> sink_;  // shared with derived handlers
};

// Fans records out to its members, in order.
class multiHandler : public Handler {
 public:
  explicit multiHandler(std::vector<std::shared_ptr<Handler>> hs);
  bool Enabled(Level level) const override;
  // Passes the record to every member that is enabled for its level; member
  // failures are ignored and the result is always success.
  Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  std::vector<std::shared_ptr<Handler>> hs;
};

// The line encoding of one record, newline included: "time", "level",
// "msg", then the attributes in order. Never fails: a value that has no JSON
// form (NaN, infinities, binary JSON) is written as the string "!ERROR:"
// followed by the reason.
std::string EncodeLine(const Record& record);

// `t` in the local time zone (as set by TZ and tzset) in RFC 3339 form with
// the zone's offset, or Z when the offset is zero, and a fraction of up to
// nine digits without trailing zeros (none when the fraction is zero):
// "2024-03-01T17:30:00.25+05:30".
std::string FormatTime(std::chrono::system_clock::time_point t);

// Appends `s` as a JSON string (quotes included) with the log format's
// escaping rules.
void AppendJSONString(std::string& out, std::string_view s);

// The front end the program logs through: a cheap copyable value holding
// one shared Handler (none: every record is dropped). Logging never fails
// and never throws to its caller: a record the handler cannot write is
// lost, since nothing better can be done with a log line that cannot be
// written. Safe to use from several threads when the handler is.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler)
      : handler_(std::move(handler)) {}

  // Stamps the record with the current time, then hands it to the handler
  // if the handler is enabled for `level`; the handler's error is dropped.
  void Log(Level level, std::string_view msg,
           std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, std::move(attrs));
  }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, std::move(attrs));
  }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, std::move(attrs));
  }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, msg, std::move(attrs));
  }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;  // null: records are dropped
};

// A logger over a multiHandler whose only member is a JSON-lines handler on
// standard output with minimum level INFO.
Logger New();

// Makes a log line that waits for its reader give up at once when `fd` (the
// cancellation's eventfd) becomes readable, so that a stalled reader does
// not delay a stop by its 3 seconds. -1 stops watching. The descriptor must
// stay open while it is watched.
void SetCancelFd(int fd);

// The process-wide default logger (initially one that drops records).
void SetDefault(Logger logger);
Logger Default();

}  // namespace corvane::logging
