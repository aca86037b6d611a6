// The leaf certificate of a PEM text: what the agent needs to know of it
// after deployment (when it expires, which certificate it is).
//
// Pure functions over strings; no files, no global state, safe from any
// thread. OpenSSL is used only inside leaf.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::certcheck {

struct Leaf {
  // notBefore and notAfter as seconds since the Unix epoch (UTC).
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  // SHA-256 of the certificate's DER encoding: the fingerprint a TLS peer's
  // presented certificate is compared with.
  std::array<unsigned char, 32> sha256{};
  // The serial number as upper-case hex without leading zeros ("0" for 0).
  std::string serial_hex;
};

// The first certificate of `pem` (blocks of other types before it are
// skipped). Errors: "no certificate found" when the text holds no
// CERTIFICATE block, "parse certificate: REASON" when that block does not
// parse.
Result<Leaf> ParseLeaf(std::string_view pem);

// notAfter of `leaf` formatted as RFC 3339 UTC, e.g. "2020-01-01T00:00:00Z".
std::string FormatTime(std::int64_t unix_seconds);

}  // namespace corvane::certcheck
