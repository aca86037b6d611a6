// The configuration file: records, loading, defaults and validation.
// A Config is read-only after Load returns; it is shared by every module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/hours.hpp"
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
  // Manners toward a service that struggles (0 = off): the longest the
  // agent stays away after failed cycles or a Retry-After.
  Duration BackoffMax;  // backoff_max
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

// What a unit is told once the files of an entry changed.
enum class ServiceAction {
  kUnknown,  // a text that names no action (see EffectiveAction)
  kNone,
  kReload,
  kRestart,
  kReloadOrRestart,
  // Only a unit that is running is acted on (systemctl try-*).
  kTryReloadOrRestart,
  kTryRestart,
};

// The action's name, as the configuration spells it and the log records
// show it: "none", "reload", "restart", "reload_or_restart",
// "try_reload_or_restart", "try_restart" ("unknown" for kUnknown).
std::string_view ActionName(ServiceAction action);

// The action `written` asks for: surrounding white space removed and ASCII
// letters lowered, then one of the names; empty means
// reload_or_restart; any other text is kUnknown. More lenient than
// validate(), which takes only the names byte for byte (or empty), so
// a loaded configuration never holds kUnknown; one built in code may.
ServiceAction EffectiveAction(std::string_view written);

struct Service {
  std::string Name;    // name
  std::string Action;  // action, as written (the texts of errors quote it)
  // EffectiveAction(Action), set by applyDefaults: kUnknown until then, so
  // a configuration built in code that skips it has every action refused.
  ServiceAction Effective = ServiceAction::kUnknown;
  // HOST:PORT where the unit serves TLS; when set, a successful action is
  // followed by a check that the unit presents the deployed certificate.
  std::string Check;  // check
  std::string
      ServerName;  // server_name: SNI of the check, default the entry name
  // An argv run without a shell once the new files are in place and before
  // the action (with on_failure rollback or retry); a non-zero exit fails
  // the deployment before the unit is touched. Empty: no test.
  std::vector<std::string> Test;  // test
  // An argv run without a shell in place of systemctl for every action but
  // none (validate() refuses the try_ actions with it: only a unit has a
  // state to ask); Name then only names the service in records, reports
  // and metrics, and the proof of the action is the check alone. Absent:
  // systemctl acts on the unit Name. Present but empty is refused.
  std::optional<std::vector<std::string>> Command;  // command
};

// HOST:PORT split into its parts: HOST is a name, an IPv4 address or an
// IPv6 address in square brackets (returned without them); PORT is 1-65535.
struct HostPort {
  std::string host;
  int port = 0;
};
// Error: "expected HOST:PORT".
Result<HostPort> ParseHostPort(std::string_view text);

// What becomes of a deployment whose service action or proof fails.
enum class FailurePolicy {
  kKeep,      // the new files stay and the serial is recorded (the default)
  kRollback,  // the previous files are put back and the serial held back
  kRetry,     // the new files stay; the actions are retried until they pass
};

// What one output file of an entry holds.
enum class OutputContent {
  kUnknown,    // a text that names no content (validate() refuses it)
  kCert,       // the leaf certificate
  kChain,      // the service's chain
  kFullchain,  // the leaf, then the chain
  kKey,        // the private key
  kBundle,     // leaf, chain and key (key first with key_first)
  kCA,         // the last certificate of the chain
};

// How an output file is encoded.
enum class OutputFormat { kUnknown, kPEM, kDER, kPKCS12 };

// How a private key is encoded in an output.
enum class KeyEncoding {
  kUnknown,
  kPKCS8,        // PrivateKeyInfo ("PRIVATE KEY")
  kTraditional,  // the key type's own ("RSA PRIVATE KEY", "EC PRIVATE KEY")
  // The key text exactly as the service sent it (trimmed): what path.full
  // and path.key hold. Not a configuration value.
  kAsSent,
};

// One file of an entry that lists `outputs` instead of `path`. Texts are
// kept as written for the messages; applyDefaults decodes them and fills
// Owner, Group and Mode from the entry's access where they are unset.
struct OutputConfig {
  std::string Path;             // path (absolute)
  std::string ContentText;      // content
  std::string FormatText;       // format ("pem" when empty)
  std::string KeyEncodingText;  // key_encoding ("pkcs8" when empty)
  bool KeyFirst = false;        // key_first (bundle only)
  std::string PasswordFile;     // password_file (pkcs12 only)
  std::string Owner;            // owner
  std::string Group;            // group
  PermMode Mode;                // mode
  OutputContent Content = OutputContent::kUnknown;
  OutputFormat Format = OutputFormat::kUnknown;
  config::KeyEncoding Encoding = config::KeyEncoding::kUnknown;
};

// One certificate entry.
struct SSLConfig {
  std::string Name;       // name
  SSLPathConfig Path;     // path
  bool KeyFirst = false;  // key_first
  AccessConfig Access;    // access
  // The files of the entry, each with its own content, format and access;
  // an entry has either Path or Outputs.
  std::vector<OutputConfig> Outputs;     // outputs
  std::vector<config::Service> Service;  // service
  // Whether the material is checked before any file changes (on unless
  // written false).
  bool Verify = true;  // verify
  // Whether the files are compared at every cycle with what was last
  // deployed, and deployed again when they drifted (off unless written).
  bool Heal = false;  // heal
  // PEM file of the certificates the entry's leaf must lead to (part of the
  // check of the material); empty: no such check.
  std::string TrustFile;  // trust_file
  std::string OnFailure;  // on_failure, as written
  // OnFailure decoded by applyDefaults ("keep" when empty; validate()
  // refuses any text but "keep", "rollback" and "retry").
  FailurePolicy Failure = FailurePolicy::kKeep;
  // How many entries of the list carry this Name, this one included (set
  // by applyDefaults): a cycle records a shared name's serial with the last
  // of them, and must not count them again for every entry.
  size_t NameCount = 1;
  // The position in the list of the next entry with this Name, kNoNamesake
  // for the last (set by applyDefaults): a cycle finds the entries of a
  // name from the first without a scan of the whole list.
  static constexpr size_t kNoNamesake = static_cast<size_t>(-1);
  size_t NextNamesake = kNoNamesake;
};

// A new serial reaching a fleet in stages (rollout). Off while both Window
// and Hours are empty.
struct RolloutConfig {
  // A deployment that replaces a certificate waits for this host's fixed
  // share of the window, counted from when the serial was first seen.
  Duration Window;  // window
  // When such deployments may happen, local time; empty = any time.
  std::string Hours;  // hours, as written
  // Hours decoded by applyDefaults (validate() refuses a text it cannot).
  std::optional<config::Hours> OpenHours;
  // Deployed certificates expiring within this deploy at once (72h when
  // absent).
  std::optional<Duration> UrgentBefore;  // urgent_before
  // Whether the cycle a reload (SIGHUP) runs deploys at once.
  bool ReloadIsUrgent = false;  // reload_is_urgent

  bool Active() const { return Window.ns > 0 || OpenHours.has_value(); }
};

// When the units of the entries whose files changed are acted on.
enum class ActionTiming {
  kPerEntry,  // right after each entry's files
  kPerCycle,  // once per unit, after every file of the cycle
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
  std::string ServiceActions;  // service_actions, as written
  // ServiceActions decoded by applyDefaults: per_cycle only when it says so
  // exactly (validate() refuses any text but the two).
  ActionTiming ServiceActionTiming = ActionTiming::kPerEntry;
  RolloutConfig Rollout;  // rollout
  // How long one service command (an action, a test, a state query) may
  // run before its process group is killed and it fails; 0 = no limit.
  // Also how long a unit may stay activating or reloading before it is
  // judged (90 s when 0).
  Duration ServiceTimeout;  // service_timeout

  // Fills unset fields with their defaults, then decodes the texts of the
  // service actions and their timing into Service::Effective and
  // ServiceActionTiming, and counts each entry's namesakes into
  // SSLConfig::NameCount and links them through SSLConfig::NextNamesake
  // (internal to Load, exposed for tests and for
  // configurations built in code, which must call it too).
  void applyDefaults();
  // Every problem found, combined into one error (members in check order).
  Status validate() const;
};

// Reads, decodes, defaults and validates the file at `path`. Returns no
// Config on any failure. Read errors carry the system message and the path;
// decoding errors name the line at fault. Keys the schema does not know are
// ignored; with `unknown_keys`, a successful Load puts their full paths
// there in document order ("poll_intervall", "ssl[0].access.permission"),
// so that the caller can warn of them once it has a log.
Result<Config> Load(const std::string& path,
                    std::vector<std::string>* unknown_keys = nullptr);

// Decodes YAML text into a Config without defaults or validation (the
// decoding step of Load; exposed for tests and fuzzing). `unknown_keys` as
// Load's.
Result<Config> Decode(std::string_view yaml,
                      std::vector<std::string>* unknown_keys = nullptr);

}  // namespace corvane::config
