// Where the sync state file lives: step 6 of start-up, chosen once from the
// configuration after its defaults. The crash report sits in the same
// directory (crash/crash.hpp), so this choice places both. A pure function.
#pragma once

#include <optional>
#include <string>

namespace corvane::run {

// "temp/state.json" under the working directory when the configured Sentry
// environment is exactly "development" (a development checkout),
// "/var/lib/corvane/state.json" otherwise.
std::string StateFilePath(const std::optional<std::string>& environment);

}  // namespace corvane::run
