// Re-encodings of the material the certificate service hands out, for
// output files whose readers want another form than the service's PEM:
// DER of a certificate or a key, a key as PKCS#8 or in its type's own
// (traditional) structure, and a password-protected PKCS#12 file.
//
// Pure functions over strings; no files, no global state, safe from any
// thread. OpenSSL is used only inside encode.cpp. Keys are parsed by
// OpenSSL's PEM reader, which keeps their bytes in memory it clears; every
// buffer that held key bytes is cleared before it is freed, and the
// results that hold a key are the caller's to wipe (base/redact.hpp). No
// error text holds any part of the input or the password.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace corvane::certcheck {

// The structure a private key is written in.
enum class KeyStructure {
  kPKCS8,        // PrivateKeyInfo: "PRIVATE KEY" in PEM
  kTraditional,  // the type's own: "RSA PRIVATE KEY", "EC PRIVATE KEY"
};

// The outer encoding of a certificate or a key.
enum class Encoding { kPEM, kDER };

// The DER encoding of the first certificate of `pem` (blocks of other
// types are skipped). Errors: "no certificate found", "parse certificate:
// REASON".
Result<std::string> CertificateDER(std::string_view pem);

// The first unencrypted private key of `pem`, re-encoded: PEM text ends in
// one line feed. Errors: "parse private key: REASON" (also for an
// encrypted key), "encode private key: no traditional encoding for a
// ED25519 key" (a key type without such a structure).
Result<std::string> EncodeKey(std::string_view pem, KeyStructure structure,
                              Encoding encoding);

// A PKCS#12 file (DER) holding the first certificate of `cert` with the
// key of `key`, and every further certificate of `cert` and `chain` in
// order as its CA certificates. Key and certificates are encrypted with
// AES-256-CBC under a PBKDF2 (HMAC-SHA-256) key from `password`, the file
// is protected by an HMAC-SHA-256 MAC; salts and IVs are random, so two
// calls never give the same bytes. Errors: CertificateDER's,
// "parse chain: REASON", "parse private key: REASON",
// "build pkcs12: REASON".
Result<std::string> EncodePKCS12(std::string_view cert, std::string_view chain,
                                 std::string_view key,
                                 const std::string& password);

// Whether the PKCS#12 file `p12` (DER) holds what EncodePKCS12 would put
// in one for the same arguments: its SHA-256 MAC verifies with `password`,
// and it holds the same key, the same leaf and the same CA certificates in
// the same order. False for anything else, a file that does not parse
// included; nothing is reported (the caller writes a new file then).
bool SamePKCS12(std::string_view p12, std::string_view cert,
                std::string_view chain, std::string_view key,
                const std::string& password);

}  // namespace corvane::certcheck
