// Decoding of the YAML document into the configuration records: keys are
// matched exactly, unknown keys are ignored, null leaves a field at its zero
// value (an optional stays absent). A value of the wrong kind fails with
// "yaml: line N: <key path>: expected <kind>, got <what>"; errors of the
// Duration and PermMode hooks are passed on as they are.
#include <initializer_list>

#include "internal/base/format.hpp"
#include "internal/config/config.hpp"
#include "internal/config/yaml.hpp"

namespace corvane::config {
namespace {

using yaml::Node;
using yaml::Tag;

// A value being decoded: the node, where it sits for messages and its line.
// The key path is spelt out only when a message or warning needs it: most
// values never do, and building it for each would cost a string per value.
struct At {
  Node node;
  const At* parent;  // the record or list holding the value; null at the root
  std::string_view key;  // the value's key in parent, if parent is a record
  size_t index;          // the value's position in parent, if parent is a list
  int line;
  // Where the paths of keys no record knows go; null when nobody asks.
  std::vector<std::string>* unknown = nullptr;

  // e.g. "ssl[0].access.permissions"; empty at the root.
  std::string path() const {
    if (parent == nullptr) return {};
    std::string p = parent->path();
    if (parent->node.IsSequence()) {
      p += "[" + std::to_string(index) + "]";
    } else {
      if (!p.empty()) p += '.';
      p += key;
    }
    return p;
  }
};

// The best line for a node: its own, else that of its first key or item
// (collections carry no position), else `fallback`.
int lineOf(const Node& n, int fallback) {
  if (n.Line() > 0) return n.Line();
  if (const int first = n.First().Line(); first > 0) return first;
  return fallback;
}

Error typeError(const At& at, std::string_view want) {
  const std::string got = at.node.IsMapping()    ? "a mapping"
                          : at.node.IsSequence() ? "a sequence"
                                                 : Quote(at.node.Text());
  std::string msg = "yaml: line " + std::to_string(at.line) + ": ";
  if (const std::string path = at.path(); !path.empty()) msg += path + ": ";
  return Error(msg + "expected " + std::string(want) + ", got " + got);
}

Status decodeValue(const At& at, std::string& out) {
  if (at.node.IsNull()) return {};
  if (!at.node.IsScalar()) return Fail(typeError(at, "a string"));
  out = at.node.Text();
  return {};
}

// The boolean spellings accepted in the file, YAML 1.1 words included.
std::optional<bool> boolValue(std::string_view text) {
  static constexpr std::string_view kTrue[] = {
      "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",
                                                "N",     "no",    "No",    "NO",
                                                "off",   "Off",   "OFF"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

Status decodeValue(const At& at, bool& out) {
  if (at.node.IsNull()) return {};
  const Tag tag = at.node.ResolvedTag();
  // Quoted text is a string, never a boolean.
  std::optional<bool> v;
  if (tag == Tag::kBool || (at.node.IsPlain() && tag == Tag::kStr)) {
    v = boolValue(at.node.Text());
  }
  if (!v) return Fail(typeError(at, "a boolean"));
  out = *v;
  return {};
}

Status decodeValue(const At& at, double& out) {
  if (at.node.IsNull()) return {};
  const Tag tag = at.node.ResolvedTag();
  std::optional<double> v;
  if (at.node.IsScalar() && (tag == Tag::kInt || tag == Tag::kFloat)) {
    v = yaml::FloatValue(at.node.Text());
  }
  if (!v) return Fail(typeError(at, "a number"));
  out = *v;
  return {};
}

// Duration and PermMode decode themselves from the node. A null value never
// reaches the hook; its errors are passed on without a position.
template <class T>
Status decodeHooked(const At& at, T& out,
                    Result<T> (*hook)(const ScalarNode&)) {
  if (at.node.IsNull()) return {};
  const Node& n = at.node;
  auto v = hook({n.IsScalar(), n.IsScalar() && n.ResolvedTag() == Tag::kInt,
                 std::string(n.Text())});
  if (!v) return Fail(v.error());
  out = *v;
  return {};
}

Status decodeValue(const At& at, Duration& out) {
  return decodeHooked(at, out, DecodeDuration);
}

Status decodeValue(const At& at, PermMode& out) {
  return decodeHooked(at, out, DecodePermMode);
}

template <class T>
Status decodeValue(const At& at, std::optional<T>& out) {
  if (at.node.IsNull()) return {};
  T v{};
  if (auto st = decodeValue(at, v); !st) return st;
  out = std::move(v);
  return {};
}

template <class T>
Status decodeValue(const At& at, std::vector<T>& out) {
  if (at.node.IsNull()) return {};
  if (!at.node.IsSequence()) return Fail(typeError(at, "a sequence"));
  const std::vector<Node> items = at.node.Items();
  out.reserve(out.size() + items.size());
  for (const Node& item : items) {
    const At child{item,      &at, {}, out.size(), lineOf(item, at.line),
                   at.unknown};
    T v{};
    if (auto st = decodeValue(child, v); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

// A known key of a record and where its value goes.
struct Field {
  std::string_view key;
  void* target;
  Status (*decode)(const At&, void*);
};

template <class T>
Field field(std::string_view key, T& target) {
  return {key, &target, [](const At& at, void* t) {
            return decodeValue(at, *static_cast<T*>(t));
          }};
}

// A record: a mapping whose known keys go to `fields`; the others are
// ignored, their paths noted in `at.unknown`. A value is placed on its key's
// line: an aliased value carries the position of its anchor.
Status decodeFields(const At& at, std::initializer_list<Field> fields) {
  if (at.node.IsNull()) return {};
  if (!at.node.IsMapping()) return Fail(typeError(at, "a mapping"));
  for (const auto& [key, value] : at.node.Pairs()) {
    if (!key.IsScalar()) continue;
    const std::string_view name = key.Text();
    const Field* known = nullptr;
    for (const Field& f : fields) {
      if (f.key == name) known = &f;
    }
    const At child{value, &at, name, 0, lineOf(key, at.line), at.unknown};
    if (known == nullptr) {
      if (at.unknown != nullptr) at.unknown->push_back(child.path());
      continue;
    }
    if (auto st = known->decode(child, known->target); !st) return st;
  }
  return {};
}

Status decodeValue(const At& at, ServerConfig& s) {
  return decodeFields(
      at, {field("base_url", s.BaseURL), field("timeout", s.Timeout),
           field("ca_file", s.CAFile), field("client_cert", s.ClientCert),
           field("client_key", s.ClientKey), field("token_file", s.TokenFile),
           field("backoff_max", s.BackoffMax)});
}

Status decodeValue(const At& at, SentryConfig& s) {
  return decodeFields(
      at, {field("dsn", s.DSN), field("debug", s.Debug),
           field("stacktrace", s.StackTrace), field("sample", s.Sample),
           field("tracing", s.Tracing), field("default_pii", s.DefaultPII),
           field("release", s.Release), field("environment", s.Environment),
           field("logs", s.Logs), field("sync_transport", s.SyncTransport)});
}

Status decodeValue(const At& at, SSLPathConfig& p) {
  return decodeFields(
      at, {field("full", p.Full), field("cert", p.Cert), field("key", p.Key)});
}

Status decodeValue(const At& at, AccessConfig& a) {
  return decodeFields(at, {field("permissions", a.Permissions),
                           field("owner", a.Owner), field("group", a.Group)});
}

Status decodeValue(const At& at, OutputConfig& o) {
  return decodeFields(
      at,
      {field("path", o.Path), field("content", o.ContentText),
       field("format", o.FormatText), field("key_encoding", o.KeyEncodingText),
       field("key_first", o.KeyFirst), field("password_file", o.PasswordFile),
       field("owner", o.Owner), field("group", o.Group),
       field("mode", o.Mode)});
}

Status decodeValue(const At& at, Service& s) {
  return decodeFields(
      at, {field("name", s.Name), field("action", s.Action),
           field("check", s.Check), field("server_name", s.ServerName),
           field("test", s.Test), field("command", s.Command)});
}

Status decodeValue(const At& at, SSLConfig& e) {
  return decodeFields(
      at, {field("name", e.Name), field("path", e.Path),
           field("key_first", e.KeyFirst), field("access", e.Access),
           field("service", e.Service), field("verify", e.Verify),
           field("heal", e.Heal), field("trust_file", e.TrustFile),
           field("on_failure", e.OnFailure), field("outputs", e.Outputs)});
}

Status decodeValue(const At& at, RolloutConfig& r) {
  return decodeFields(at, {field("window", r.Window), field("hours", r.Hours),
                           field("urgent_before", r.UrgentBefore),
                           field("reload_is_urgent", r.ReloadIsUrgent)});
}

Status decodeValue(const At& at, Config& c) {
  return decodeFields(
      at,
      {field("server", c.Server), field("poll_interval", c.PollInterval),
       field("sentry", c.Sentry), field("ssl", c.SSL), field("splay", c.Splay),
       field("metrics_file", c.MetricsFile),
       field("expiry_warning", c.ExpiryWarning),
       field("service_actions", c.ServiceActions), field("rollout", c.Rollout),
       field("service_timeout", c.ServiceTimeout)});
}

}  // namespace

Result<Config> Decode(std::string_view text,
                      std::vector<std::string>* unknown_keys) {
  auto doc = yaml::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  const Node root = (*doc)->Root();
  Config cfg;
  std::vector<std::string> unknown;
  if (auto st =
          decodeValue(At{root, nullptr, {}, 0, lineOf(root, 1), &unknown}, cfg);
      !st) {
    return Fail(st.error());
  }
  if (unknown_keys != nullptr) *unknown_keys = std::move(unknown);
  return cfg;
}

}  // namespace corvane::config
