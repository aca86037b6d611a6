#include "internal/sentryx/sentryx.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "internal/base/version.hpp"
#include "internal/sentryx/debuglog.hpp"
#include "internal/sentryx/dsn.hpp"
#include "internal/sentryx/event.hpp"
#include "internal/sentryx/transport.hpp"
#include "internal/stacktrace/stacktrace.hpp"

namespace corvane::sentryx {
namespace {

constexpr std::chrono::seconds kCleanupFlush{5};
constexpr std::chrono::seconds kPanicFlush{2};
// A synchronous delivery holds the cycle (and, before GiveUpSendsWhen
// cancels it, a stop): with 30 seconds a handful of failing entries against
// a silent server outlasted systemd's stop timeout and its watchdog.
constexpr std::chrono::milliseconds kSyncSendLimit{5'000};

// The process-wide client and its scope.
struct Client {
  std::shared_ptr<DebugLog> debug;
  std::unique_ptr<Transport> transport;  // null without a DSN
  double sample_rate = 1.0;
  bool stacktrace = true;
  std::string server_name;
  std::string release;
  std::string environment;
  Json os_context;
  Json app_context;
  std::map<std::string, std::string> tags;
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};

  bool sampledOut() {
    if (sample_rate >= 1.0) return false;
    std::lock_guard lock(rng_mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= sample_rate;
  }

  Json newEvent(std::string_view level) const {
    Json e{{"event_id", newEventID()},
           {"timestamp", timestampSeconds(std::chrono::system_clock::now())},
           {"platform", "native"},
           {"level", level}};
    if (!server_name.empty()) e["server_name"] = server_name;
    if (!release.empty()) e["release"] = release;
    if (!environment.empty()) e["environment"] = environment;
    e["sdk"] = sdkInfo();
    e["contexts"] = Json{{"os", os_context}, {"app", app_context}};
    if (!tags.empty()) e["tags"] = tags;
    return e;
  }

  void send(const Json& event) {
    std::string id = event.at("event_id").get<std::string>();
    debug->Print("capturing event " + id + " (level " +
                 event.at("level").get<std::string>() + ")");
    transport->Send(buildEnvelope(event, std::chrono::system_clock::now()), id);
  }
};

std::mutex g_mu;
std::shared_ptr<Client> g_client;
const Context* g_stop = nullptr;  // GiveUpSendsWhen's, guarded by g_mu

std::shared_ptr<Client> current() {
  std::lock_guard lock(g_mu);
  return g_client;
}

std::string lookup(const Options& opts, std::string_view name) {
  for (const auto& [k, v] : opts.env) {
    if (k == name) return v;
  }
  return "";
}

std::string firstNonEmpty(const std::optional<std::string>& setting,
                          std::string env, std::string_view fallback) {
  if (setting && !setting->empty()) return *setting;
  if (!env.empty()) return env;
  return std::string(fallback);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

const char* onOff(bool b) { return b ? "true" : "false"; }

void describe(const Client& c, const config::SentryConfig& cfg,
              const std::optional<Dsn>& dsn, bool async) {
  DebugLog& d = *c.debug;
  if (!d.enabled()) return;
  d.Print(dsn ? "client initialised: dsn=" + dsn->masked() +
                    ", transport=" + (async ? "async" : "sync")
              : std::string(
                    "client initialised without a DSN: events are not sent"));
  d.Print("release=" + c.release + ", environment=" + c.environment +
          ", server_name=" + c.server_name +
          ", sample_rate=" + std::to_string(c.sample_rate) +
          ", stacktrace=" + onOff(c.stacktrace));
  d.Print(std::string("tracing=") + onOff(cfg.Tracing.value_or(true)) +
          ", default_pii=" + onOff(cfg.DefaultPII.value_or(true)) +
          ", logs=" + onOff(cfg.Logs.value_or(true)) +
          " (the agent creates no spans or log events)");
}

// Binds `c` as the process-wide client and closes the one it replaces.
void bind(std::shared_ptr<Client> c) {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(g_mu);
    if (c->transport) c->transport->GiveUpWhen(g_stop);
    old = std::exchange(g_client, std::move(c));
  }
  if (old && old->transport) old->transport->Close();
}

}  // namespace

Options ProcessOptions() {
  Options opts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    opts.env.emplace_back(std::string(kv.substr(0, eq)),
                          std::string(kv.substr(eq + 1)));
  }
  return opts;
}

Result<std::function<void()>> Init(const config::SentryConfig& cfg) {
  return InitWithOptions(cfg, ProcessOptions());
}

Result<std::function<void()>> InitWithOptions(const config::SentryConfig& cfg,
                                              Options opts) {
  std::string dsn_text = cfg.DSN.empty() ? lookup(opts, "SENTRY_DSN") : cfg.DSN;
  std::optional<Dsn> dsn;
  if (!dsn_text.empty()) {
    Result<Dsn> parsed = parseDsn(dsn_text);
    if (!parsed) return Fail(parsed.error());
    dsn = std::move(*parsed);
  }
  double sample = cfg.Sample.value_or(1.0);
  if (!(sample >= 0.0 && sample <= 1.0)) {
    return Fail("sample must be between 0 and 1, got " +
                std::to_string(sample));
  }
  bool async = !cfg.SyncTransport.value_or(true);
  try {
    auto c = std::make_shared<Client>();
    c->debug = std::make_shared<DebugLog>(cfg.Debug.value_or(false),
                                          std::move(opts.debug_out));
    c->sample_rate = sample == 0.0 ? 1.0 : sample;
    c->stacktrace = cfg.StackTrace.value_or(true);
    c->server_name = hostName();
    c->release = firstNonEmpty(cfg.Release, lookup(opts, "SENTRY_RELEASE"),
                               "corvane@" + std::string(Version()));
    c->environment =
        firstNonEmpty(cfg.Environment, lookup(opts, "SENTRY_ENVIRONMENT"), "");
    // The release is the operator's to name (and defaults to a fixed
    // text), so the build itself travels apart from it: the version as a
    // tag to search and group by, and in the app context with the build id
    // that names the binary's debug information.
    c->tags = tagsFromEnv(opts.env);
    c->tags["corvane_version"] = std::string(Version());
    c->app_context = Json{{"app_version", Version()}};
    if (const std::string id = stacktrace::ExecutableBuildId(); !id.empty()) {
      c->app_context["app_build"] = id;
    }
    c->os_context = osContext(readOSRelease(opts.os_release_path));
    if (dsn) {
      const auto limit = async ? opts.request_timeout
                               : std::min(opts.request_timeout, kSyncSendLimit);
      c->transport = std::make_unique<Transport>(
          TransportSettings{*dsn, async, opts.queue_size, limit}, c->debug);
    }
    describe(*c, cfg, dsn, async);
    bind(c);
    return [c]() {
      if (c->transport) {
        if (!c->transport->Flush(kCleanupFlush)) {
          c->debug->Print("flush timed out; pending events are dropped");
        }
        c->transport->Close();
      }
      std::lock_guard lock(g_mu);
      if (g_client == c) g_client.reset();
    };
  } catch (const std::exception& e) {
    return Fail(std::string("start error reporter: ") + e.what());
  }
}

namespace {

// Builds an event at `level` carrying the client's scope, lets `fill` add
// or replace parts, and sends it; the sample rate applies. Does nothing
// when no client with a DSN is bound; never fails.
void captureBuilt(std::string_view level,
                  const std::function<void(Json&)>& fill);

// Builds one event at `level` and sends it through captureBuilt;
// `fill`(event, stacktrace) adds what is particular to the kind of event
// (the stack trace is null when stack traces are off). Called directly by
// the public capture functions, so that the stack starts at their caller:
// the addresses are taken in this frame, their (slow) symbols only once the
// event is really built.
template <class Fill>
[[gnu::noinline]] void captureEvent(std::string_view level, Fill&& fill) {
  std::optional<std::vector<uintptr_t>> addrs;
  if (std::shared_ptr<Client> c = current();
      c && c->transport && c->stacktrace) {
    addrs = stacktrace::captureStack(2);  // skips this and the public function
  }
  captureBuilt(level, [&](Json& event) {
    Json stack;
    if (addrs) {
      const auto images = stacktrace::loadedImages();
      stack = stacktrace::symbolize(*addrs, images);
      event["debug_meta"] = Json{{"images", stacktrace::debugImages(images)}};
    }
    fill(event, std::move(stack));
  });
}

}  // namespace

[[gnu::noinline]] void CaptureError(const Error& err,
                                    const EventDetails& details) {
  captureEvent("error", [&](Json& event, Json stack) {
    Json values = exceptionValues(err);
    // The outermost error is the one raised where we are called.
    if (!stack.is_null()) values.back()["stacktrace"] = std::move(stack);
    event["exception"] = Json{{"values", std::move(values)}};
    for (const auto& [name, value] : details.tags) {
      event["tags"][name] = value;
    }
    if (details.extra.is_object() && !details.extra.empty()) {
      event["extra"] = details.extra;
    }
  });
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
}

[[gnu::noinline]] void CapturePanic(std::string_view value) {
  captureEvent("fatal", [&](Json& event, Json stack) {
    event["message"] = Json{{"formatted", std::string(value)}};
    if (stack.is_null()) return;
    Json thread{{"id", static_cast<long>(gettid())},
                {"crashed", true},
                {"current", true},
                {"stacktrace", std::move(stack)}};
    event["threads"] = Json{{"values", Json::array({std::move(thread)})}};
  });
  std::shared_ptr<Client> c = current();
  if (c && c->transport && !c->transport->Flush(kPanicFlush)) {
    c->debug->Print("flush timed out; the crash report may be lost");
  }
}

namespace {

void captureBuilt(std::string_view level,
                  const std::function<void(Json&)>& fill) {
  std::shared_ptr<Client> c = current();
  if (!c || !c->transport) return;
  try {
    if (c->sampledOut()) {
      c->debug->Print("event dropped by the sample rate");
      return;
    }
    Json event = c->newEvent(level);
    fill(event);
    c->send(event);
  } catch (const std::exception& e) {
    c->debug->Print(std::string("capture failed: ") + e.what());
  }
}

}  // namespace

void Capture(std::string_view level, const Json& parts) {
  captureBuilt(level, [&](Json& event) {
    if (!parts.is_object()) return;
    for (const auto& [key, value] : parts.items()) {
      if (key == "tags" && value.is_object()) {
        for (const auto& [tag, text] : value.items()) event["tags"][tag] = text;
      } else {
        event[key] = value;
      }
    }
  });
}

void GiveUpSendsWhen(const Context* stop) {
  std::lock_guard lock(g_mu);
  g_stop = stop;
  if (g_client && g_client->transport) g_client->transport->GiveUpWhen(stop);
}

bool Flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Client> c = current();
  if (!c || !c->transport) return true;
  return c->transport->Flush(timeout);
}

}  // namespace corvane::sentryx
