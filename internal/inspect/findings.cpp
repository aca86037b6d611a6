/*
 * Renders each finding as a text line or a JSON object, and derives the closing count and the exit
 * status from the severities alone.
 */
#include "internal/inspect/findings.hpp"

#include <nlohmann/json.hpp>

#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"

namespace corvane::inspect {
namespace {

const char* severityName(Severity s) {
  return s == Severity::kError ? "error" : "warning";
}

std::string counted(size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

// Messages may quote what a file or the service said: they pass the same
// redaction as a log record.
std::string FormatFinding(const Finding& f, bool json) {
  if (json) {
    nlohmann::json o = {{"severity", severityName(f.severity)},
                        {"entry", f.entry},
                        {"subject", f.subject},
                        {"message", Redact(f.message)}};
    // Bytes that are not valid UTF-8 become the replacement character; dump would throw on them by
    // default, and a message may quote such bytes.
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
  }
  std::string line = severityName(f.severity);
  line += ": ";
  if (!f.entry.empty()) line += "ssl " + Quote(f.entry) + ": ";
  return line + Redact(f.message) + "\n";
}

std::string FormatSummary(const std::vector<Finding>& findings, bool json) {
  if (json) return "";
  if (findings.empty()) return "configuration ok\n";
  size_t errors = 0;
  for (const Finding& f : findings) errors += f.severity == Severity::kError;
  // Two errors and one warning give "2 errors, 1 warning"; zero takes the plural, as in "0
  // errors".
  return counted(errors, "error") + ", " +
         counted(findings.size() - errors, "warning") + "\n";
}

int CheckStatus(const std::vector<Finding>& findings) {
  int status = 0;
  for (const Finding& f : findings) {
    // Taking the maximum makes the order of the findings irrelevant: warning, error, warning still
    // ends at 2.
    status = std::max(status, f.severity == Severity::kError ? 2 : 1);
  }
  return status;
}

}  // namespace corvane::inspect
