// Redaction of secrets from every text that leaves the process.
//
// The log handler, the error reporter's event builder and the writers of
// standard error each pass their text through Redact once, just before it
// leaves, so a secret that reached an error message anywhere in the program
// still never reaches a log line, an event or a terminal. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/journal.hpp"

namespace corvane {

// `text` with secrets replaced:
//  - a PEM private-key block, from "-----BEGIN <label>PRIVATE KEY-----" to
//    the end of its "-----END ...-----" line, or to the end of `text` when
//    the block is cut, becomes "[private key redacted]";
//  - the password of a URL's user information becomes "xxxxx"
//    ("https://user:xxxxx@host/..."), and user information without a
//    password, which is then a token of its own, becomes "xxxxx" as a whole
//    ("https://xxxxx@host/...");
//  - every occurrence of a registered secret becomes "[redacted]".
// Everything else stays byte for byte.
std::string Redact(std::string_view text);

// Adds `secret` (ignored when empty) to the texts Redact replaces, for the
// life of the process. Safe to call from any thread.
void RegisterSecret(std::string_view secret);

// Registers the bearer token `token` (ignored when empty) and the forms in
// which an answer that echoes the request may carry it: standard and
// URL-safe base64 of the token and of "Bearer TOKEN" (without padding, so
// that the padded text matches too), percent-encoded (upper and lower case
// hex digits), and escaped for JSON (with and without "\/" for "/").
void RegisterBearerToken(std::string_view token);

// Overwrites every byte `s` holds (its whole capacity) with zeros in a way
// the compiler may not leave out, then empties it. For buffers that held
// key material, before they are released.
void Wipe(std::string& s);

// Appends `len` bytes at `data` to `s`, growing it by hand so that no copy
// of its content is freed unwiped: for buffers that may hold key material
// and grow while they are read.
void AppendWiping(std::string& s, const char* data, size_t len);

// Wipes the string it is given when the scope ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

// Writes Redact(`text`) to standard error and flushes it; errors are
// ignored (there is nobody left to tell). When standard error is the
// journal, each line carries `priority` (journal.hpp).
void WriteStderr(std::string_view text, Priority priority);

}  // namespace corvane
