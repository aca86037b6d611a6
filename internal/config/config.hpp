// The configuration file: records, loading, defaults and validation.
// A Config is read-only after Load returns; it is shared by every module.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/types.hpp"

namespace corvane::config {

struct ServerConfig {
  std::string BaseURL;  // base_url
  Duration Timeout;     // timeout
  // Optional trust root, client certificate and bearer token for the
  // certificate service; empty means not used. The files are read when a
  // request is made, not here.
  std::string CAFile;      // ca_file
  std::string ClientCert;  // client_cert
  std::string ClientKey;   // client_key
  std::string TokenFile;   // token_file
};

// Every field but DSN is optional: defaults apply only to absent fields.
struct SentryConfig {
  std::string DSN;                         // dsn
  std::optional<bool> Debug;               // debug
  std::optional<bool> StackTrace;          // stacktrace
  std::optional<double> Sample;            // sample
  std::optional<bool> Tracing;             // tracing
  std::optional<bool> DefaultPII;          // default_pii
  std::optional<std::string> Release;      // release
  std::optional<std::string> Environment;  // environment
  std::optional<bool> Logs;                // logs
  std::optional<bool> SyncTransport;       // sync_transport
};

struct SSLPathConfig {
  std::string Full;  // full
  std::string Cert;  // cert
  std::string Key;   // key
};

struct AccessConfig {
  PermMode Permissions;  // permissions
  std::string Owner;     // owner
  std::string Group;     // group
};

struct Service {
  std::string Name;    // name
  std::string Action;  // action
  // HOST:PORT where the unit serves TLS; when set, a successful action is
  // followed by a check that the unit presents the deployed certificate.
  std::string Check;  // check
  std::string
      ServerName;  // server_name: SNI of the check, default the entry name
};

// HOST:PORT split into its parts: HOST is a name, an IPv4 address or an
// IPv6 address in square brackets (returned without them); PORT is 1-65535.
struct HostPort {
  std::string host;
  int port = 0;
};
// Error: "expected HOST:PORT".
Result<HostPort> ParseHostPort(std::string_view text);

// One certificate entry.
struct SSLConfig {
  std::string Name;                      // name
  SSLPathConfig Path;                    // path
  bool KeyFirst = false;                 // key_first
  AccessConfig Access;                   // access
  std::vector<config::Service> Service;  // service
  // Whether the material is checked before any file changes (on unless
  // written false).
  bool Verify = true;  // verify
};

struct Config {
  ServerConfig Server;         // server
  Duration PollInterval;       // poll_interval
  SentryConfig Sentry;         // sentry
  std::vector<SSLConfig> SSL;  // ssl
  // Spreads a fleet's requests: the first cycle waits a random time below
  // it, every later wait changes by up to a tenth of it. 0 = off.
  Duration Splay;  // splay
  // Where to write the Prometheus text file after each cycle; empty = off.
  std::string MetricsFile;  // metrics_file
  // Warn when a deployed certificate expires sooner than this; 0 = off.
  Duration ExpiryWarning;  // expiry_warning
  // When service units are acted on: "per_entry" (after each entry's files)
  // or "per_cycle" (once per unit after every file of the cycle).
  std::string ServiceActions;  // service_actions

  // Fills unset fields with their defaults (internal to Load, exposed for
  // tests and for configurations built in code).
  void applyDefaults();
  // Every problem found, combined into one error (members in check order).
  Status validate() const;
};

// Reads, decodes, defaults and validates the file at `path`. Returns no
// Config on any failure. Read errors carry the system message and the path;
// decoding errors name the line at fault.
Result<Config> Load(const std::string& path);

// Decodes YAML text into a Config without defaults or validation (the
// decoding step of Load; exposed for tests and fuzzing).
Result<Config> Decode(std::string_view yaml);

}  // namespace corvane::config
