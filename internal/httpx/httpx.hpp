// HTTP(S) transfers over libcurl, shared by the certificate service client
// and the error reporter.
//
// A Session owns one curl easy handle (and the multi handle that drives it)
// for its whole life, so connections are kept alive and reused across
// requests. A transfer is driven with curl_multi_poll while the cancellation
// context's descriptor is watched, so a cancelled request ends within
// milliseconds. Settings applied to every transfer:
//  - only http and https, also for redirect targets; at most 10 redirects,
//    none at all when the request says so, and never from an https request
//    to plain http (the answer would travel in clear text);
//  - proxies from http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
//    all_proxy/ALL_PROXY, no_proxy/NO_PROXY (lower case first, read once
//    when the Session is made); loopback hosts are never proxied;
//  - TLS peer and host verification always on, against the system trust
//    store, or SSL_CERT_FILE / SSL_CERT_DIR when set, or only the request's
//    own trust root (Request::ca_pem) when it has one. The trust store and
//    the client certificate are parsed once and handed to every new
//    connection (tls.hpp): a trust root or client certificate that differs
//    from the last request's is parsed anew, and the connections and TLS
//    sessions made with the old one are dropped; the default locations are
//    read again when the file or directory changes;
//  - HTTP/2 over TLS when offered; "Accept-Encoding: gzip" and transparent
//    decompression of gzip responses (the body limits count decompressed
//    bytes, so a small compressed body cannot grow without bound);
//  - TLS session tickets are asked for, so that a connection made after the
//    last one closed resumes the session of the one before, also against a
//    server that keeps no sessions of its own;
//  - the connection sockets are close-on-exec, so no child inherits them;
//  - a connection idle for 2 s or longer is closed rather than reused, and
//    a request whose kept-alive connection turns out dead before one byte
//    of the answer arrived is sent once more on a fresh connection, within
//    what is left of its time limit (a server's keep-alive timeout must
//    never show as a failed request). An answer that had begun is never
//    asked for again. TLS sessions stay cached across connections.
// A Session is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace corvane::httpx {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // sent for POST
  int64_t timeout_ms = 10'000;  // overall limit of the whole transfer
  // At most this many body bytes are kept when the status is not 2xx; the
  // transfer stops once they are read.
  size_t error_body_limit = std::numeric_limits<size_t>::max();

  // TLS material and credentials, as text the caller has read; an empty
  // field leaves the default. They are handed to libcurl in memory, so a
  // file the caller re-reads takes effect from its next request, and a
  // kept-alive connection made with other material is not reused.
  std::string ca_pem;           // PEM bundle trusted alone, no system store
  std::string client_cert_pem;  // PEM client certificate (chain), with:
  std::string client_key_pem;   // its PEM private key
  // Sent as "Authorization: Bearer TOKEN"; dropped by libcurl when a
  // redirect leads to another host, port or scheme.
  std::string bearer_token;
  // A 2xx body longer than this fails the request as soon as the excess
  // arrives (see Session::Do).
  size_t body_limit = std::numeric_limits<size_t>::max();
  // Whether redirects are followed at all.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  std::string body;
  // Response headers of the final response, names lower-cased, values
  // trimmed, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of header `name` (lower case), or "".
  std::string Header(std::string_view name) const;
};

// The wait a Retry-After header value asks for, in seconds from `now_unix`:
// delta-seconds ("120") or an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT";
// a date already past gives 0). nullopt for a value that is neither.
// Delta-seconds too large for the type saturate.
std::optional<int64_t> RetryAfterSeconds(std::string_view value,
                                         int64_t now_unix);

class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Performs one request. A transport failure (connection, TLS, time limit,
  // redirect loop, cancellation) is an error whose message is
  // `Get "URL": ` followed by libcurl's own text (method capitalised as
  // "Get"/"Post"); a cancelled transfer's error wraps Error::Canceled().
  // A 2xx body over `body_limit` aborts the transfer with the error
  // "response body of URL exceeds N MiB" (N = body_limit in MiB). A
  // redirect of an https request to http is refused with "redirect from
  // https to http refused: URL". These errors are of kind::kHTTPTransport
  // (kind::kCanceled when cancelled). Any HTTP status is a successful Response;
  // without `follow_redirects` a redirect is returned as it came.
  Result<Response> Do(const Context& ctx, const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::httpx
