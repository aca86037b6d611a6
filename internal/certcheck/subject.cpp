#include "internal/certcheck/subject.hpp"

#include <openssl/pem.h>

#include "internal/certcheck/ossl.hpp"

namespace corvane::certcheck {

Result<std::string> SubjectOf(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  const size_t at = pem.find(kBegin);
  if (at == std::string_view::npos) return Fail("no certificate found");
  ossl::BioPtr in = ossl::MemBio(pem.substr(at));
  if (!in) return Fail("parse certificate: out of memory");
  ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return Fail("parse certificate: " +
                ossl::TakeReason("malformed certificate"));
  }
  ossl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()),
                                 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return Fail("parse certificate: subject");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

}  // namespace corvane::certcheck
