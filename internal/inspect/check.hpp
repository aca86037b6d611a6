// -check: the configuration and everything it names on this host, looked
// at the way the agent would use them, without changing anything. It runs
// the agent's own checks (config::Load's validation, the resolution of
// owners and groups, api::CheckFiles for the credential files, the safe
// walk of fsatomic without creating anything, the state file's and the
// ledger's loaders), so that it can neither miss nor invent a problem the
// agent would meet; what it adds is `systemctl cat UNIT` for every unit
// acted on and, online, one summary request per certificate name.
//
// Every problem is collected, not only the first. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/inspect/findings.hpp"

namespace corvane::inspect {

enum class Reach {
  kOffline,  // contacts nothing
  kOnline,   // also asks the service for every name's summary
};

// Checks the configuration file at `path`:
//  - errors: the file cannot be read or decoded; each validation problem;
//    an invalid base URL or client key; each unusable credential file; an
//    owner or group that does not resolve; a target directory whose walk
//    fails (unsafe, not a directory, not searchable) or a target that is
//    not a regular file; a unit that `systemctl cat` does not know; a state
//    file that cannot be read; online, a name whose summary
//    request fails or has no active certificate.
//  - warnings: unknown keys; a target directory that does not exist yet
//    (the first deployment creates it); a state file or ledger that would
//    be moved aside (it cannot be decoded).
// A file that decodes but does not validate is still checked as far as it
// names things. `ctx` bounds the child processes and requests.
std::vector<Finding> CheckConfiguration(const Context& ctx,
                                        const std::string& path, Reach reach);

}  // namespace corvane::inspect
