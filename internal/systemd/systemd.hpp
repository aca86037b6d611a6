// The systemctl command layer: reload and restart of systemd units.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace corvane::systemd {

// Runs `program` (no shell) with `args`, standard input from /dev/null,
// standard output and standard error captured together in the order
// written, and only PATH, LANG, LC_* and SYSTEMD_* of the environment.
// `program` is found through PATH; a hit that someone other than root or
// the agent's user could have put there or changed is not run, the copy in
// /usr/bin or /bin is ("exec: \"P\": not safe to run: REASON" when there
// is none). Waits for it; kills it when `ctx` is cancelled. Success is exit
// status 0. Error: "PROGRAM [ARGS] failed: CAUSE (output=\"...\")", of
// kind::kExec when the program could not be started, kind::kExit when it
// ended with another status or a signal.
Status run(const Context& ctx, const std::string& program,
           const std::vector<std::string>& args);

// systemctl reload UNIT / systemctl restart UNIT.
Status Reload(const Context& ctx, const std::string& unit);
Status Restart(const Context& ctx, const std::string& unit);
// Reload; only if that fails, Restart (whose result is returned).
Status ReloadOrRestart(const Context& ctx, const std::string& unit);

}  // namespace corvane::systemd
