// Error reporting to a Sentry server: the process-wide client, its settings
// from the `sentry` configuration section, and the "os" context.
//
// Init is called once at start-up, before any other thread exists. Captures
// never fail from the caller's point of view; delivery problems only show in
// the client's debug output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace corvane::sentryx {

// Configures and binds the process-wide client and attaches the OS context.
// Returns the cleanup function (flush up to 5 seconds, then close). Error: a
// DSN that cannot be parsed.
Result<std::function<void()>> Init(const config::SentryConfig& cfg);

// Sends one exception event at level error built from `err` and its chain of
// wrapped causes. With the synchronous transport it returns after delivery.
void CaptureError(const Error& err);

// Reports a crash value as a fatal event and flushes up to 2 seconds.
void CapturePanic(std::string_view value);

// Waits until queued events are delivered or `timeout` passed. Returns true
// when nothing is left.
bool Flush(std::chrono::milliseconds timeout);

struct OSRelease {
  std::string id;
  std::string version_id;
  std::string pretty_name;
};

// Reads ID, VERSION_ID and PRETTY_NAME from an os-release file.
OSRelease readOSRelease(const std::string& path = "/etc/os-release");
// Removes every ' and " from both ends of `text`.
std::string trimOSReleaseValue(std::string_view text);

}  // namespace corvane::sentryx
