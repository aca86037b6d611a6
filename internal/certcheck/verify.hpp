// Checks of the material the certificate service hands out, made before any
// file changes: a service that sends a key of another certificate, a cut-off
// certificate, a garbage key or an expired certificate must not get it
// deployed, because the services reading the files would refuse it (and a
// restart would take them down) or would serve it.
//
// Pure functions over strings; no files, no global state, safe from any
// thread. OpenSSL is used only inside verify.cpp. Key material is parsed in
// memory that is cleared before it is freed, and no error text ever holds
// any part of the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/certcheck/leaf.hpp"

namespace corvane::certcheck {

// The three PEM texts of one certificate as the service sent them.
struct Material {
  std::string_view cert;
  std::string_view chain;
  std::string_view key;
};

// Checks `m` at the time `now_unix` (seconds since the epoch, UTC):
//   - the certificate text holds at least one certificate, and every PEM
//     block of the certificate and chain texts is whole and every
//     certificate block among them parses;
//   - the key text holds exactly one private key, not encrypted, that
//     parses;
//   - that key belongs to the first certificate of the certificate text;
//   - that certificate's notAfter is not before `now_unix`, and its
//     notBefore is not more than 5 minutes after it;
//   - every certificate of the certificate and chain texts, in order, is
//     issued and signed by the next one.
// Success gives the first certificate's Leaf (the one a server presents).
// Errors, of kind::kVerification, the first check that fails (the caller
// adds its own context):
//   "no certificate found", "parse certificate: REASON",
//   "parse chain: REASON", "no private key found",
//   "more than one private key found", "private key is encrypted",
//   "parse private key: REASON",
//   "private key does not match the certificate",
//   "certificate expired at 2020-01-01T00:00:00Z",
//   "not valid before 2030-01-01T00:00:00Z",
//   "chain does not link: certificate 1 (\"CN=web\", issued by
//   \"CN=Test CA\") is not issued by certificate 2 (\"CN=Other CA\")" (or
//   "not signed", when the names match but the signature does not).
Result<Leaf> VerifyMaterial(const Material& m, std::int64_t now_unix);

// Checks that the first certificate of `m` leads, through the other
// certificates of its certificate and chain texts, to one of the
// certificates of `roots_pem` (each of which is trusted as it is, self-signed
// or not), every certificate valid at `now_unix` (but for the leaf's
// notBefore, VerifyMaterial's business). `roots_name` names the roots in
// errors. Errors, of kind::kVerification: VerifyMaterial's parse errors,
// "parse ROOTS: REASON", "ROOTS holds no certificate", "not trusted by
// ROOTS: REASON" (OpenSSL's reason, e.g. "unable to get local issuer
// certificate").
Status VerifyTrust(const Material& m, std::string_view roots_pem,
                   const std::string& roots_name, std::int64_t now_unix);

}  // namespace corvane::certcheck
