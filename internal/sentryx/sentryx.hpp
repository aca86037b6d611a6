// Error reporting to a Sentry server: the process-wide client, its settings
// from the `sentry` configuration section, and the "os" context.
//
// Init is called once at start-up, before any other thread exists. Captures
// never fail from the caller's point of view; delivery problems only show in
// the client's debug output.
//
// This module is the client: the DSN (dsn.hpp), events and envelopes
// (event.hpp), the transports (transport.hpp), the scope and the captures
// (here) and the "os" context (osrelease.hpp). Stacks and images come from
// internal/stacktrace; the crash handler and its reports live in
// internal/crash and are sent through Capture.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/sentryx/event.hpp"

namespace corvane::sentryx {

// Configures and binds the process-wide client and attaches the OS context.
// Returns the cleanup function (flush up to 5 seconds, then close). Error: a
// DSN that cannot be parsed.
Result<std::function<void()>> Init(const config::SentryConfig& cfg);

// What the client takes from the process rather than from the configuration.
// Tests pass their own so that they need not change the process's
// environment.
struct Options {
  // Environment variables as (name, value): SENTRY_DSN, SENTRY_ENVIRONMENT,
  // SENTRY_RELEASE and every SENTRY_TAGS_<name> are read from here.
  std::vector<std::pair<std::string, std::string>> env;
  std::string os_release_path = "/etc/os-release";
  // Time limit of one delivery; a synchronous one never waits more than 5
  // seconds, whatever this says.
  std::chrono::milliseconds request_timeout{30'000};
  // Capacity of the asynchronous transport's queue; a full queue drops the
  // newest event.
  size_t queue_size = 30;
  // Receives the debug lines ("[sentry] ...\n"); standard error when empty.
  std::function<void(std::string_view)> debug_out;
};

// Options holding the process's environment (a snapshot taken now).
Options ProcessOptions();

// Init(cfg) is InitWithOptions(cfg, ProcessOptions()). Settings:
//  - DSN: cfg.DSN, else SENTRY_DSN; when both are empty the client accepts
//    captures and sends nothing. A DSN that cannot be parsed, or a sample
//    rate outside 0..1, is an error and leaves the previous client bound.
//  - release: cfg.Release if non-empty, else SENTRY_RELEASE, else
//    "corvane@VERSION" (Version()). environment: cfg.Environment if
//    non-empty, else SENTRY_ENVIRONMENT, else none (the server then shows
//    its default).
//  - every event carries the build: the tag "corvane_version" (VERSION,
//    over a SENTRY_TAGS_ variable of that name) and the context "app" with
//    "app_version" (VERSION) and "app_build" (the executable's GNU build
//    id, when it has one), beside the "os" context.
//  - sample rate: cfg.Sample (absent or 0 means 1.0); each event is sent
//    with that probability.
//  - stacktrace (default on): the capture site's stack and the loaded
//    images go with every event.
//  - tracing, default_pii and logs are accepted; the agent creates no spans
//    or log events, so they send nothing.
//  - sync_transport (default true): each capture delivers before it returns,
//    waiting at most 5 seconds (a stop ends the wait, GiveUpSendsWhen);
//    false starts one background thread draining a bounded queue.
// A second Init replaces the bound client, closing the previous one (its
// queued events are dropped). The cleanup flushes and closes the client
// this call created and unbinds it if it is still bound; it may run twice.
Result<std::function<void()>> InitWithOptions(const config::SentryConfig& cfg,
                                              Options opts);

// What an event says of its failure beyond the error itself.
struct EventDetails {
  // Event tags (searchable in the server), added to the scope's; a tag of
  // the scope with the same name is replaced.
  std::vector<std::pair<std::string, std::string>> tags{};
  // Members of the event's "extra" object.
  Json extra = Json::object();
};

// Sends one exception event at level error built from `err` and its chain of
// wrapped causes, with `details`. With the synchronous transport it returns
// after delivery.
void CaptureError(const Error& err, const EventDetails& details = {});

// Reports a crash value as a fatal event and flushes up to 2 seconds. The
// value is sent as the event's message ({"formatted": value}) with the stack
// of the crashed thread under "threads".
void CapturePanic(std::string_view value);

// Sends one event of a kind built by the caller (a crash report, a warning)
// at `level`. The event starts with the client's scope (event id, time,
// platform, level, release, environment, server name, sdk, tags, "os"
// context); each member of the object `parts` is then set on it, replacing
// a scope member of the same name ("level" and "timestamp" included),
// except "tags", whose members are added to the scope's tags.
// Unlike CaptureError and CapturePanic it adds no stack trace of the calling
// site. The sample rate applies; with the synchronous transport it returns
// after delivery. Does nothing when no client with a DSN is bound.
void Capture(std::string_view level, const Json& parts);

// Hands the run's cancellation to the client (null: takes it back): once
// `stop` is cancelled, a synchronous delivery in progress is given up and
// later events are dropped instead of sent, so that an error-report server
// that does not answer never holds a stop; the asynchronous queue still
// gets its flush. Applies to the client bound now and to later ones; call
// it with null before `stop` goes.
void GiveUpSendsWhen(const Context* stop);

// Waits until queued events are delivered or `timeout` passed. Returns true
// when nothing is left.
bool Flush(std::chrono::milliseconds timeout);

}  // namespace corvane::sentryx
