// Notifications to the service manager through libsystemd's sd_notify:
// readiness, a status line, watchdog keep-alives and the start of the stop.
// Each call does nothing when NOTIFY_SOCKET is unset (not started by
// systemd, or not Type=notify); a notification that cannot be sent at once
// (the socket's queue is full) is dropped, since the agent's work does not
// depend on it and a caller must never wait for the service manager. libsystemd
// is loaded with dlopen by the first call that has a socket to notify, so a
// start without one does not map it. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace corvane::agent::notify {

// Whether a service manager waits for notifications (NOTIFY_SOCKET is set
// and libsystemd could be loaded): a caller can skip building a status
// line no one would receive.
bool Active();

void Ready();                          // READY=1
void Status(const std::string& text);  // STATUS=text
void Stopping();                       // STOPPING=1

// Half the watchdog period the service manager set (WATCHDOG_USEC, for this
// process), or zero when no watchdog is set: the longest a wait may go
// without a keep-alive. Read once.
std::chrono::microseconds WatchdogInterval();
// WATCHDOG=1, when a watchdog is set.
void Watchdog();

}  // namespace corvane::agent::notify
