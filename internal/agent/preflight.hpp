// What the agent tells of its configuration as soon as it has it, at
// start-up and again when it takes up a new one (SIGHUP), instead of at the
// next rotation or never: keys it does not know, owners and groups that do
// not resolve, credential files a request could not use, and the access of
// deployed files that differs from the configured one, which is set on the
// files at once. It also tells what a write did on the side (directories
// it made, access it set), which the writers only note, never log.
//
// Nothing here stops the agent or changes what a cycle does: an entry
// whose owner does not resolve still fails at its deployment, a request
// without its credential file still fails as it always did. Main thread
// only.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/ownership.hpp"
#include "internal/agent/report.hpp"
#include "internal/config/config.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/logging/logging.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

// WARN "unknown configuration key" (key) for each of `keys`, the full
// paths config::Load reported, in their order.
void WarnUnknownKeys(const logging::Logger& log,
                     const std::vector<std::string>& keys);

// For each entry, WARN "unknown owner" (name, owner) when its access.owner
// does not resolve and "unknown group" (name, group) when its access.group
// does not; once per entry name and text.
void WarnUnresolvedAccess(const logging::Logger& log, Accounts& accounts,
                          const config::Config& cfg);

// WARN "credential file unusable" (path, err) for each file of `server`
// that a request could not use now (api::CheckFiles).
void WarnUnusableCredentials(const logging::Logger& log,
                             const config::ServerConfig& server);

// Gives the files of every entry `st` records a serial for (files the agent
// vouches for) the entry's configured mode, owner and group where they
// differ (fsatomic::UpdateAccess: one stat per file, no read), and logs
// each change as INFO "file access updated" (path, mode, owner, group). An
// entry whose owner or group does not resolve is left for its deployment
// to fail; a file whose access cannot be set is captured (err, name).
void ApplyConfiguredAccess(const logging::Logger& log, Reporter& report,
                           Accounts& accounts, const config::Config& cfg,
                           const state::State& st);

// WARN "created directory" (path) for each directory in `notes`, then INFO
// "file access updated" (path, mode as four octal digits, owner and group
// as numbers) for each file whose access was set in place.
void TellWriteNotes(const logging::Logger& log,
                    const fsatomic::WriteNotes& notes);

}  // namespace corvane::agent
