#include "internal/base/version.hpp"

// Defined for this file alone (CMakeLists.txt), so that a new version
// recompiles one file.
#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be defined by the build"
#endif

namespace corvane {

std::string_view Version() { return CORVANE_VERSION; }

}  // namespace corvane
