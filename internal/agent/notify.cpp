#include "internal/agent/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "internal/base/dynlib.hpp"

namespace corvane::agent::notify {
namespace {

// The two libsystemd functions used, from libsystemd.so.0 loaded with
// dlopen. Only a service manager that waits for notifications sets
// NOTIFY_SOCKET; without it every call here is a no-op, so the library
// (and the compression and crypto libraries it links) is not mapped at all
// on such starts: a one-shot run from a timer or a shell, the tests, the
// benchmarks.
struct Libsystemd {
  decltype(&::sd_notify) notify;
  decltype(&::sd_watchdog_enabled) watchdog_enabled;
};

std::optional<Libsystemd> openLibsystemd() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  Result<DynamicLibrary> lib = DynamicLibrary::Open("libsystemd.so.0");
  if (!lib) return std::nullopt;
  Libsystemd t{};
  if (!lib->Bind("sd_notify", t.notify) ||
      !lib->Bind("sd_watchdog_enabled", t.watchdog_enabled)) {
    return std::nullopt;
  }
  lib->Keep();
  return t;
}

// Loaded by the first notification and kept; nullptr when there is no one
// to notify or the library cannot be used (the notification is dropped, as
// one that cannot be sent is).
const Libsystemd* libsystemd() {
  static const std::optional<Libsystemd> table = openLibsystemd();
  return table ? &*table : nullptr;
}

void send(const char* state) {
  if (const Libsystemd* sd = libsystemd()) sd->notify(0, state);
}

}  // namespace

bool Active() { return libsystemd() != nullptr; }

void Ready() { send("READY=1"); }

void Status(const std::string& text) { send(("STATUS=" + text).c_str()); }

void Stopping() { send("STOPPING=1"); }

std::chrono::microseconds WatchdogInterval() {
  // sd_watchdog_enabled also checks WATCHDOG_PID, so a child that inherits
  // the variables does not take the watchdog for its own. Without a
  // notification socket a keep-alive could not be sent, so there is no
  // watchdog to serve.
  static const std::chrono::microseconds interval = [] {
    const Libsystemd* sd = libsystemd();
    uint64_t usec = 0;
    if (sd == nullptr || sd->watchdog_enabled(0, &usec) <= 0) {
      return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(usec / 2);
  }();
  return interval;
}

void Watchdog() {
  if (WatchdogInterval().count() > 0) send("WATCHDOG=1");
}

}  // namespace corvane::agent::notify
