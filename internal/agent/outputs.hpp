// The bytes of an entry's output files (config::OutputConfig): which part
// of the material each holds and in which encoding. The PEM texts are
// taken as the layout takes them (normalizePEM, joinPEM), so a PEM output
// holds the service's own bytes wherever no re-encoding is asked for.
//
// Keys: a PEM key output whose wanted structure is the one the service
// sent (one "PRIVATE KEY" block for pkcs8; one "RSA PRIVATE KEY" or
// "EC PRIVATE KEY" block for traditional) is the service's text, trimmed,
// and one line feed, exactly what path.key would hold; any other key is
// parsed and re-encoded. DER and PKCS#12 are always encoded here.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"

namespace corvane::agent {

// The material of one certificate, trimmed (normalizePEM).
struct PemTexts {
  std::string_view cert;
  std::string_view chain;
  std::string_view key;
};

// The bytes of output `o` from `m`; `password` is used for pkcs12 only.
// The result may hold the key: the caller wipes it. Errors (the caller
// names the output): certcheck's encoding errors ("parse private key: ...",
// "encode private key: ...", "no certificate found", ...), "the chain holds
// no certificate" (content ca).
Result<std::string> outputBytes(const config::OutputConfig& o,
                                const PemTexts& m, const std::string& password);

}  // namespace corvane::agent
