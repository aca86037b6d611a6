// Sending events of kinds that are built outside sentryx.cpp (crash reports)
// through the process-wide client.
#pragma once

#include <functional>
#include <string_view>

#include "internal/sentryx/event.hpp"

namespace corvane::sentryx {

// Builds an event at `level` carrying the client's scope (event id, time,
// platform, release, environment, server name, tags, "os" context), lets
// `fill` add or replace parts, and sends it; the sample rate applies. Unlike
// CaptureError and CapturePanic it adds no stack trace of the calling site.
// Does nothing when no client with a DSN is bound; never fails.
void captureBuilt(std::string_view level, const std::function<void(Json&)>& fill);

}  // namespace corvane::sentryx
