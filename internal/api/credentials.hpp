// What the agent shows the certificate service, and what it trusts of it:
// an optional trust root of its own (server.ca_file), a TLS client
// certificate (server.client_cert, server.client_key) and a bearer token
// (server.token_file).
//
// The files are read again for every request, so a client certificate the
// agent deploys for itself, a rotated token or a new trust root takes effect
// from the next request on, without a restart. Whoever can choose what such
// a file holds can choose whom the agent trusts or what it presents, so
// each is read only when nobody else can have chosen it
// (fsatomic::OpenTrustedFile): its directory walked safely, no symbolic link
// in its place, a regular file owned by root or the agent's user that
// neither group nor others may write, of at most 1 MiB. The client key and
// the token file must not be readable by group or others either. A token is
// registered as a secret (base/redact.hpp), with the forms in which an
// answer may echo it, as soon as it has been read.
#pragma once

#include <string>
#include <string_view>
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

// Which credential a file serves as.
enum class Credential { kCAFile, kClientCert, kClientKey, kTokenFile };

// The setting that names it: "server.ca_file", "server.client_cert",
// "server.client_key", "server.token_file".
std::string_view SettingName(Credential which);

// A configured file that a request could not use now.
struct UnusableFile {
  std::string path;
  // What a request would fail with; it names the setting and the file and
  // never quotes the content: "server.token_file: PATH is readable by group
  // or others (mode 0644); restrict it to its owner", "server.ca_file: PATH
  // is owned by uid 33", "server.client_key: open PATH: No such file or
  // directory" (sys_errno() ENOENT), "server.ca_file: unsafe path ...".
  Error err;
};

// Reads every configured file as a request would (through
// fsatomic::OpenTrustedFile: a regular file of root or the agent's user
// that others cannot write, in a directory reached by the safe walk, not a
// symbolic link, at most 1 MiB; the key and the token not readable by group
// or others; the token's first line) and returns those that cannot be used
// now, in the order ca_file, client_cert, client_key, token_file. This is
// the one test of a credential file's usability, for start-up warnings and
// requests alike. Reads only: what was read is wiped, nothing is registered
// or kept.
std::vector<UnusableFile> CheckFiles(const CredentialFiles& files);

class Credentials {
 public:
  Credentials() = default;  // none: anonymous, system trust store

  // Checks what can be known before the first request: a client key or a
  // token file that exists must be a file CheckFiles accepts (what
  // its token line holds is left to the requests). One that does not exist
  // yet is accepted; requests fail until it does.
  static Result<Credentials> New(CredentialFiles files);

  // Reads the configured files and puts their contents into `req`. An
  // error is the one CheckFiles reports for the file at fault; `req` must
  // not be sent then.
  Status Apply(httpx::Request& req);

 private:
  explicit Credentials(CredentialFiles files) : files_(std::move(files)) {}
  Status applyToken(httpx::Request& req);

  CredentialFiles files_;
  std::string last_token_;  // registered as a secret already
};

// The password in the file at `path`, read as a token file is: checked as
// CheckFiles checks a token file (a trusted regular file that group and
// others may neither write nor read), its first line without surrounding
// blanks, no control characters. The file's bytes are wiped; the password
// is the caller's to wipe. Errors as CheckFiles's without the setting's
// name, "PATH: the first line holds no password", "PATH: the password
// contains a control character".
Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace corvane::api
