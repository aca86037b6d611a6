#include "internal/certcheck/encode.hpp"

#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <vector>

#include "internal/certcheck/ossl.hpp"

namespace corvane::certcheck {
namespace {

using ossl::BioPtr;
using ossl::PkeyPtr;
using ossl::X509Ptr;

struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
// Frees the stack and the certificates on it.
struct X509StackPopFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// An encrypted key is refused: the agent has no password for it.
int refusePassword(char*, int, int, void*) { return -1; }

// The bytes OpenSSL allocated at `data`, copied into a string sized once
// (no reallocation leaves a copy behind) and cleared before they are freed.
std::string takeCleared(unsigned char* data, size_t len) {
  std::string out;
  out.reserve(len);
  out.append(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

// Every certificate of `pem`, in order; other blocks are skipped.
Result<std::vector<X509Ptr>> readCertificates(std::string_view pem,
                                              const char* what) {
  std::vector<X509Ptr> certs;
  BioPtr bio = ossl::MemBio(pem);
  if (!bio) return Fail(std::string(what) + ": out of memory");
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends at the end of the text (no start line) or at a block
  // that does not parse; only the second is an error.
  const unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM &&
      ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  } else if (err != 0) {
    return Fail(std::string(what) + ": " + ossl::TakeReason("malformed"));
  }
  return certs;
}

Result<X509Ptr> firstCertificate(std::string_view pem) {
  auto certs = readCertificates(pem, "parse certificate");
  if (!certs) return Fail(certs.error());
  if (certs->empty()) return Fail("no certificate found");
  return std::move(certs->front());
}

Result<PkeyPtr> readKey(std::string_view pem) {
  BioPtr bio = ossl::MemBio(pem);
  if (!bio) return Fail("parse private key: out of memory");
  PkeyPtr key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr));
  if (!key) {
    return Fail("parse private key: " + ossl::TakeReason("no private key"));
  }
  return key;
}

}  // namespace

Result<std::string> CertificateDER(std::string_view pem) {
  auto cert = firstCertificate(pem);
  if (!cert) return Fail(cert.error());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert->get(), &der);
  if (len <= 0) {
    return Fail("parse certificate: " + ossl::TakeReason("cannot encode"));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::string> EncodeKey(std::string_view pem, KeyStructure structure,
                              Encoding encoding) {
  auto key = readKey(pem);
  if (!key) return Fail(key.error());
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key->get(), OSSL_KEYMGMT_SELECT_ALL,
                                    encoding == Encoding::kPEM ? "PEM" : "DER",
                                    structure == KeyStructure::kPKCS8
                                        ? "PrivateKeyInfo"
                                        : "type-specific",
                                    nullptr));
  // OpenSSL offers an encoder for every key type and fails only when it
  // runs; either way the key type has no such structure.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    ERR_clear_error();
    return Fail(std::string("encode private key: no ") +
                (structure == KeyStructure::kPKCS8 ? "pkcs8" : "traditional") +
                " encoding for a " + EVP_PKEY_get0_type_name(key->get()) +
                " key");
  }
  return takeCleared(data, len);
}

Result<std::string> EncodePKCS12(std::string_view cert, std::string_view chain,
                                 std::string_view key,
                                 const std::string& password) {
  auto certs = readCertificates(cert, "parse certificate");
  if (!certs) return Fail(certs.error());
  if (certs->empty()) return Fail("no certificate found");
  auto chain_certs = readCertificates(chain, "parse chain");
  if (!chain_certs) return Fail(chain_certs.error());
  auto pkey = readKey(key);
  if (!pkey) return Fail(pkey.error());
  std::unique_ptr<STACK_OF(X509), X509StackPopFree> cas(sk_X509_new_null());
  if (!cas) return Fail("build pkcs12: out of memory");
  // Every certificate but the leaf, the stack taking each over.
  const auto push = [&](std::vector<X509Ptr>& list, size_t from) {
    for (size_t i = from; i < list.size(); ++i) {
      if (sk_X509_push(cas.get(), list[i].get()) <= 0) return false;
      (void)list[i].release();
    }
    return true;
  };
  if (!push(*certs, 1) || !push(*chain_certs, 0)) {
    return Fail("build pkcs12: out of memory");
  }
  // mac_iter -1: no MAC yet, so that it can be made with SHA-256 below
  // rather than the default digest.
  std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create_ex(
      password.c_str(), nullptr, pkey->get(), certs->front().get(), cas.get(),
      NID_aes_256_cbc, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, -1, 0, nullptr,
      nullptr));
  if (!p12 || PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0,
                             PKCS12_DEFAULT_ITER, EVP_sha256()) != 1) {
    return Fail("build pkcs12: " + ossl::TakeReason("failed"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) return Fail("build pkcs12: " + ossl::TakeReason("failed"));
  // Encrypted, but cleared all the same: it is the key under a password.
  return takeCleared(der, static_cast<size_t>(len));
}

bool SamePKCS12(std::string_view p12, std::string_view cert,
                std::string_view chain, std::string_view key,
                const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(p12.data());
  std::unique_ptr<PKCS12, Pkcs12Free> file(
      d2i_PKCS12(nullptr, &p, static_cast<long>(p12.size())));
  // An older file with another MAC is replaced by one of ours.
  const X509_ALGOR* mac_alg = nullptr;
  if (file) PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, file.get());
  const ASN1_OBJECT* mac_oid = nullptr;
  if (mac_alg) X509_ALGOR_get0(&mac_oid, nullptr, nullptr, mac_alg);
  if (!file || mac_oid == nullptr || OBJ_obj2nid(mac_oid) != NID_sha256 ||
      PKCS12_verify_mac(file.get(), password.c_str(), -1) != 1) {
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* got_key = nullptr;
  X509* got_leaf = nullptr;
  STACK_OF(X509)* got_cas = nullptr;
  if (PKCS12_parse(file.get(), password.c_str(), &got_key, &got_leaf,
                   &got_cas) != 1) {
    ERR_clear_error();
    return false;
  }
  const PkeyPtr owned_key(got_key);
  const X509Ptr owned_leaf(got_leaf);
  const std::unique_ptr<STACK_OF(X509), X509StackPopFree> owned_cas(got_cas);
  auto certs = readCertificates(cert, "parse certificate");
  auto chain_certs = readCertificates(chain, "parse chain");
  auto want_key = readKey(key);
  ERR_clear_error();
  if (!certs || certs->empty() || !chain_certs || !want_key || !got_key ||
      !got_leaf || EVP_PKEY_eq(got_key, want_key->get()) != 1 ||
      X509_cmp(got_leaf, certs->front().get()) != 0) {
    return false;
  }
  std::vector<X509*> want_cas;
  for (size_t i = 1; i < certs->size(); ++i)
    want_cas.push_back((*certs)[i].get());
  for (const X509Ptr& c : *chain_certs) want_cas.push_back(c.get());
  const int n = got_cas != nullptr ? sk_X509_num(got_cas) : 0;
  if (static_cast<size_t>(n) != want_cas.size()) return false;
  for (int i = 0; i < n; ++i) {
    if (X509_cmp(sk_X509_value(got_cas, i), want_cas[static_cast<size_t>(i)]) !=
        0) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::certcheck
