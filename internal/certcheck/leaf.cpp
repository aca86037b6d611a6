#include "internal/certcheck/leaf.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace corvane::certcheck {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OsslStrFree {
  void operator()(char* s) const { OPENSSL_free(s); }
};

// The reason of the oldest queued OpenSSL error (the one that says what was
// wrong with the input), clearing the queue either way.
std::string takeSSLReason() {
  unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "malformed certificate";
}

Result<std::int64_t> unixTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Fail("parse certificate: bad notAfter");
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

Result<Leaf> ParseLeaf(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t at = pem.find(kBegin);
  if (at == std::string_view::npos) return Fail("no certificate found");
  std::string_view block = pem.substr(at);
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) return Fail("parse certificate: out of memory");
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("parse certificate: " + takeSSLReason());

  Leaf leaf;
  auto not_after = unixTime(X509_get0_notAfter(cert.get()));
  if (!not_after) return Fail(not_after.error());
  leaf.not_after = *not_after;
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), leaf.sha256.data(), &len) != 1 ||
      len != leaf.sha256.size()) {
    return Fail("parse certificate: " + takeSSLReason());
  }
  std::unique_ptr<BIGNUM, BnFree> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) return Fail("parse certificate: bad serial number");
  std::unique_ptr<char, OsslStrFree> hex(BN_bn2hex(bn.get()));
  if (!hex) return Fail("parse certificate: out of memory");
  leaf.serial_hex = hex.get();
  return leaf;
}

std::string FormatTime(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace corvane::certcheck
