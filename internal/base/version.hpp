// The agent's version, as the build was told it: CMake's project version,
// the one place it is written. Shown by -version, in the metrics file and
// on every error event.
#pragma once

#include <string_view>

namespace corvane {

// "1.0.0": the project version this binary was built as.
std::string_view Version();

}  // namespace corvane
