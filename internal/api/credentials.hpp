// What the agent shows the certificate service, and what it trusts of it:
// an optional trust root of its own (server.ca_file), a TLS client
// certificate (server.client_cert, server.client_key) and a bearer token
// (server.token_file).
//
// The files are read again for every request, so a client certificate the
// agent deploys for itself, a rotated token or a new trust root takes effect
// from the next request on, without a restart. Each read is bounded and
// accepts only a regular file that is not a symbolic link. A token is
// registered as a secret (base/redact.hpp) as soon as it has been read.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/httpx/httpx.hpp"

namespace corvane::api {

// File paths; an empty path means the setting is not used.
struct CredentialFiles {
  std::string ca_file;
  std::string client_cert;
  std::string client_key;
  std::string token_file;
};

// A configured file that a request could not use now.
struct UnusableFile {
  std::string path;
  Error err;  // what a request would fail with: "server.ca_file: open ..."
};

// Reads every configured file as a request would (a regular file, not a
// symbolic link, at most 1 MiB; the key not readable by group or others;
// the token's first line) and returns those that cannot be used now, in
// the order ca_file, client_cert, client_key, token_file. Reads only: what
// was read is dropped, keys and tokens wiped.
std::vector<UnusableFile> CheckFiles(const CredentialFiles& files);

class Credentials {
 public:
  Credentials() = default;  // none: anonymous, system trust store

  // Checks what can be known before the first request: a client key that
  // exists must be a regular file that neither group nor others may read
  // ("server.client_key: PATH is readable by group or others ..."). A key
  // that does not exist yet is accepted; requests fail until it does.
  static Result<Credentials> New(CredentialFiles files);

  // Reads the configured files and puts their contents into `req`. An
  // error names the setting and the file ("server.client_cert: open PATH:
  // No such file or directory") and never quotes a file's content; `req`
  // must not be sent then.
  Status Apply(httpx::Request& req);

 private:
  explicit Credentials(CredentialFiles files) : files_(std::move(files)) {}
  Status applyToken(httpx::Request& req);

  CredentialFiles files_;
  std::string last_token_;  // registered as a secret already
};

}  // namespace corvane::api
