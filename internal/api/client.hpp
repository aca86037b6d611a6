// The certificate service client: two read-only GET operations against one
// base URL, decoding JSON answers into CertSummary and CertDetail.
//
// A Client keeps one HTTP session for its whole life, so the connection is
// reused across requests and poll cycles. It is used by one thread at a time.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/credentials.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/types.hpp"
#include "internal/httpx/httpx.hpp"

namespace corvane::api {

struct CertSummary {
  std::string Serial;
  bool Active = false;
  std::string Status;
  std::string Expires;
};

struct CertDetail {
  std::string Name;
  bool Active = false;
  std::string Status;
  std::string Serial;
  std::string Expires;
  std::string Cert;
  std::string Chain;
  std::string Key;
};

class Client {
 public:
  // Parses `base_url` (absolute http or https URL) and checks the
  // credential files as far as they can be checked now (credentials.hpp).
  // Does not contact the service. Errors: "parse base_url: ...", or the
  // client key's "server.client_key: ...".
  static Result<Client> New(std::string_view base_url, config::Duration timeout,
                            CredentialFiles files = {});

  // Both requests read the credential files first; a file that cannot be
  // used fails the request before anything is sent. Success gives the
  // decoded answer of a 2xx status; nothing is kept between calls but the
  // connection. A failure is one of three forms:
  //  - the request never got an answer: the credential error
  //    ("server.client_cert: open PATH: ...") or the transport error of
  //    httpx::Session::Do (`Get "URL": ` and libcurl's text, wrapping
  //    Error::Canceled() when `ctx` was cancelled), unchanged;
  //  - any status outside 200 to 299: "GET URL: status=N body=QUOTED" with
  //    at most 64 KiB of the body in Quote form, private keys and
  //    registered secrets cut out;
  //  - a 2xx answer that does not decode: "decode URL: CAUSE" wrapping the
  //    decoder's error (DecodeSummaries, DecodeDetail), which never quotes
  //    the answer's text.
  // GET {base}/api/v1/cert/{name}.
  Result<std::vector<CertSummary>> GetActiveSummary(const Context& ctx,
                                                    std::string_view name);
  // GET {base}/api/v1/cert/{name}/{serial}.
  Result<CertDetail> GetBySerial(const Context& ctx, std::string_view name,
                                 std::string_view serial);

  // The wait in seconds the last request's answer asked for: a 429 or 503
  // answer with a Retry-After header (RetryAfterSeconds) sets it, every
  // other outcome of a request clears it. What to do with it is the
  // caller's business; the client itself never waits.
  std::optional<int64_t> RetryAfter() const { return retry_after_; }

  // The request URL for the base path followed by `parts`, cleaned and
  // percent-encoded, with the base URL's query carried over.
  std::string join(std::initializer_list<std::string_view> parts) const;

 private:
  Client() = default;
  std::string scheme_and_authority_;  // e.g. "https://host:8443"
  std::string base_path_;             // decoded path of the base URL
  std::string query_;                 // raw query without '?', may be empty
  bool has_query_ = false;
  int64_t timeout_ms_ = 10'000;
  httpx::Session session_;
  Credentials creds_;
  std::optional<int64_t> retry_after_;
};

// A serial is stored in the state file, compared, logged and sent with
// every report; one that is huge or holds control characters is not a
// serial of a real certificate, and is refused before any of that.
inline constexpr size_t kMaxSerialBytes = 256;

// Whether `serial` is fit to record: at most kMaxSerialBytes bytes, no
// control character (below 0x20, or 0x7F). Errors: "61440 bytes, more than
// 256", "control character in QUOTED" (QuoteCapped).
Status CheckSerial(std::string_view serial);

// JSON decoding of the two records (exposed for tests and fuzzing). Only the
// first JSON value of `body` is read. Errors are the "json: ..." texts of a
// value that does not fit its field or record (an unknown key included)
// and the parser's syntax error without the input it echoes.
Result<std::vector<CertSummary>> DecodeSummaries(std::string_view body);
Result<CertDetail> DecodeDetail(std::string_view body);

}  // namespace corvane::api
