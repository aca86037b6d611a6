// The agent's state for Prometheus, as a text file that node_exporter's
// textfile collector serves: the agent itself opens no listening socket.
//
// Render builds the text exposition format (version 0.0.4) from a plain
// snapshot; Write puts it in place atomically, so a scrape never sees half
// a file. Pure data in, text out: no global state, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace corvane::metrics {

// Why a sync or a service action failed: the `reason` label of the failure
// counters. A small fixed set, so that a fleet's series stay few and an
// alert can tell a service that is down from material that fails its
// checks or a unit that does not reload.
enum class Reason : size_t {
  kService,   // the certificate service: no answer, an error status, no
              // active certificate
  kDecode,    // its answer is not the JSON expected
  kVerify,    // the material failed its checks
  kWrite,     // a file, directory, owner or the state file
  kAction,    // systemctl failed (could not start, or the unit's job failed)
  kCheck,     // the unit does not serve the deployed certificate
  kCanceled,  // the agent was stopping
  kOther,     // anything else
};
inline constexpr size_t kReasonCount = 8;
using ReasonCounts = std::array<uint64_t, kReasonCount>;

// "service", "decode", "verify", "write", "action", "check", "canceled",
// "other".
std::string_view ReasonName(Reason r);

// The reason of a failure: kCanceled when the cancellation is anywhere in
// it, otherwise from the kind of the error (base/error.hpp), which is the
// innermost failure's that has one, as in error reports.
Reason ReasonOf(const Error& err);

// One certificate entry (entries sharing a name are one).
struct Entry {
  std::string name{};
  bool last_ok = false;                  // the last cycle synchronised it
  std::optional<double> last_success{};  // Unix seconds of that success
  ReasonCounts failures{};               // failed syncs since start
  uint64_t deployments = 0;              // new serials put in place since start
  std::string serial{};                  // deployed serial; empty = none
  std::optional<int64_t> not_after{};    // of the deployed leaf, Unix seconds
  uint64_t rollbacks = 0;                // deployments rolled back since start
  uint64_t healed = 0;                   // drifted files written again (heal)
  std::string failed_serial{};           // held back after a rollback; "" none
};

// What a unit with a check address was last seen serving for an entry.
struct Served {
  std::string service{};
  std::string name{};    // the entry
  std::string serial{};  // the entry's serial when it is the deployed one
};

// A deployment that waits for its roll-out turn.
struct Scheduled {
  std::string name{};
  std::string serial{};
  double at = 0;  // Unix seconds
};

// One unit named by the entries' services.
struct Service {
  std::string unit{};
  ReasonCounts failures{};  // failed actions since start
};

struct Snapshot {
  uint64_t cycles = 0;              // cycles since start
  double last_duration = 0;         // seconds
  double last_end = 0;              // Unix seconds
  std::vector<Entry> entries{};     // in configuration order
  std::vector<Service> services{};  // in configuration order
  std::vector<Served> served{};     // in configuration order of the entries
  // Deployments waiting for their roll-out turn (the family is left out
  // while none waits), in name order.
  std::vector<Scheduled> scheduled{};
  // The back-off's current wait in seconds (0: none); absent while the
  // back-off is off.
  std::optional<double> backoff{};
};

// The exposition text: every metric family with HELP and TYPE (the build's
// version in corvane_build_info), label values escaped (backslash, double
// quote, newline; invalid UTF-8 becomes U+FFFD). A failure counter is
// written for every reason of an entry, and for "action" and "check" of a
// unit, zeros included (a series that appears only with its first failure
// hides that failure from rate() and increase()); for a unit, other
// reasons only once they occurred.
std::string Render(const Snapshot& s);

// Writes Render(s) to `path` atomically with mode 0644 (readable by the
// collector). Errors are the atomic writer's; the old file then stays.
// Directories made on the way are appended to `created_dirs` when given,
// on failure too.
Status Write(const std::string& path, const Snapshot& s,
             std::vector<std::string>* created_dirs = nullptr);

// A label value as the format quotes it, without the quotes.
std::string EscapeLabel(std::string_view value);

}  // namespace corvane::metrics
