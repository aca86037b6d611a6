#include "internal/agent/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace corvane::agent::notify {

void Ready() { sd_notify(0, "READY=1"); }

void Status(const std::string& text) {
  sd_notify(0, ("STATUS=" + text).c_str());
}

void Stopping() { sd_notify(0, "STOPPING=1"); }

std::chrono::microseconds WatchdogInterval() {
  // sd_watchdog_enabled also checks WATCHDOG_PID, so a child that inherits
  // the variables does not take the watchdog for its own.
  static const std::chrono::microseconds interval = [] {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec / 2);
  }();
  return interval;
}

void Watchdog() {
  if (WatchdogInterval().count() > 0) sd_notify(0, "WATCHDOG=1");
}

}  // namespace corvane::agent::notify
