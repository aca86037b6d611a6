// The error reporter's own diagnostics: lines prefixed "[sentry] " written
// to standard error (or to a test's sink) when the `debug` setting is on.
// Callers never pass a DSN key in; print Dsn::masked() instead.
// Safe to use from several threads: each line is written whole.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::sentryx {

class DebugLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  // `sink` receives each line with its trailing newline; an empty sink
  // means standard error.
  DebugLog(bool enabled, Sink sink);

  bool enabled() const { return enabled_; }
  // Writes "[sentry] " + `line` + "\n" when enabled.
  void Print(std::string_view line);

 private:
  bool enabled_;
  Sink sink_;
  std::mutex mu_;
};

}  // namespace corvane::sentryx
