// Severity for the journal. Under systemd, a unit's standard output and
// error are usually a stream socket to journald, which stores each line as
// one entry at the unit's default priority (6, info) unless the line starts
// with a syslog priority prefix "<N>", which it takes as the entry's
// priority and strips. systemd names that socket in JOURNAL_STREAM
// ("DEVICE:INODE" of the descriptor it handed over).
//
// A descriptor is the journal's only when it is that very socket: output
// redirected elsewhere by a wrapper (a file, a pipe, a terminal) keeps its
// plain form, so nothing changes for log shippers reading standard output.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Syslog priorities, as journald reads them.
enum class Priority : int { kErr = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Whether `fd` is the stream JOURNAL_STREAM names (the variable is read now;
// its absence, a malformed value or a failed fstat all mean no).
bool IsJournalStream(int fd);

// `text` with "<N>" put before each of its lines (a last line without a
// newline included); "" stays "".
std::string WithPriority(std::string_view text, Priority priority);

}  // namespace corvane
