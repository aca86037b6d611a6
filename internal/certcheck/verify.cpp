#include "internal/certcheck/verify.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/certcheck/ossl.hpp"

namespace corvane::certcheck {
namespace {

using ossl::BioPtr;
using ossl::PkeyPtr;
using ossl::X509Ptr;

// Where a certificate block stands: the first one of the certificate text
// is the leaf; every other one belongs to the chain. The certificates of
// an entry's trust file are roots, each parsed on its own: a bundle of
// them would only push the shared intermediates out of the chain's set.
enum class CertRole { kLeaf, kChain, kRoot };

// One PEM block: its type and whether its header marks it encrypted. The
// decoded bytes are kept only for certificates (never for keys); the first
// private key of a key text is decoded while its bytes are at hand.
struct Block {
  std::string type;
  bool encrypted = false;
  X509Ptr cert;  // set for a CERTIFICATE block that parsed
  std::optional<Result<PkeyPtr>> key;  // the decoded key, or why not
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

// Chain certificates that parsed, by the SHA-256 of their DER. With this
// OpenSSL every certificate parse builds a decoder for its public key,
// about as costly as the rest of a changed entry, and the entries of a
// host mostly share the same few intermediates: each is parsed once.
// Certificates are public and immutable once parsed; the set is bounded.
class ChainCerts {
 public:
  Result<X509Ptr> Parse(const unsigned char* der, long len) {
    std::array<unsigned char, 32> digest{};
    unsigned int digest_len = 0;
    if (EVP_Digest(der, static_cast<size_t>(len), digest.data(), &digest_len,
                   sha256(), nullptr) != 1) {
      ERR_clear_error();
      return parseCertDER(der, len);
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& [known, cert] : known_) {
        if (known == digest && X509_up_ref(cert.get()) == 1) {
          return X509Ptr(cert.get());
        }
      }
    }
    auto cert = parseCertDER(der, len);
    if (!cert || X509_up_ref(cert->get()) != 1) return cert;
    std::lock_guard lock(mu_);
    if (known_.size() == kMax) known_.erase(known_.begin());
    known_.emplace_back(digest, X509Ptr(cert->get()));
    return cert;
  }

 private:
  static constexpr size_t kMax = 16;

  static const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }

  std::mutex mu_;
  std::vector<std::pair<std::array<unsigned char, 32>, X509Ptr>> known_;
};

ChainCerts& chainCerts() {
  static ChainCerts* certs = new ChainCerts();  // lives as long as the process
  return *certs;
}

// The private key forms whose DER this file decodes itself, with the
// decoder input that OpenSSL's own PEM reader chooses for them.
struct KeyForm {
  std::string_view label;
  const char* structure;
  const char* keytype;
};
constexpr KeyForm kKeyForms[] = {
    {"PRIVATE KEY", "PrivateKeyInfo", nullptr},
    {"RSA PRIVATE KEY", "type-specific", "RSA"},
    {"EC PRIVATE KEY", "type-specific", "EC"},
    {"DSA PRIVATE KEY", "type-specific", "DSA"},
};
constexpr size_t kKeyFormCount = std::size(kKeyForms);

// One decoder context per key form, built on first use and reused: with
// this OpenSSL, building one searches every decoder and key type of the
// providers, which costs far more than decoding a key. A context writes
// its result into the slot it was built with, so the slots never move.
class KeyDecoders {
 public:
  // The key of the DER `der`, of the form `kKeyForms[form]`.
  Result<PkeyPtr> Decode(size_t form, const unsigned char* der, long len) {
    std::lock_guard lock(mu_);
    Slot& s = slots_[form];
    if (s.ctx == nullptr) {
      s.ctx = OSSL_DECODER_CTX_new_for_pkey(
          &s.out, "DER", kKeyForms[form].structure, kKeyForms[form].keytype,
          EVP_PKEY_KEYPAIR, nullptr, nullptr);
      if (s.ctx == nullptr) {
        return Fail("parse private key: " + ossl::TakeReason("no decoder"));
      }
    }
    s.out = nullptr;
    const unsigned char* p = der;
    size_t left = static_cast<size_t>(len);
    ERR_clear_error();
    const bool decoded = OSSL_DECODER_from_data(s.ctx, &p, &left) == 1;
    PkeyPtr key(std::exchange(s.out, nullptr));
    if (!decoded || !key) {
      return Fail("parse private key: " + ossl::TakeReason("malformed key"));
    }
    ERR_clear_error();
    return key;
  }

 private:
  struct Slot {
    OSSL_DECODER_CTX* ctx = nullptr;
    EVP_PKEY* out = nullptr;
  };
  std::mutex mu_;
  std::array<Slot, kKeyFormCount> slots_;
};

KeyDecoders& keyDecoders() {
  static KeyDecoders* decoders = new KeyDecoders();  // as long as the process
  return *decoders;
}

// The index in kKeyForms of `label`, or kKeyFormCount.
size_t keyForm(std::string_view label) {
  size_t i = 0;
  while (i < kKeyFormCount && kKeyForms[i].label != label) ++i;
  return i;
}

bool isPrivateKey(const Block& b) {
  return std::string_view(b.type).ends_with("PRIVATE KEY");
}

// Parses the DER of `b` as its type asks: a certificate (the first of a
// certificate text as the leaf, the others through the chain's set, roots
// on their own) or the first private key of a key text. Fails only for a
// certificate.
Status decodeBlock(Block& b, const unsigned char* data, long len,
                   std::optional<CertRole>& next_cert, bool& key_wanted) {
  if (b.type == "CERTIFICATE" && next_cert) {
    auto cert = *next_cert == CertRole::kChain ? chainCerts().Parse(data, len)
                                               : parseCertDER(data, len);
    if (!cert) return Fail(cert.error());
    b.cert = std::move(*cert);
    if (*next_cert == CertRole::kLeaf) next_cert = CertRole::kChain;
  } else if (key_wanted && isPrivateKey(b)) {
    key_wanted = false;
    // An encrypted key is refused before its decoding could matter; a form
    // of our own list is decoded here, any other by PEM_read_bio_PrivateKey.
    if (const size_t form = keyForm(b.type);
        !b.encrypted && form < kKeyFormCount) {
      b.key = keyDecoders().Decode(form, data, len);
    }
  }
  return {};
}

// What readBlocks decodes beyond the blocks' types: certificates (in the
// role of the first one) or the first private key.
struct Decode {
  std::optional<CertRole> certs;
  bool key = false;
};

// Every PEM block of `text`. Each block's decoded bytes are read into
// memory that is cleared before it is freed (they may be a private key).
// A text with a "-----BEGIN " line that does not make a whole block (cut
// off, damaged base64, a missing end line) fails: whatever was cut off
// must not be written as if it were whole.
Result<std::vector<Block>> readBlocks(std::string_view text, Decode what) {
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
        nullptr, std::nullopt};
    Status decoded = decodeBlock(b, data, len, what.certs, what.key);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
    if (!decoded) return Fail(decoded.error());
    blocks.push_back(std::move(b));
  }
  ERR_clear_error();
  if (blocks.size() != countBegins(text)) return Fail("malformed PEM block");
  return blocks;
}

// The certificate blocks of the certificate text, which must hold one.
Result<std::vector<Block>> certBlocks(std::string_view cert) {
  auto blocks = readBlocks(cert, {.certs = CertRole::kLeaf, .key = false});
  if (!blocks) return Fail(Error::Wrap("parse certificate", blocks.error()));
  for (const Block& b : *blocks) {
    if (b.cert) return blocks;
  }
  return Fail("no certificate found");
}

int refusePassword(char*, int, int, void*) { return -1; }

// The key of a form this file does not decode itself, read by OpenSSL's PEM
// reader, which takes the first key block (others, such as EC parameters,
// are skipped) and keeps the decoded bytes in cleared memory.
Result<PkeyPtr> readOtherKey(std::string_view key) {
  BioPtr bio = ossl::MemBio(key);
  if (!bio) return Fail("parse private key: out of memory");
  PkeyPtr pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr));
  if (!pkey)
    return Fail("parse private key: " + ossl::TakeReason("malformed key"));
  return pkey;
}

// The one private key of `key`, unencrypted.
Result<PkeyPtr> privateKey(std::string_view key) {
  auto blocks = readBlocks(key, {.certs = std::nullopt, .key = true});
  if (!blocks) return Fail(Error::Wrap("parse private key", blocks.error()));
  Block* found = nullptr;
  for (Block& b : *blocks) {
    if (!isPrivateKey(b)) continue;
    if (found != nullptr) return Fail("more than one private key found");
    found = &b;
  }
  if (found == nullptr) return Fail("no private key found");
  if (found->encrypted || found->type == "ENCRYPTED PRIVATE KEY") {
    return Fail("private key is encrypted");
  }
  if (!found->key) return readOtherKey(key);
  return std::move(*found->key);
}

// A certificate whose notBefore lies this far ahead is refused: every
// client would reject it until then. The margin allows for clocks a little
// apart between the issuer and this host.
constexpr std::int64_t kClockSkew = 5 * 60;

// `name` as RFC 2253 text ("CN=web,O=Example"), quoted and capped: it is
// the service's text.
std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return "\"\"";
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return QuoteCapped(std::string_view(data, static_cast<size_t>(len)));
}

// The certificates of `blocks`, in order.
void appendCerts(const std::vector<Block>& blocks, std::vector<X509*>& out) {
  for (const Block& b : blocks) {
    if (b.cert) out.push_back(b.cert.get());
  }
}

// Each certificate must be issued and signed by the one after it, as a
// client that builds the path from the files expects: a chain of another
// issuer, or in another order, is served as it is and every verifying
// client refuses it, while a check of the served leaf alone finds nothing
// wrong.
Status chainLinks(const std::vector<X509*>& certs) {
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    X509* subject = certs[i];
    X509* issuer = certs[i + 1];
    const bool issued = X509_check_issued(issuer, subject) == X509_V_OK;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool signed_by = key != nullptr && X509_verify(subject, key) == 1;
    ERR_clear_error();
    if (issued && signed_by) continue;
    return Fail("chain does not link: certificate " + std::to_string(i + 1) +
                " (" + nameText(X509_get_subject_name(subject)) +
                ", issued by " + nameText(X509_get_issuer_name(subject)) +
                ") is not " + (issued ? "signed" : "issued") +
                " by certificate " + std::to_string(i + 2) + " (" +
                nameText(X509_get_subject_name(issuer)) + ")");
  }
  return {};
}

Result<Leaf> checkMaterial(const Material& m, std::int64_t now_unix) {
  auto certs = certBlocks(m.cert);
  if (!certs) return Fail(certs.error());
  auto chain = readBlocks(m.chain, {.certs = CertRole::kChain, .key = false});
  if (!chain) return Fail(Error::Wrap("parse chain", chain.error()));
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

  // The leaf is the certificate parsed above, not parsed again.
  auto leaf = ossl::LeafOf(first);
  if (!leaf) return Fail(leaf.error());
  if (leaf->not_after < now_unix) {
    return Fail("certificate expired at " + FormatTime(leaf->not_after));
  }
  if (leaf->not_before > now_unix + kClockSkew) {
    return Fail("not valid before " + FormatTime(leaf->not_before));
  }
  std::vector<X509*> path;
  appendCerts(*certs, path);
  appendCerts(*chain, path);
  if (auto linked = chainLinks(path); !linked) return Fail(linked.error());
  return leaf;
}

}  // namespace

Result<Leaf> VerifyMaterial(const Material& m, std::int64_t now_unix) {
  auto leaf = checkMaterial(m, now_unix);
  if (!leaf) return Fail(leaf.error().Classified(kind::kVerification));
  return leaf;
}

namespace {

// The leaf's own times are VerifyMaterial's, with its margin for clocks
// apart; every other certificate of the path must be valid now.
int leafMayStartSoon(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0 &&
      X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_NOT_YET_VALID &&
      X509_STORE_CTX_get_error_depth(ctx) == 0) {
    return 1;
  }
  return ok;
}

Status checkTrust(const Material& m, std::string_view roots_pem,
                  const std::string& roots_name, std::int64_t now_unix) {
  auto roots = readBlocks(roots_pem, {.certs = CertRole::kRoot, .key = false});
  if (!roots) return Fail(Error::Wrap("parse " + roots_name, roots.error()));
  auto certs = certBlocks(m.cert);
  if (!certs) return Fail(certs.error());
  auto chain = readBlocks(m.chain, {.certs = CertRole::kChain, .key = false});
  if (!chain) return Fail(Error::Wrap("parse chain", chain.error()));
  std::vector<X509*> anchors, path;
  appendCerts(*roots, anchors);
  if (anchors.empty()) return Fail(roots_name + " holds no certificate");
  appendCerts(*certs, path);
  appendCerts(*chain, path);

  ossl::StorePtr store(X509_STORE_new());
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return Fail("out of memory");
  for (X509* anchor : anchors) {
    if (X509_STORE_add_cert(store.get(), anchor) != 1) {
      return Fail("parse " + roots_name + ": " +
                  ossl::TakeReason("certificate not usable"));
    }
  }
  // The stack takes no references: `path` outlives it.
  for (size_t i = 1; i < path.size(); ++i) {
    sk_X509_push(untrusted.get(), path[i]);
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), path.front(),
                          untrusted.get()) != 1) {
    return Fail("out of memory");
  }
  // Every certificate of the file is an anchor, self-signed or not, so
  // that an entry can be pinned to an intermediate it trusts.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(now_unix));
  X509_STORE_CTX_set_verify_cb(ctx.get(), leafMayStartSoon);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  const int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok) return {};
  return Fail("not trusted by " + roots_name + ": " +
              X509_verify_cert_error_string(err));
}

}  // namespace

Status VerifyTrust(const Material& m, std::string_view roots_pem,
                   const std::string& roots_name, std::int64_t now_unix) {
  auto trusted = checkTrust(m, roots_pem, roots_name, now_unix);
  if (!trusted) return Fail(trusted.error().Classified(kind::kVerification));
  return {};
}

}  // namespace corvane::certcheck
