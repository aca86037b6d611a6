#include "internal/agent/outputs.hpp"

#include "internal/agent/layout.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/encode.hpp"

namespace corvane::agent {
namespace {

using config::KeyEncoding;
using config::OutputContent;
using config::OutputFormat;

constexpr std::string_view kBegin = "-----BEGIN ";

// The first (or, with `last`, the last) CERTIFICATE block of `text`, from
// its BEGIN line to the end of its END line; empty when there is none.
std::string_view certificateBlock(std::string_view text, bool last) {
  constexpr std::string_view kStart = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t at = last ? text.rfind(kStart) : text.find(kStart);
  if (at == std::string_view::npos) return {};
  const size_t end = text.find(kEnd, at);
  if (end == std::string_view::npos) return {};
  return text.substr(at, end + kEnd.size() - at);
}

// Whether `key` is one PEM block in the structure `enc` asks for, so that
// the service's own text can be written.
bool sentAs(std::string_view key, KeyEncoding enc) {
  if (enc == KeyEncoding::kAsSent) return true;
  const size_t blocks = [&] {
    size_t n = 0;
    for (size_t at = key.find(kBegin); at != std::string_view::npos;
         at = key.find(kBegin, at + 1)) {
      ++n;
    }
    return n;
  }();
  if (blocks != 1) return false;
  if (enc == KeyEncoding::kPKCS8) {
    return key.starts_with("-----BEGIN PRIVATE KEY-----");
  }
  return key.starts_with("-----BEGIN RSA PRIVATE KEY-----") ||
         key.starts_with("-----BEGIN EC PRIVATE KEY-----");
}

certcheck::KeyStructure structureOf(KeyEncoding enc) {
  return enc == KeyEncoding::kTraditional
             ? certcheck::KeyStructure::kTraditional
             : certcheck::KeyStructure::kPKCS8;
}

// The key as a PEM text ending in one line feed.
Result<std::string> keyPEM(std::string_view key, KeyEncoding enc) {
  if (!sentAs(key, enc)) {
    return certcheck::EncodeKey(key, structureOf(enc),
                                certcheck::Encoding::kPEM);
  }
  std::string out;
  out.reserve(key.size() + 1);  // one allocation: no stale copy
  out.append(key).push_back('\n');
  return out;
}

Result<std::string> bundle(const config::OutputConfig& o, const PemTexts& m,
                           const std::string& password) {
  if (o.Format == OutputFormat::kPKCS12) {
    return certcheck::EncodePKCS12(m.cert, m.chain, m.key, password);
  }
  auto key = keyPEM(m.key, o.Encoding);
  if (!key) return Fail(key.error());
  std::string out = o.KeyFirst ? joinPEM({*key, m.cert, m.chain})
                               : joinPEM({m.cert, m.chain, *key});
  Wipe(*key);
  return out;
}

// A certificate block as the output's format wants it.
Result<std::string> certificate(std::string_view block, OutputFormat format) {
  if (format == OutputFormat::kDER) return certcheck::CertificateDER(block);
  if (block.empty()) return Fail("no certificate found");
  return joinPEM({block});
}

}  // namespace

Result<std::string> outputBytes(const config::OutputConfig& o,
                                const PemTexts& m,
                                const std::string& password) {
  const bool der = o.Format == OutputFormat::kDER;
  switch (o.Content) {
    case OutputContent::kCert:
      return certificate(certificateBlock(m.cert, false), o.Format);
    case OutputContent::kChain:
      return joinPEM({m.chain});
    case OutputContent::kFullchain:
      return joinPEM({m.cert, m.chain});
    case OutputContent::kKey:
      if (der) {
        return certcheck::EncodeKey(m.key, structureOf(o.Encoding),
                                    certcheck::Encoding::kDER);
      }
      return keyPEM(m.key, o.Encoding);
    case OutputContent::kBundle:
      return bundle(o, m, password);
    case OutputContent::kCA: {
      const std::string_view ca = certificateBlock(m.chain, true);
      if (ca.empty()) return Fail("the chain holds no certificate");
      return certificate(ca, o.Format);
    }
    case OutputContent::kUnknown:
      break;
  }
  return Fail("unknown content");  // validate() refuses it
}

}  // namespace corvane::agent
