#include "internal/httpx/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/redact.hpp"

namespace corvane::httpx {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }  // clears the key
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using StorePtr = std::unique_ptr<X509_STORE, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// A read-only view of `text`, not a copy (a key's text stays where it is).
BioPtr viewOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// No passphrase, as libcurl is given none: an encrypted key is not read
// here, and never prompted for on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// The flags libcurl sets on the store it fills itself.
StorePtr newStore() {
  StorePtr store(X509_STORE_new());
  if (store) {
    X509_STORE_set_flags(store.get(),
                         X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  }
  return store;
}

// Every certificate (and revocation list) of a PEM text, as libcurl reads a
// CA text; null when there is no certificate in it.
StorePtr storeFromText(const std::string& pem) {
  StorePtr store = newStore();
  BioPtr bio = viewOf(pem);
  if (!store || !bio) return nullptr;
  STACK_OF(X509_INFO)* infos =
      PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassphrase, nullptr);
  if (infos == nullptr) return nullptr;
  int certs = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      ok = ok && X509_STORE_add_cert(store.get(), info->x509) == 1;
      ++certs;
    }
    if (info->crl != nullptr) {
      ok = ok && X509_STORE_add_crl(store.get(), info->crl) == 1;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!ok || certs == 0) return nullptr;
  return store;
}

// The file's certificates, and the directory as a place to look them up;
// null when either cannot be used.
StorePtr storeFromLocations(const std::string& cafile,
                            const std::string& capath) {
  StorePtr store = newStore();
  if (!store) return nullptr;
  if (!cafile.empty() && X509_STORE_load_file(store.get(), cafile.c_str()) != 1)
    return nullptr;
  if (!capath.empty() && X509_STORE_load_path(store.get(), capath.c_str()) != 1)
    return nullptr;
  return store;
}

}  // namespace

struct TLSMaterial::Parsed {
  StorePtr store;
  X509Ptr leaf;  // null: no client certificate
  std::vector<X509Ptr> chain;
  KeyPtr key;

  // The client certificate, the certificates after it, and its key, read
  // as libcurl reads them: a text that holds anything else after the
  // certificates, a key that does not parse or does not match fails.
  bool parseIdentity(const std::string& cert_pem, const std::string& key_pem) {
    leaf.reset();
    chain.clear();
    key.reset();
    BioPtr certs = viewOf(cert_pem);
    BioPtr key_text = viewOf(key_pem);
    if (!certs || !key_text) return false;
    X509Ptr first(
        PEM_read_bio_X509_AUX(certs.get(), nullptr, noPassphrase, nullptr));
    if (!first) return false;
    while (X509* more =
               PEM_read_bio_X509(certs.get(), nullptr, noPassphrase, nullptr)) {
      chain.emplace_back(more);
    }
    const unsigned long end = ERR_peek_last_error();
    if (ERR_GET_LIB(end) != ERR_LIB_PEM ||
        ERR_GET_REASON(end) != PEM_R_NO_START_LINE) {
      chain.clear();
      return false;
    }
    KeyPtr k(PEM_read_bio_PrivateKey(key_text.get(), nullptr, noPassphrase,
                                     nullptr));
    if (!k || X509_check_private_key(first.get(), k.get()) != 1) {
      chain.clear();
      return false;
    }
    leaf = std::move(first);
    key = std::move(k);
    return true;
  }
};

bool TLSMaterial::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

TLSMaterial::Stamp TLSMaterial::stampOf(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

TLSMaterial::TLSMaterial() = default;

TLSMaterial::~TLSMaterial() { clear(); }

void TLSMaterial::clear() {
  parsed_.reset();
  ca_pem_.clear();
  cafile_.clear();
  capath_.clear();
  cafile_stamp_ = {};
  capath_stamp_ = {};
  cert_pem_.clear();
  Wipe(key_pem_);
}

TLSMaterial::Outcome TLSMaterial::Prepare(const Want& want) {
  // A certificate without its key (or the reverse) is libcurl's to judge.
  if (want.cert_pem.empty() != want.key_pem.empty()) {
    const bool was_ready = parsed_ != nullptr;
    clear();
    return {.ready = false, .changed = was_ready};
  }
  const bool own_root = !want.ca_pem.empty();
  const Stamp file_now = own_root ? Stamp{} : stampOf(want.cafile);
  const Stamp dir_now = own_root ? Stamp{} : stampOf(want.capath);

  const bool had = parsed_ != nullptr;
  const bool same_root =
      had && own_root == own_root_ &&
      (own_root ? want.ca_pem == ca_pem_
                : want.cafile == cafile_ && want.capath == capath_);
  const bool same_identity =
      had && want.cert_pem == cert_pem_ && want.key_pem == key_pem_;
  const bool fresh_store =
      same_root &&
      (own_root || (file_now == cafile_stamp_ && dir_now == capath_stamp_));
  if (fresh_store && same_identity) return {.ready = true, .changed = false};

  auto next = std::make_unique<Parsed>();
  if (fresh_store) {
    next->store = std::move(parsed_->store);
  } else {
    next->store = own_root ? storeFromText(want.ca_pem)
                           : storeFromLocations(want.cafile, want.capath);
  }
  bool ok = next->store != nullptr;
  if (ok && !want.cert_pem.empty()) {
    if (same_identity) {
      next->leaf = std::move(parsed_->leaf);
      next->chain = std::move(parsed_->chain);
      next->key = std::move(parsed_->key);
    } else {
      ok = next->parseIdentity(want.cert_pem, want.key_pem);
    }
  }
  // Parsing leaves OpenSSL's end-of-text notes behind; libcurl reads that
  // queue to word its own errors.
  ERR_clear_error();
  if (!ok) {
    clear();
    return {.ready = false, .changed = had};
  }
  // A default location read again is the same trust, as libcurl would see
  // it: its connections and sessions stay usable.
  const Outcome out{.ready = true,
                    .changed = had && !(same_root && same_identity)};
  parsed_ = std::move(next);
  own_root_ = own_root;
  if (!same_root) {
    ca_pem_ = want.ca_pem;
    cafile_ = want.cafile;
    capath_ = want.capath;
  }
  cafile_stamp_ = file_now;
  capath_stamp_ = dir_now;
  if (!same_identity) {
    cert_pem_ = want.cert_pem;
    Wipe(key_pem_);
    key_pem_ = want.key_pem;
  }
  return out;
}

bool TLSMaterial::Install(SSL_CTX* ctx) const {
  if (!parsed_ || !parsed_->store) return false;
  SSL_CTX_set1_cert_store(ctx, parsed_->store.get());
  if (!parsed_->leaf) return true;
  bool ok = SSL_CTX_use_certificate(ctx, parsed_->leaf.get()) == 1 &&
            SSL_CTX_clear_chain_certs(ctx) == 1;
  for (const X509Ptr& cert : parsed_->chain) {
    ok = ok && SSL_CTX_add1_chain_cert(ctx, cert.get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx, parsed_->key.get()) == 1;
  return ok;
}

}  // namespace corvane::httpx
