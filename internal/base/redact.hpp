// Secrets that must never leave the process in readable form: tokens read
// from files are registered once they are known, and every text that is
// written out (log records, error reports, messages on standard error) is
// passed through Redact first.
//
// Thread-safe: the registry is guarded by a mutex, so the error reporter's
// threads may redact while the main thread registers.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Adds `secret` to the process-wide registry. Empty strings are ignored;
// registering the same text again has no further effect.
void RegisterSecret(std::string_view secret);

// `text` with every occurrence of a registered secret replaced by
// "[redacted]".
std::string Redact(std::string_view text);

}  // namespace corvane
