// Crash reports left by the fatal-signal handler (crashhandler.hpp): reading
// them at the next start and sending them as fatal events (through
// sentryx::Capture). The frames are symbolised here, at the next start,
// never in the handler.
//
// The report describes a process that no longer exists, so its addresses
// belong to that process's memory layout. The event therefore carries the
// crashed run's images under "debug_meta", which is what the server needs
// to symbolicate; frames in an image that is loaded again now with the same
// build id (the same executable after a restart) also get their function,
// file and line from this process's debug information.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sentryx/event.hpp"

namespace corvane::crash {

using sentryx::Json;

struct CrashImage {
  uintptr_t addr = 0;
  uint64_t size = 0;
  std::string code_id;
  std::string debug_id;
  std::string file;
};

struct CrashReport {
  int signal = 0;                    // 0 when the report does not say
  std::string signal_name;           // "SIGSEGV"; "" when unknown
  std::optional<int> code;           // si_code
  std::optional<uintptr_t> address;  // the faulting address
  std::optional<long> pid;
  std::optional<std::chrono::system_clock::time_point> time;
  uintptr_t pc = 0;               // the interrupted instruction; 0 unknown
  std::vector<uintptr_t> frames;  // raw backtrace, innermost first
  std::vector<CrashImage> images;
};

// Reads a report. Lines it does not understand are skipped, so a report
// cut short anywhere (the handler died while writing) yields what it holds.
CrashReport ParseCrashReport(std::string_view text);

// The crashed code's stack, innermost first: from the interrupted
// instruction on when the backtrace passed through it (the handler's own
// frames before it are dropped), otherwise the interrupted instruction
// followed by every frame.
std::vector<uintptr_t> CrashedFrames(const CrashReport& report);

// The event's own parts for `report` (no scope, no event id): level
// "fatal", the crash time as "timestamp" (seconds since the epoch) when known,
// one exception value
// {"type": signal name, "value": "fatal signal SIGSEGV (11) at TIME",
// "mechanism": {"type":"signalhandler","handled":false,"meta":{"signal":
// {...}}}, "stacktrace": {...}} and the crashed run's images.
Json CrashEventParts(const CrashReport& report);

// The crashed stack of CrashEventParts' `parts` for a person reading the
// log, innermost first, one text per frame: "0xADDR FUNCTION (FILE:LINE)"
// where this process's debug information names the frame, "0xADDR"
// otherwise. Empty when no frame is named (no debug information).
std::vector<std::string> DescribeFrames(const Json& parts);

// Sends the event `parts` (CrashEventParts) as a fatal exception event
// through the process-wide client (with its scope) and waits up to 2
// seconds for delivery. Like every capture it never fails from the
// caller's point of view.
void CaptureCrash(const Json& parts);

}  // namespace corvane::crash
