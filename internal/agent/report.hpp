// Failure capture: the one place where a failure after start-up becomes an
// ERROR "error" record and an event for the error reporter.
//
// Every failure is logged when it happens. Events are spared when a failure
// repeats: a failure identical to one sent for the same entry less than an
// hour ago (same context pairs, same message up to the random part of a
// temporary file's name) is not sent again, only counted, and the event
// that ends such a quiet hour carries that count as "repeats" in its extra.
// A fleet whose certificate service hands out a bad serial would otherwise
// send one event per host and cycle.
//
// What was sent for an entry is kept in the ledger (section "reported" of
// the entry), so that runs from a timer, each a new process, are spared
// alike; failures of no entry (the state file, the ledger itself) are
// remembered for the life of the process only. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/ledger.hpp"

namespace corvane::agent {

// Key/value pairs, in order: the context of a log record, or event tags.
using Pairs = std::vector<std::pair<std::string, std::string>>;

class Reporter {
 public:
  // Unix seconds now; the wall clock when none is given.
  using Clock = std::function<int64_t()>;

  Reporter(logging::Logger log, state::Ledger& ledger, Clock now = nullptr);

  // Writes ERROR "error" with `err` followed by `pairs`, then sends `err`
  // with `tags` to the error reporter unless an identical failure of the
  // same entry (the "name" among the tags, else among the pairs) was sent
  // within the hour. Never fails.
  void Capture(const Error& err, const Pairs& pairs, const Pairs& tags = {});

  // The same failure as seen by the once-an-hour rule: `message` with the
  // random suffix of every temporary file name (".tmp-corvane-123") taken
  // out, so that two failed writes to one full disk are one failure.
  static std::string StableText(std::string_view message);

 private:
  // Whether the failure `key` is to be sent now; updates `sent`, the
  // records of what was sent, and sets `repeats` to the count to send.
  bool due(nlohmann::json& sent, const std::string& key, int64_t& repeats);

  logging::Logger log_;
  state::Ledger& ledger_;
  Clock now_;
  nlohmann::json unattached_ = nlohmann::json::object();  // of no entry
};

}  // namespace corvane::agent
