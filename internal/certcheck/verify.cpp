#include "internal/certcheck/verify.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/certcheck/ossl.hpp"

namespace corvane::certcheck {
namespace {

using ossl::BioPtr;
using ossl::PkeyPtr;
using ossl::X509Ptr;

// One PEM block: its type and whether its header marks it encrypted. The
// decoded bytes are kept only for certificates (never for keys).
struct Block {
  std::string type;
  bool encrypted = false;
  X509Ptr cert;  // set for a CERTIFICATE block that parsed
};

constexpr std::string_view kBeginMarker = "-----BEGIN ";

size_t countBegins(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find(kBeginMarker); at != std::string_view::npos;
       at = text.find(kBeginMarker, at + 1)) {
    ++n;
  }
  return n;
}

// A certificate in DER form that must use every byte it was given.
Result<X509Ptr> parseCertDER(const unsigned char* der, long len) {
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  if (!cert) return Fail(ossl::TakeReason("malformed certificate"));
  if (p != der + len) return Fail("trailing data after the certificate");
  return cert;
}

// Every PEM block of `text`. Each block's decoded bytes are read into
// memory that is cleared before it is freed (they may be a private key).
// A text with a "-----BEGIN " line that does not make a whole block (cut
// off, damaged base64, a missing end line) fails: whatever was cut off
// must not be written as if it were whole.
Result<std::vector<Block>> readBlocks(std::string_view text) {
  std::vector<Block> blocks;
  BioPtr bio = ossl::MemBio(text);
  if (!bio) return Fail("out of memory");
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len,
                        PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
      break;
    }
    Block b{
        name,
        std::string_view(header).find("ENCRYPTED") != std::string_view::npos,
        nullptr};
    std::optional<Error> bad;
    if (b.type == "CERTIFICATE") {
      auto cert = parseCertDER(data, len);
      if (cert)
        b.cert = std::move(*cert);
      else
        bad = cert.error();
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
    if (bad) return Fail(*bad);
    blocks.push_back(std::move(b));
  }
  ERR_clear_error();
  if (blocks.size() != countBegins(text)) return Fail("malformed PEM block");
  return blocks;
}

// The certificate blocks of the certificate text, which must hold one.
Result<std::vector<Block>> certBlocks(std::string_view cert) {
  auto blocks = readBlocks(cert);
  if (!blocks) return Fail(Error::Wrap("parse certificate", blocks.error()));
  for (const Block& b : *blocks) {
    if (b.cert) return blocks;
  }
  return Fail("no certificate found");
}

bool isPrivateKey(const Block& b) {
  return std::string_view(b.type).ends_with("PRIVATE KEY");
}

int refusePassword(char*, int, int, void*) { return -1; }

// The one private key of `key`, unencrypted.
Result<PkeyPtr> privateKey(std::string_view key) {
  auto blocks = readBlocks(key);
  if (!blocks) return Fail(Error::Wrap("parse private key", blocks.error()));
  const Block* found = nullptr;
  for (const Block& b : *blocks) {
    if (!isPrivateKey(b)) continue;
    if (found != nullptr) return Fail("more than one private key found");
    found = &b;
  }
  if (found == nullptr) return Fail("no private key found");
  if (found->encrypted || found->type == "ENCRYPTED PRIVATE KEY") {
    return Fail("private key is encrypted");
  }
  // The reader takes the first key block (others, such as EC parameters,
  // are skipped) and keeps the decoded bytes in cleared memory.
  BioPtr bio = ossl::MemBio(key);
  if (!bio) return Fail("parse private key: out of memory");
  PkeyPtr pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr));
  if (!pkey)
    return Fail("parse private key: " + ossl::TakeReason("malformed key"));
  return pkey;
}

Result<Leaf> checkMaterial(const Material& m, std::int64_t now_unix) {
  auto certs = certBlocks(m.cert);
  if (!certs) return Fail(certs.error());
  if (auto chain = readBlocks(m.chain); !chain) {
    return Fail(Error::Wrap("parse chain", chain.error()));
  }
  auto pkey = privateKey(m.key);
  if (!pkey) return Fail(pkey.error());

  X509* first = nullptr;
  for (const Block& b : *certs) {
    if (b.cert) {
      first = b.cert.get();
      break;
    }
  }
  const bool match = X509_check_private_key(first, pkey->get()) == 1;
  ERR_clear_error();
  if (!match) return Fail("private key does not match the certificate");

  auto leaf = ParseLeaf(m.cert);
  if (!leaf) return Fail(leaf.error());
  if (leaf->not_after < now_unix) {
    return Fail("certificate expired at " + FormatTime(leaf->not_after));
  }
  return leaf;
}

}  // namespace

Result<Leaf> VerifyMaterial(const Material& m, std::int64_t now_unix) {
  auto leaf = checkMaterial(m, now_unix);
  if (!leaf) return Fail(leaf.error().Classified(kind::kVerification));
  return leaf;
}

}  // namespace corvane::certcheck
