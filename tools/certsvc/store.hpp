// The certificate store behind the local certificate service (demos, tests,
// benchmarks). It is a directory tree that is read afresh on every request,
// so that rotating a certificate is nothing more than a file change:
//
//   <dir>/<name>/active                 the active serial (its first line)
//   <dir>/<name>/<serial>/cert.pem      the certificate
//   <dir>/<name>/<serial>/chain.pem     the intermediate chain (optional)
//   <dir>/<name>/<serial>/key.pem       the private key
//   <dir>/<name>/<serial>/expires       free text sent as "expires" (optional)
//
// Every subdirectory of <dir>/<name> is one serial. Whoever rotates should
// replace the active file by rename, so that a reader never sees it half
// written. Names and serials that could reach outside <dir> are refused
// before any file is touched. Each file is read only when it is a regular
// file of at most 1 MiB; anything else is a file that cannot be read (500,
// with the reason as the body). Thread-safe: the functions share no state.
#pragma once

#include <string>
#include <string_view>

namespace corvane::certsvc {

// One HTTP answer: status code, body and its content type.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// True when `s` can name exactly one entry inside a directory: not empty, no
// "/" and no NUL byte, and not starting with "." (which also refuses "." and
// ".." and hides dot files such as temporaries of a rename).
bool ValidComponent(std::string_view s);

// GET /api/v1/cert/{name}: a JSON array of {"serial", "active", "status",
// "expires"}, one element per serial directory in name order; exactly the
// serial named by the active file is active. 400 for an invalid name, 404
// when <dir>/<name> is not a directory, 500 when it cannot be read.
Reply ListCert(const std::string& dir, std::string_view name);

// GET /api/v1/cert/{name}/{serial}: the JSON object {"name", "active",
// "status", "serial", "expires", "cert", "chain", "key"}. 400 for an invalid
// name or serial, 404 when the serial directory does not exist, 500 when
// cert.pem or key.pem (or an existing optional file) cannot be read.
Reply GetCert(const std::string& dir, std::string_view name,
              std::string_view serial);

}  // namespace corvane::certsvc
