// Test-only reach into Transport. Only tests include this header: product
// code has no use for the background thread's id.
#pragma once

#include <sys/types.h>

#include "internal/sentryx/transport.hpp"

namespace corvane::sentryx {

class TransportTestPeer {
 public:
  // The background thread's id, 0 for a synchronous transport.
  static pid_t WorkerTid(const Transport& t) { return t.worker_tid_.load(); }
};

}  // namespace corvane::sentryx
