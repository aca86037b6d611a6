// The fatal-signal handler: when the process dies of SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGABRT, it leaves a small report file behind for the
// next start to send (crashreport.hpp reads it). The fault guard around the
// run mode only sees C++ exceptions; these signals would otherwise end the
// process with nothing but a line in the service manager's journal.
//
// Async-signal-safety. The handler runs in a process whose heap, locks and
// stdio may be corrupt, and possibly in the middle of malloc. It therefore
// calls only async-signal-safe functions (unlinkat, openat, open, read,
// write, close, clock_gettime, getpid, raise, nanosleep, memcpy, memmove,
// memchr, strlen) on memory prepared by InstallFatalSignalHandler: the
// report's directory descriptor and name, and each loaded image's address,
// size, build id and loader's name, are copied into static buffers at
// install time (formatting the image lines and finding each image's file in
// /proc/self/maps wait for a crash: start-up pays for neither), the
// alternate stack is mapped then, and numbers are formatted by hand. It never
// allocates, takes a lock or touches stdio. The one call outside the POSIX list
// is glibc's backtrace(): its first use loads libgcc_s (which allocates and
// takes the loader's lock), so InstallFatalSignalHandler calls it once; later
// calls only read the unwind tables. Should unwinding a smashed stack fault
// again, the report written so far stays (the lines before the frames come
// first) and the kernel ends the process with the default action, because the
// handlers are installed with SA_RESETHAND.
//
// After writing the report the handler re-raises the signal with its default
// action, so the process still dies of the same signal: exit status, core
// dump and the service manager's restart policy are unchanged.
//
// Report format (text, one "key value" per line, in this order; the reader
// must accept a file cut short anywhere):
//   corvane crash report
//   signal 11 SIGSEGV
//   code 1                    si_code
//   address 0x0               si_addr (the faulting address, where defined)
//   pid 1234
//   time 1714567890.123456789 seconds since the epoch, wall clock
//   pc 0x55d0c0ffee00         the interrupted instruction (from the ucontext)
//   frame 0x...               raw backtrace(), innermost first, repeated;
//                             the first ones belong to the handler itself
//   image 0xADDR SIZE CODE_ID DEBUG_ID PATH
//                             the images loaded at install time, repeated
//
// Limits: the alternate signal stack is set up for the installing thread
// only (a stack overflow in another thread is not reported); images loaded
// after installation are missing from the report; a second crash while the
// report is written waits for the first handler, which ends the process.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/base/fileio.hpp"

namespace corvane::crash {

// Installs the handlers (with an alternate signal stack for the calling
// thread) so that a fatal signal writes its report as `name` in the
// directory `dir` (which the handler keeps open for good). At crash time
// whatever is at that name is unlinked and the report created exclusively,
// never through a link and never blocking, relative to `dir`: a user who
// can write the directory cannot make the handler write or truncate
// another file, or hang. Call from the main thread; a later call replaces
// the directory. Errors: a name that is empty, holds a slash or is too
// long, or sigaltstack/sigaction failures (handlers installed before the
// failure stay).
Status InstallFatalSignalHandler(UniqueFd dir, const std::string& name);

// The name of a crash signal ("SIGSEGV"), or "" for any other signal.
const char* CrashSignalName(int sig);

}  // namespace corvane::crash
