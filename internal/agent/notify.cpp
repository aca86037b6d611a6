#include "internal/agent/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/base/dynlib.hpp"
#include "internal/base/fileio.hpp"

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

// Sends `state` as one datagram without ever waiting: a service manager
// that stops reading its socket (a hung one, or a socket someone else
// bound) would otherwise hold the sender in sendmsg for good, where not
// even a stop request gets through; a full socket drops the notification.
// An address other than a path or an abstract name ("@...") is left to
// libsystemd, which knows every form.
void send(const std::string& state) {
  const Libsystemd* sd = libsystemd();
  if (sd == nullptr) return;
  const char* env = std::getenv("NOTIFY_SOCKET");
  const std::string_view name = env != nullptr ? env : "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || (name[0] != '/' && name[0] != '@')) {
    sd->notify(0, state.c_str());
    return;
  }
  // A path is NUL-terminated within sun_path; an abstract name is its bytes
  // after a NUL in place of the '@'.
  const bool path = name[0] == '/';
  if (name.size() + (path ? 1 : 0) > sizeof addr.sun_path) return;
  name.copy(addr.sun_path, name.size());
  if (!path) addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                          name.size() + (path ? 1 : 0));
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  (void)sendto(fd.get(), state.data(), state.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), len);
}

}  // namespace

bool Active() { return libsystemd() != nullptr; }

void Ready() { send("READY=1"); }

void Status(const std::string& text) { send("STATUS=" + text); }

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
