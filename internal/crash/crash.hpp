// Crash reporting around the run phase: the fatal-signal handler is
// installed as soon as the state file's path is known, and a report left by
// a previous run that died of a fatal signal is logged and sent at the next
// start. The report lives next to the state file, in the one directory the
// agent is sure to own and write.
//
// Both functions run on the main thread during start-up.
//
// The crash module: the fatal-signal handler and the report format
// (crashhandler.hpp), reading a report and sending it as a fatal event
// (crashreport.hpp), and this glue that places the report and runs both at
// start-up. Symbolising the frames happens only when a report is sent.
#pragma once

#include <string>

#include "internal/logging/logging.hpp"

namespace corvane::crash {

// The report file of the run that uses `state_path`:
// "<state file's directory>/corvane-crash.txt".
std::string CrashReportPath(const std::string& state_path);

// Installs the fatal-signal handler (crashhandler.hpp) writing to
// CrashReportPath(state_path), with the directory resolved (and created,
// mode 0755) now under the state file's safe-path rules. A failure is
// written as ERROR "failed to install crash handler" with `err`; start-up
// goes on without it.
void InstallCrashHandler(const logging::Logger& log,
                         const std::string& state_path);

// When CrashReportPath(state_path) exists: writes ERROR "previous run
// crashed" with the parsed `signal` (e.g. "SIGSEGV"), `address` (when the
// report has one), `frames` (the crashed stack, hex addresses) and, when
// the debug information names any of them, `stack` (the same frames as
// DescribeFrames gives them), never the file's text; sends it as a fatal
// event (CaptureCrash, which
// waits up to two seconds for delivery) and then removes the file, so it
// is reported once. Only what the handler writes is accepted: a regular
// file, not a link, owned by this process's user, at most 64 KiB, that
// parses as a report. Anything else at that name (a link, a FIFO, a device,
// another user's file, a huge or foreign file) is written as one ERROR
// "failed to read crash report" with `path` and `err` and removed, without
// blocking and without reading more than the limit.
void ReportPreviousCrash(const logging::Logger& log,
                         const std::string& state_path);

}  // namespace corvane::crash
