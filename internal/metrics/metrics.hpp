// The agent's state for Prometheus, as a text file that node_exporter's
// textfile collector serves: the agent itself opens no listening socket.
//
// Render builds the text exposition format (version 0.0.4) from a plain
// snapshot; Write puts it in place atomically, so a scrape never sees half
// a file. Pure data in, text out: no global state, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace corvane::metrics {

// One certificate entry (entries sharing a name are one).
struct Entry {
  std::string name{};
  bool last_ok = false;                  // the last cycle synchronised it
  std::optional<double> last_success{};  // Unix seconds of that success
  uint64_t failures = 0;                 // failed syncs since start
  std::string serial{};                  // deployed serial; empty = none
  std::optional<int64_t> not_after{};    // of the deployed leaf, Unix seconds
};

struct Snapshot {
  uint64_t cycles = 0;           // cycles since start
  double last_duration = 0;      // seconds
  double last_end = 0;           // Unix seconds
  std::vector<Entry> entries{};  // in configuration order
  // Failed service actions since start, per unit, in configuration order.
  std::vector<std::pair<std::string, uint64_t>> service_failures{};
};

// The exposition text: every metric family with HELP and TYPE (the build's
// version in corvane_build_info), label values
// escaped (backslash, double quote, newline; invalid UTF-8 becomes U+FFFD).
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
