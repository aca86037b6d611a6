#include "internal/config/config.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"

namespace corvane::config {
namespace {

// A configuration is a few KiB; the cap only stops a wrong path (a device,
// a log file) from being read into memory whole.
constexpr size_t kMaxConfigBytes = 4 << 20;

constexpr std::pair<std::string_view, ServiceAction> kActionNames[] = {
    {"none", ServiceAction::kNone},
    {"reload", ServiceAction::kReload},
    {"restart", ServiceAction::kRestart},
    {"reload_or_restart", ServiceAction::kReloadOrRestart},
    {"try_reload_or_restart", ServiceAction::kTryReloadOrRestart},
    {"try_restart", ServiceAction::kTryRestart},
};

// The action named exactly `name`, byte for byte, or kUnknown.
ServiceAction actionNamed(std::string_view name) {
  for (const auto& [text, action] : kActionNames) {
    if (text == name) return action;
  }
  return ServiceAction::kUnknown;
}

constexpr std::pair<std::string_view, FailurePolicy> kFailurePolicies[] = {
    {"keep", FailurePolicy::kKeep},
    {"rollback", FailurePolicy::kRollback},
    {"retry", FailurePolicy::kRetry},
};

bool validFailurePolicy(const std::string& text) {
  if (text.empty()) return true;
  for (const auto& [name, policy] : kFailurePolicies) {
    if (name == text) return true;
  }
  return false;
}

constexpr std::pair<std::string_view, OutputContent> kContents[] = {
    {"cert", OutputContent::kCert},           {"chain", OutputContent::kChain},
    {"fullchain", OutputContent::kFullchain}, {"key", OutputContent::kKey},
    {"bundle", OutputContent::kBundle},       {"ca", OutputContent::kCA},
};
constexpr std::pair<std::string_view, OutputFormat> kFormats[] = {
    {"", OutputFormat::kPEM},
    {"pem", OutputFormat::kPEM},
    {"der", OutputFormat::kDER},
    {"pkcs12", OutputFormat::kPKCS12},
};
constexpr std::pair<std::string_view, KeyEncoding> kEncodings[] = {
    {"", KeyEncoding::kPKCS8},
    {"pkcs8", KeyEncoding::kPKCS8},
    {"traditional", KeyEncoding::kTraditional},
};

// The value named exactly `text` in `table`, or `unknown`.
template <class T, size_t N>
T named(const std::pair<std::string_view, T> (&table)[N], std::string_view text,
        T unknown) {
  for (const auto& [name, value] : table) {
    if (name == text) return value;
  }
  return unknown;
}

bool holdsKey(OutputContent c) {
  return c == OutputContent::kKey || c == OutputContent::kBundle;
}

// The checks of output `k` of entry `at`, appended to `errs`. Texts that
// name nothing are reported as written; the combinations are judged only
// once both sides are known.
void validateOutput(const OutputConfig& o, const std::string& at,
                    std::vector<Error>& errs) {
  if (o.Path.empty()) {
    errs.emplace_back(at + ".path is required");
  } else if (!o.Path.starts_with('/')) {
    errs.emplace_back(at + ".path must be absolute: " + Quote(o.Path));
  }
  if (o.ContentText.empty()) {
    errs.emplace_back(at + ".content is required");
  } else if (o.Content == OutputContent::kUnknown) {
    errs.emplace_back(at + ".content invalid: " + Quote(o.ContentText) +
                      " (expected cert, chain, fullchain, key, bundle or ca)");
  }
  if (o.Format == OutputFormat::kUnknown) {
    errs.emplace_back(at + ".format invalid: " + Quote(o.FormatText) +
                      " (expected pem, der or pkcs12)");
  }
  if (o.Encoding == KeyEncoding::kUnknown) {
    errs.emplace_back(at +
                      ".key_encoding invalid: " + Quote(o.KeyEncodingText) +
                      " (expected pkcs8 or traditional)");
  }
  const bool known = o.Content != OutputContent::kUnknown;
  if (known && o.Format == OutputFormat::kDER &&
      o.Content != OutputContent::kCert && o.Content != OutputContent::kCA &&
      o.Content != OutputContent::kKey) {
    errs.emplace_back(at +
                      ".format: der is only valid for content cert, ca "
                      "or key");
  }
  if (known && o.Format == OutputFormat::kPKCS12 &&
      o.Content != OutputContent::kBundle) {
    errs.emplace_back(at + ".format: pkcs12 is only valid for content bundle");
  }
  if (!o.KeyEncodingText.empty() && known && !holdsKey(o.Content)) {
    errs.emplace_back(at +
                      ".key_encoding is only valid for content key or bundle");
  }
  // A PKCS#12 file has its own key encoding and its own order.
  if (!o.KeyEncodingText.empty() && o.Format == OutputFormat::kPKCS12) {
    errs.emplace_back(at + ".key_encoding is not valid with format pkcs12");
  }
  if (o.KeyFirst && ((known && o.Content != OutputContent::kBundle) ||
                     o.Format == OutputFormat::kPKCS12)) {
    errs.emplace_back(at +
                      ".key_first is only valid for content bundle in pem");
  }
  if (o.Format == OutputFormat::kPKCS12 && o.PasswordFile.empty()) {
    errs.emplace_back(at + ".password_file is required for format pkcs12");
  }
  if (!o.PasswordFile.empty() && o.Format != OutputFormat::kPKCS12 &&
      o.Format != OutputFormat::kUnknown) {
    errs.emplace_back(at + ".password_file is only valid for format pkcs12");
  }
}

// The checks of an entry's outputs, appended to `errs`: each output's, and
// no path written twice (the second write would silently win).
void validateOutputs(const SSLConfig& e, const std::string& at,
                     std::vector<Error>& errs) {
  if (!e.Path.Full.empty() || !e.Path.Cert.empty() || !e.Path.Key.empty()) {
    errs.emplace_back(at + ": either path or outputs, not both");
  }
  std::unordered_map<std::string_view, size_t> first;
  for (size_t k = 0; k < e.Outputs.size(); ++k) {
    const OutputConfig& o = e.Outputs[k];
    const std::string out = at + ".outputs[" + std::to_string(k) + "]";
    validateOutput(o, out, errs);
    if (o.Path.empty()) continue;
    if (auto [it, fresh] = first.try_emplace(o.Path, k); !fresh) {
      errs.emplace_back(out + ".path: " + Quote(o.Path) + " is also " + at +
                        ".outputs[" + std::to_string(it->second) + "].path");
    }
  }
}

// Decodes the texts of an entry's outputs and fills their unset access
// from the entry's (whose mode has its default already).
void defaultOutputs(SSLConfig& e) {
  for (OutputConfig& o : e.Outputs) {
    o.Content = named(kContents, o.ContentText, OutputContent::kUnknown);
    o.Format = named(kFormats, o.FormatText, OutputFormat::kUnknown);
    o.Encoding = named(kEncodings, o.KeyEncodingText, KeyEncoding::kUnknown);
    if (o.Owner.empty()) o.Owner = e.Access.Owner;
    if (o.Group.empty()) o.Group = e.Access.Group;
    if (o.Mode.Mode == 0) o.Mode = e.Access.Permissions;
  }
}

bool validAction(const std::string& action) {
  return action.empty() || actionNamed(action) != ServiceAction::kUnknown;
}

// The checks of one certificate entry, appended to `errs`.
void validateEntry(const SSLConfig& e, size_t i, std::vector<Error>& errs) {
  const std::string at = "ssl[" + std::to_string(i) + "]";
  if (e.Name.empty()) errs.emplace_back(at + ".name is required");
  // With path.full set the bundle layout is used, whatever cert, key and
  // key_first say.
  if (!e.Outputs.empty()) {
    validateOutputs(e, at, errs);
    if (e.KeyFirst) {
      errs.emplace_back(at + ".key_first is only valid when path.full is set");
    }
  } else if (e.Path.Full.empty()) {
    if (e.Path.Cert.empty() || e.Path.Key.empty()) {
      errs.emplace_back(
          at + ".path: either full is set OR both cert and key are required");
    }
    if (e.KeyFirst) {
      errs.emplace_back(at + ".key_first is only valid when path.full is set");
    }
  }
  // Trust roots that would silently not be checked are refused.
  if (!e.TrustFile.empty() && !e.Verify) {
    errs.emplace_back(at + ".trust_file is only valid when verify is true");
  }
  for (size_t j = 0; j < e.Service.size(); ++j) {
    const Service& s = e.Service[j];
    const std::string svc = at + ".service[" + std::to_string(j) + "]";
    if (s.Name.empty()) errs.emplace_back(svc + ".name is required");
    if (!validAction(s.Action)) {
      errs.emplace_back(svc + ".action invalid: " + Quote(s.Action));
    }
    // systemctl would read such a name as one of its own options.
    if (s.Name.starts_with('-')) {
      errs.emplace_back(svc + ".name must not start with \"-\"");
    }
    if (!s.Check.empty() && !ParseHostPort(s.Check)) {
      errs.emplace_back(svc + ".check invalid: " + Quote(s.Check) +
                        " (expected HOST:PORT)");
    }
    if (!s.Test.empty() && s.Test[0].empty()) {
      errs.emplace_back(svc + ".test: the program must not be empty");
    }
    if (s.Command) {
      if (s.Command->empty() || s.Command->front().empty()) {
        errs.emplace_back(svc + ".command: the program must not be empty");
      }
      // "Only if running" needs a unit whose state systemd knows; a
      // command has none, and running it anyway could start what the
      // operator stopped.
      const ServiceAction named = actionNamed(s.Action);
      if (named == ServiceAction::kTryReloadOrRestart ||
          named == ServiceAction::kTryRestart) {
        errs.emplace_back(svc + ".action " + Quote(s.Action) +
                          " is only valid without command");
      }
    }
  }
  if (!validFailurePolicy(e.OnFailure)) {
    errs.emplace_back(at + ".on_failure invalid: " + Quote(e.OnFailure));
  }
}

// Sets every entry's NameCount and NextNamesake in two passes over the
// list: counting or searching per entry would make every cycle quadratic in
// entries.
void countNamesakes(std::vector<SSLConfig>& entries) {
  std::unordered_map<std::string_view, size_t> count;
  std::unordered_map<std::string_view, size_t> later;  // name -> position
  count.reserve(entries.size());
  later.reserve(entries.size());
  for (size_t i = entries.size(); i-- > 0;) {
    SSLConfig& e = entries[i];
    ++count[e.Name];
    auto [it, first_seen] = later.try_emplace(e.Name, i);
    e.NextNamesake = first_seen ? SSLConfig::kNoNamesake : it->second;
    it->second = i;
  }
  for (SSLConfig& e : entries) e.NameCount = count[e.Name];
}

// The checks of the roll-out and back-off keys, appended to `errs`.
void validateManners(const Config& c, std::vector<Error>& errs) {
  const RolloutConfig& r = c.Rollout;
  if (r.Window.ns < 0) errs.emplace_back("rollout.window must be >= 0");
  if (!TrimSpace(r.Hours).empty()) {
    if (auto hours = ParseHours(r.Hours); !hours) {
      errs.emplace_back("rollout.hours invalid: " + Quote(r.Hours) + " (" +
                        hours.error().message() + ")");
    }
  }
  if (r.UrgentBefore && r.UrgentBefore->ns < 0) {
    errs.emplace_back("rollout.urgent_before must be >= 0");
  }
  const Duration max = c.Server.BackoffMax;
  if (max.ns < 0 || (max.ns > 0 && max < c.PollInterval)) {
    errs.emplace_back("server.backoff_max must be 0 or >= poll_interval");
  }
}

}  // namespace

std::string_view ActionName(ServiceAction action) {
  for (const auto& [text, named] : kActionNames) {
    if (named == action) return text;
  }
  return "unknown";
}

// ASCII lowering is enough: no other letter lowers to one of the names.
ServiceAction EffectiveAction(std::string_view written) {
  const std::string action = LowerASCII(TrimSpace(written));
  return action.empty() ? ServiceAction::kReloadOrRestart : actionNamed(action);
}

Result<HostPort> ParseHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Fail("expected HOST:PORT");  // an IPv6 address needs brackets
  }
  int n = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), n);
  if (host.empty() || port.empty() || ec != std::errc() ||
      end != port.data() + port.size() || n < 1 || n > 65535) {
    return Fail("expected HOST:PORT");
  }
  return HostPort{std::string(host), n};
}

void Config::applyDefaults() {
  // Zero means "not set"; negative values are left for validate to reject.
  if (Server.Timeout.ns == 0) Server.Timeout = Duration::Seconds(10);
  if (PollInterval.ns == 0) PollInterval = Duration::Seconds(300);

  // Only absent options are filled: an explicit false, 0 or "" stays.
  SentryConfig& s = Sentry;
  if (!s.Debug) s.Debug = false;
  if (!s.StackTrace) s.StackTrace = true;
  if (!s.Sample) s.Sample = 1.0;
  if (!s.Tracing) s.Tracing = true;
  if (!s.DefaultPII) s.DefaultPII = true;
  if (!s.Release) s.Release = "v1.0.0";
  if (!s.Environment) s.Environment = "production";
  if (!s.Logs) s.Logs = true;
  if (!s.SyncTransport) s.SyncTransport = true;

  if (ServiceActions.empty()) ServiceActions = "per_entry";
  for (SSLConfig& e : SSL) {
    if (e.Access.Permissions.Mode == 0) e.Access.Permissions.Mode = 0600;
    defaultOutputs(e);
    e.Failure = FailurePolicy::kKeep;
    for (const auto& [name, policy] : kFailurePolicies) {
      if (name == e.OnFailure) e.Failure = policy;
    }
    for (Service& svc : e.Service) {
      // Only the exactly empty action: blanks are kept for validate to flag.
      if (svc.Action.empty()) svc.Action = "reload_or_restart";
      svc.Effective = EffectiveAction(svc.Action);
    }
  }
  ServiceActionTiming = ServiceActions == "per_cycle" ? ActionTiming::kPerCycle
                                                      : ActionTiming::kPerEntry;
  countNamesakes(SSL);
  if (!Rollout.UrgentBefore)
    Rollout.UrgentBefore = Duration::Seconds(72 * 3600);
  Rollout.OpenHours.reset();
  if (!TrimSpace(Rollout.Hours).empty()) {
    if (auto hours = ParseHours(Rollout.Hours)) Rollout.OpenHours = *hours;
  }
}

Status Config::validate() const {
  std::vector<Error> errs;
  if (Server.BaseURL.empty()) errs.emplace_back("server.base_url is required");
  if (Server.Timeout.ns <= 0) errs.emplace_back("server.timeout must be > 0");
  if (Server.ClientCert.empty() != Server.ClientKey.empty()) {
    errs.emplace_back(
        "server.client_cert and server.client_key must be set together");
  }
  if (PollInterval.ns <= 0) errs.emplace_back("poll_interval must be > 0");
  if (SSL.empty()) errs.emplace_back("ssl list must not be empty");
  if (Splay.ns < 0) errs.emplace_back("splay must be >= 0");
  if (ExpiryWarning.ns < 0) errs.emplace_back("expiry_warning must be >= 0");
  if (ServiceTimeout.ns < 0) errs.emplace_back("service_timeout must be >= 0");
  for (size_t i = 0; i < SSL.size(); ++i) validateEntry(SSL[i], i, errs);
  if (ServiceActions != "per_entry" && ServiceActions != "per_cycle") {
    errs.emplace_back("service_actions invalid: " + Quote(ServiceActions));
  }
  validateManners(*this, errs);
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

Result<Config> Load(const std::string& path,
                    std::vector<std::string>* unknown_keys) {
  std::vector<std::string> unknown;
  Result<Config> cfg = [&]() -> Result<Config> {
    auto text = ReadRegularFile(path, kMaxConfigBytes);
    if (!text) return Fail(text.error());
    return Decode(*text, &unknown);
  }();
  // The YAML parser's document takes about 5 KiB per certificate entry and
  // is gone now, but its memory stays in the heap, pinned by the records
  // decoded in between; a long-running agent would carry megabytes it never
  // uses again. Hand the free pages back.
  malloc_trim(0);
  if (!cfg) return Fail(cfg.error());
  cfg->applyDefaults();
  if (auto st = cfg->validate(); !st) return Fail(st.error());
  if (unknown_keys != nullptr) *unknown_keys = std::move(unknown);
  return cfg;
}

}  // namespace corvane::config
