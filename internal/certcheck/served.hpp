// What a TLS server really presents: after a reload the agent connects to
// the unit's address and compares the leaf certificate it is served with the
// one it deployed. A reload finishes asynchronously, so the comparison is
// repeated for a while before it counts as failed.
//
// Only the leaf is looked at: nothing of the chain or the host name is
// verified, because the question is "which certificate", not "is it
// trusted". Runs on the calling thread; every wait is bounded by the limit
// given and ends early when the context is cancelled.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/certcheck/leaf.hpp"

namespace corvane::certcheck {

struct ServedAddress {
  std::string host;  // name or IP address (IPv6 without brackets)
  int port = 0;
  std::string server_name;  // sent as SNI when not empty
};

// One TLS handshake with `at`, ended at `deadline`; a host name's lookup
// too ends at the deadline or the cancellation. Gives the leaf the server
// presented. Errors: "resolve HOST: REASON", "resolve HOST: timed out",
// "connect HOST:PORT: REASON", "tls handshake with HOST:PORT: REASON", "tls
// handshake with HOST:PORT: timed out", Error::Canceled() when `ctx` is
// cancelled.
Result<Leaf> FetchServedLeaf(const Context& ctx, const ServedAddress& at,
                             std::chrono::steady_clock::time_point deadline);

// Repeats FetchServedLeaf, a short pause apart, until the leaf presented
// has the SHA-256 fingerprint `want`, `limit` has passed or `ctx` is
// cancelled. Gives the last leaf presented by any attempt (the wanted one
// on success, compare its fingerprint), or the last attempt's error when no
// attempt was presented a leaf; Error::Canceled() once cancelled.
Result<Leaf> AwaitServedLeaf(const Context& ctx, const ServedAddress& at,
                             const std::array<unsigned char, 32>& want,
                             std::chrono::nanoseconds limit);

}  // namespace corvane::certcheck
