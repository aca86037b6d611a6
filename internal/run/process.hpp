// The process's own edges, around everything else main does: the hardening
// that comes before anything is opened, the exit statuses of the whole
// program, and the ways the process ends early.
//
//   0  a help request; a one-shot cycle without error; an orderly stop
//      after SIGINT or SIGTERM
//   1  the configuration cannot be loaded; error reporting cannot start; a
//      one-shot cycle with any error; the poll loop stopped with an
//      unexpected error
//   2  no configuration path, or an option error; start-up abandoned (the
//      signal subscription or the Agent could not be created); a fault
//      caught by the fault guard
//
// The operator's commands end with statuses of their own (main.cpp):
// -check 0 clean, 1 warnings only, 2 errors; -status 0 healthy, 1 an entry
// failing or expiring, 2 the state cannot be read or an unknown -entry.
//
// Main thread only. The Exit functions and Abandon never return.
#pragma once

#include <string_view>

#include "internal/run/lifecycle.hpp"

namespace corvane::run {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;    // configuration or run failed
inline constexpr int kExitUsage = 2;      // bad command line
inline constexpr int kExitAbandoned = 2;  // start-up abandoned, or a fault

// Step 0, before anything else is opened. A descriptor 0, 1 or 2 left
// closed is opened on /dev/null, SIGPIPE, SIGUSR1 and SIGUSR2 are ignored
// and the process is made non-dumpable (see process.cpp for why). Cannot fail
// in a way that matters: what cannot be done is left as it was.
void HardenProcess();

// Writes `text` to standard error as it is and exits with `status`
// (std::exit). For failures before the run phase, when nothing has been
// opened that needs cleaning up.
[[noreturn]] void ExitWith(std::string_view text, int status);

// Writes `text` to standard output and exits with `status`: the answer to
// a request on the command line (-version, -check, -status), which never
// gets as far as the log.
[[noreturn]] void ExitPrinting(std::string_view text, int status = kExitOK);

// Start-up given up once shutdown steps are armed: runs them (newest
// first), then ExitWith(text, kExitAbandoned).
[[noreturn]] void Abandon(ShutdownSteps& steps, std::string_view text);

// Ends the process with `status` at once, without the shutdown steps or any
// destructor (std::_Exit), after giving the error reporter up to 5 seconds
// to send what it holds and flushing the standard streams.
[[noreturn]] void ExitSkippingShutdown(int status);

}  // namespace corvane::run
