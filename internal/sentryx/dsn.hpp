// The DSN (data source name) that tells the error reporter where to send
// events and how to authenticate:
//   {scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}/{project_id}
// A Dsn is a plain value; it never prints its keys except in authHeader().
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::sentryx {

// Name and version of this client, sent in the auth header, the envelope
// header and every event's `sdk`.
inline constexpr std::string_view kClientName = "corvane.native";
inline constexpr std::string_view kClientVersion = "1.0.0";

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // never empty
  std::string secret_key;  // empty when the DSN has none
  std::string host;        // IPv6 literals keep their brackets
  std::string port;        // decimal digits, empty when the DSN has none
  std::string path;        // "" or "/prefix" (no trailing slash)
  std::string project_id;  // decimal digits

  // {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
  std::string envelopeURL() const;
  // The X-Sentry-Auth value: "Sentry sentry_version=7,
  // sentry_client=corvane.native/1.0.0, sentry_key=KEY" plus
  // ", sentry_secret=SECRET" when the DSN has a secret.
  std::string authHeader() const;
  // The DSN with its keys replaced by "***", safe to print.
  std::string masked() const;
};

// Parses `text`. Errors read "invalid DSN: <reason>" and never contain the
// DSN's keys.
Result<Dsn> parseDsn(std::string_view text);

}  // namespace corvane::sentryx
