// Test-only reach into an Agent. Only tests include this header: product
// code has no accessor to call by accident, and what a test may look at is
// listed here, in one place.
#pragma once

#include "internal/agent/agent.hpp"
#include "internal/state/state.hpp"

namespace corvane::agent {

class AgentTestPeer {
 public:
  // The serials `agent` holds in memory: what its next save would write.
  static const state::State& Recorded(const Agent& agent) { return agent.st_; }
};

}  // namespace corvane::agent
