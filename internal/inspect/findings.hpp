// What -check finds, and how it is written on standard output: one line per
// finding for a person, or one JSON object per finding with -json.
//
//   error: ssl "www": unknown owner "ngnix": lookup user "ngnix": ...
//   {"severity":"error","entry":"www","subject":"ngnix","message":"..."}
#pragma once

#include <string>
#include <vector>

namespace corvane::inspect {

// A warning is worth a look but breaks nothing (a key the agent ignores, a
// directory it will create); an error makes an entry, or the agent, fail.
enum class Severity { kWarning, kError };

struct Finding {
  Severity severity = Severity::kError;
  std::string entry;    // the entry's name; empty for the configuration
  std::string subject;  // what is at fault: a key, a path, a unit, a user
  std::string message;  // what is wrong, with the system's own words
};

// The line of `f`, ending in a newline: for a person
// "SEVERITY: [ssl "ENTRY": ]MESSAGE", with `json` the JSON object.
std::string FormatFinding(const Finding& f, bool json);

// The last line for a person: "configuration ok" or "N error(s), M
// warning(s)"; nothing with `json`.
std::string FormatSummary(const std::vector<Finding>& findings, bool json);

// 0 without findings, 1 with warnings only, 2 with an error.
int CheckStatus(const std::vector<Finding>& findings);

}  // namespace corvane::inspect
