// The TLS material of a Session, parsed once and handed to every TLS
// context libcurl makes for a new connection.
//
// libcurl builds a fresh TLS context for every connection and, given a CA
// file, directory or PEM text, parses all of it again each time: with the
// system bundle that is the larger part of what a connection costs, and a
// client key is decoded again too. TLSMaterial keeps the parsed trust store
// and client identity instead and installs them into each new context
// (Install), where libcurl, told of no CA and no client certificate of its
// own, loads nothing.
//
// Verification stays libcurl's: peer and host name checked as before, with
// the same store flags libcurl sets (trusted certificates first, and a
// trusted certificate anywhere in the chain ends it), so every failure reads
// as it did.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

using SSL_CTX = struct ssl_ctx_st;

namespace corvane::httpx {

class TLSMaterial {
 public:
  TLSMaterial();
  ~TLSMaterial();
  TLSMaterial(const TLSMaterial&) = delete;
  TLSMaterial& operator=(const TLSMaterial&) = delete;

  // What a request asks for: its own trust root as PEM text (`ca_pem`), or
  // else the default locations (`cafile`, `capath`; an empty one is not
  // used); and a client certificate (chain) with its key, both or neither.
  struct Want {
    const std::string& ca_pem;
    const std::string& cafile;
    const std::string& capath;
    const std::string& cert_pem;
    const std::string& key_pem;
  };

  struct Outcome {
    // The material is parsed and Install will use it. False when some of it
    // does not parse here (a PEM text without a certificate, a key that is
    // encrypted or does not match, a CA file that cannot be read): the
    // caller then hands libcurl the texts and locations as they are, and
    // libcurl reports the fault in its own words.
    bool ready = false;
    // The trust root text or the client identity differs from what the
    // previous ready Prepare gave. Connections and TLS sessions made with
    // the old material must not be reused: libcurl, which is told nothing
    // of it, cannot tell them apart.
    bool changed = false;
  };

  // Brings the material up to date for `want`: a text that did not change
  // is not parsed again. The default locations are checked (stat) at every
  // call and read again when the file or the directory changed (a
  // directory's certificates are looked up as a verification needs them,
  // once; a file replaced inside it is seen once the directory changes, as
  // the system's update tools do).
  Outcome Prepare(const Want& want);

  // Puts the trust store and the client identity of the last ready Prepare
  // into `ctx` (shared, not copied). False (nothing to install, or OpenSSL
  // refused) fails the connection.
  bool Install(SSL_CTX* ctx) const;

 private:
  // What a default location looked like when it was read.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  static Stamp stampOf(const std::string& path);

  struct Parsed;
  void clear();

  std::unique_ptr<Parsed> parsed_;
  // The inputs the parsed material was made from. The key text is wiped
  // when it is replaced and at the end.
  bool own_root_ = false;
  std::string ca_pem_;
  std::string cafile_, capath_;
  Stamp cafile_stamp_, capath_stamp_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace corvane::httpx
