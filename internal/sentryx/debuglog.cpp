#include "internal/sentryx/debuglog.hpp"

#include "internal/base/redact.hpp"

namespace corvane::sentryx {

DebugLog::DebugLog(bool enabled, Sink sink)
    : enabled_(enabled), sink_(std::move(sink)) {}

void DebugLog::Print(std::string_view line) {
  if (!enabled_) return;
  std::string text = "[sentry] ";
  text += line;
  text += '\n';
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(text);
  } else {
    WriteStderr(text, Priority::kDebug);
  }
}

}  // namespace corvane::sentryx
