#include "internal/run/state_path.hpp"

namespace corvane::run {

std::string StateFilePath(const std::optional<std::string>& environment) {
  // The development location is relative on purpose: a developer runs the
  // agent from a checkout without root and finds the state next to it.
  if (environment && *environment == "development") return "temp/state.json";
  return "/var/lib/corvane/state.json";
}

}  // namespace corvane::run
