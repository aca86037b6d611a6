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

#include "internal/certcheck/ossl.hpp"

namespace corvane::certcheck {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OsslStrFree {
  void operator()(char* s) const { OPENSSL_free(s); }
};

std::string takeSSLReason() {
  return ossl::TakeReason("malformed certificate");
}

Result<std::int64_t> unixTime(const ASN1_TIME* t, std::string_view field) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1)
    return Fail("parse certificate: bad " + std::string(field));
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

Result<Leaf> ParseLeaf(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t at = pem.find(kBegin);
  if (at == std::string_view::npos) return Fail("no certificate found");
  std::string_view block = pem.substr(at);
  ossl::BioPtr bio = ossl::MemBio(block);
  if (!bio) return Fail("parse certificate: out of memory");
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("parse certificate: " + takeSSLReason());
  return ossl::LeafOf(cert.get());
}

Result<Leaf> ossl::LeafOf(const X509* cert) {
  Leaf leaf;
  auto not_before = unixTime(X509_get0_notBefore(cert), "notBefore");
  if (!not_before) return Fail(not_before.error());
  leaf.not_before = *not_before;
  auto not_after = unixTime(X509_get0_notAfter(cert), "notAfter");
  if (!not_after) return Fail(not_after.error());
  leaf.not_after = *not_after;
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), leaf.sha256.data(), &len) != 1 ||
      len != leaf.sha256.size()) {
    return Fail("parse certificate: " + takeSSLReason());
  }
  std::unique_ptr<BIGNUM, BnFree> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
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
