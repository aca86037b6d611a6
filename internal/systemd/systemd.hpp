// The systemctl command layer: reload and restart of systemd units.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace corvane::systemd {

// How long a command may run: no limit when `after` is zero or less.
// `text` is the limit as the configuration states it ("2m0s"), for the
// error.
struct TimeLimit {
  std::chrono::nanoseconds after{0};
  std::string text;
};

// What of the agent's environment a command gets: kService, PATH, LANG,
// LC_* and SYSTEMD_* (what systemctl and a consumer test need); kMinimal,
// PATH and LANG only (an operator's own action command, which has no
// business with systemd's settings).
enum class ChildEnv { kService, kMinimal };

// Runs `program` (no shell) with `args`, standard input from /dev/null,
// standard output and standard error captured together in the order
// written, no other descriptor, and the environment `env` says, in a
// process group of its own.
// `program` is found through PATH; a hit that someone other than root or
// the agent's user could have put there or changed is not run, the copy in
// /usr/bin or /bin is ("exec: \"P\": not safe to run: REASON" when there
// is none). Waits for it; kills it when `ctx` is cancelled, and its whole
// process group when it runs past `limit`. Success is exit status 0.
// Error: "PROGRAM [ARGS] failed: CAUSE (output=\"...\")", of kind::kExec
// when the program could not be started, kind::kExit when it ended with
// another status or a signal, or ran past `limit` (CAUSE "timed out after
// LIMIT").
Status run(const Context& ctx, const std::string& program,
           const std::vector<std::string>& args, const TimeLimit& limit = {},
           ChildEnv env = ChildEnv::kService);

// The file run would start for `program`, without starting it. Errors as
// run's kind::kExec ones: "exec: \"P\": REASON".
Result<std::string> Which(const std::string& program);

// run, returning what the program wrote (standard output and standard
// error together) when it succeeds. Errors as run's.
Result<std::string> output(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args,
                           const TimeLimit& limit = {},
                           ChildEnv env = ChildEnv::kService);

// What systemd says of a unit.
struct UnitState {
  std::string active;  // ActiveState: active, reloading, failed, ...
  std::string sub;     // SubState: running, dead, ...
  std::string result;  // Result: success, exit-code, start-limit-hit, ...

  // "ActiveState=failed SubState=failed Result=exit-code".
  std::string Describe() const;
  // Still on its way somewhere: activating, reloading, deactivating.
  bool Settling() const;
};

// systemctl show -p ActiveState,SubState,Result UNIT. Errors as run's.
Result<UnitState> Show(const Context& ctx, const std::string& unit,
                       const TimeLimit& limit = {});

// systemctl reload UNIT / systemctl restart UNIT.
Status Reload(const Context& ctx, const std::string& unit,
              const TimeLimit& limit = {});
Status Restart(const Context& ctx, const std::string& unit,
               const TimeLimit& limit = {});
// Reload; only if that fails, Restart (whose result is returned).
Status ReloadOrRestart(const Context& ctx, const std::string& unit,
                       const TimeLimit& limit = {});
// systemctl try-reload-or-restart UNIT / systemctl try-restart UNIT: the
// unit is acted on only when it is running.
Status TryReloadOrRestart(const Context& ctx, const std::string& unit,
                          const TimeLimit& limit = {});
Status TryRestart(const Context& ctx, const std::string& unit,
                  const TimeLimit& limit = {});

}  // namespace corvane::systemd
