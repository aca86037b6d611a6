#include "internal/httpx/httpx.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/httpx/tls.hpp"

namespace corvane::httpx {
namespace {

// libcurl's global state is set up once per process and never torn down:
// sessions may live until exit (the error reporter's does).
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first non-empty value among `names`, or "".
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Whether `s` starts with `prefix` (given in lower case), ignoring ASCII case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerASCII(s[i]) != prefix[i]) return false;
  }
  return true;
}

// The CURLOPT_NOPROXY list for the no_proxy variable's value. Loopback
// addresses never go through a proxy: a proxy elsewhere cannot reach this
// host's loopback interface. libcurl honours "*" (no proxy for any host)
// only as the whole list, so a "*" entry anywhere becomes just that.
std::string noProxyList(std::string_view env) {
  size_t start = 0;
  while (start <= env.size()) {
    size_t end = env.find(',', start);
    if (end == std::string_view::npos) end = env.size();
    if (TrimASCIISpace(env.substr(start, end - start)) == "*") return "*";
    start = end + 1;
  }
  std::string list(env);
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

bool isHTTPS(std::string_view url) { return startsWithNoCase(url, "https:"); }

// "GET" -> "Get", the operation name transport errors start with.
std::string opName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = LowerASCII(op[i]);
  return op;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

std::optional<int64_t> RetryAfterSeconds(std::string_view value,
                                         int64_t now_unix) {
  value = TrimASCIISpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t seconds = 0;
    for (const char c : value) {
      if (seconds > (kMax - (c - '0')) / 10) return kMax;
      seconds = seconds * 10 + (c - '0');
    }
    return seconds;
  }
  // libcurl's parser reads the three date forms HTTP allows (and more).
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  return std::max<int64_t>(0, static_cast<int64_t>(at) - now_unix);
}

struct Session::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Proxy settings, read from the environment once.
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // The trust store used when a request brings no trust root of its own:
  // SSL_CERT_FILE / SSL_CERT_DIR, else libcurl's built-in locations.
  std::string default_cainfo;
  std::string default_capath;
  // SSL_CERT_FILE / SSL_CERT_DIR for an https proxy, "" for libcurl's own.
  std::string proxy_cainfo;
  std::string proxy_capath;

  // The parsed trust store and client identity of the requests (tls.hpp),
  // and whether the transfer in progress uses them (otherwise libcurl is
  // given the texts and locations and reads them itself).
  TLSMaterial tls;
  bool tls_ready = false;

  // What the handle is currently set to, so that a poll of many similar
  // requests does not re-apply (and re-copy) options that did not change.
  std::string cur_method = "GET";
  std::vector<std::pair<std::string, std::string>> cur_headers;
  bool headers_set = false;
  int64_t cur_timeout_ms = -1;
  const std::string* cur_proxy = nullptr;

  // State of the transfer in progress.
  Response* resp = nullptr;
  size_t error_body_limit = 0;
  size_t ok_body_limit = 0;
  size_t body_limit = 0;
  bool limit_known = false;
  bool ok_status = false;
  bool truncated = false;
  bool over_limit = false;

  // How one transfer of a request ended.
  struct Attempt {
    CURLMcode mc = CURLM_OK;
    CURLcode result = CURLE_OK;
    bool done = false;      // libcurl reported the transfer finished
    bool canceled = false;  // the context was cancelled first
  };

  Impl();
  ~Impl();
  void openHandles();
  void closeHandles();
  void prepareTLS(const Request& req);
  void applyRequest(const Request& req);
  void applyCredentials(const Request& req);
  Result<Response> perform(const Context& ctx, const Request& req);
  Attempt transfer(const Context& ctx, Response& out);
  bool diedUnanswered(const Attempt& a, const Response& out) const;
  Result<Response> finish(const Request& req, const Attempt& a, Response out);
  Error transportError(const Request& req, std::string_view text) const;
  Error canceledError(const Request& req) const;

  static CURLcode onNewContext(CURL*, void* ssl_ctx, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
};

Session::Impl::Impl() {
  globalInit();
  http_proxy = firstEnv({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  https_proxy =
      firstEnv({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  no_proxy = noProxyList(firstEnv({"no_proxy", "NO_PROXY"}));
  // libcurl has its own CA locations built in and ignores these variables;
  // honour them the way OpenSSL-based clients conventionally do.
  proxy_cainfo = firstEnv({"SSL_CERT_FILE"});
  proxy_capath = firstEnv({"SSL_CERT_DIR"});

  openHandles();
  if (easy == nullptr) return;
  // libcurl's built-in locations, unless the variables replace them.
  char* builtin = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &builtin) == CURLE_OK &&
      builtin != nullptr) {
    default_cainfo = builtin;
  }
  builtin = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &builtin) == CURLE_OK &&
      builtin != nullptr) {
    default_capath = builtin;
  }
  if (!proxy_cainfo.empty()) default_cainfo = proxy_cainfo;
  if (!proxy_capath.empty()) default_capath = proxy_capath;
}

// The handles with the options that hold for every transfer. Made again
// (closeHandles first) when the TLS material changes: connections and TLS
// sessions made with the old material go with them.
void Session::Impl::openHandles() {
  easy = curl_easy_init();
  multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) return;

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // A kept-alive connection is reused only while a server would still keep
  // it: servers close idle connections after their own keep-alive time
  // (nginx 75 s by default, often set to 5 s; Apache and Node.js 5 s), and
  // one closed just as a request goes out costs that request a retry (see
  // diedUnanswered). The requests of one cycle follow each other closely
  // and share their connection; the next cycle, seconds or minutes later,
  // makes a fresh one. libcurl counts whole seconds: a connection idle for
  // 2 s or longer is closed instead of reused. TLS sessions are cached by
  // the handle, not the connection, so a fresh connection may still resume
  // one.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 1L);
  // Credentials stay with the host they were meant for (libcurl's default,
  // stated because a bearer token depends on it).
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Only gzip is offered: cheap for a server to produce, and enough for
  // small JSON answers. Offering br (all that libcurl decodes) lets some
  // servers compress every answer at brotli's slowest setting; the local
  // certificate service then spends ~5 ms on each certificate answer,
  // several times a whole changed entry's file write.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::onNewContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  // libcurl's own store cache would hand a new connection the store it
  // cached, ours of before a change included; ours is cached here.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!proxy_cainfo.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, proxy_cainfo.c_str());
  }
  if (!proxy_capath.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, proxy_capath.c_str());
  }
}

void Session::Impl::closeHandles() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  // Closes the cached connections.
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(header_list);
  easy = nullptr;
  multi = nullptr;
  header_list = nullptr;
  // Nothing is set on the handles made next.
  cur_method = "GET";
  cur_headers.clear();
  headers_set = false;
  cur_timeout_ms = -1;
  cur_proxy = nullptr;
}

Session::Impl::~Impl() { closeHandles(); }

// libcurl turns session tickets off in every TLS context it makes, so a
// TLS 1.2 server that resumes only through tickets (keeping no sessions of
// its own, a common default) never resumes a connection made after the
// last one closed: the full handshake is paid at every poll. Asking for
// tickets again lets the session libcurl keeps for the next connection be
// resumed. When the transfer uses the parsed material, the context gets its
// trust store and client identity here (libcurl loads none of its own
// afterwards: it was given no CA and no client certificate).
CURLcode Session::Impl::onNewContext(CURL*, void* ssl_ctx, void* self) {
  auto* s = static_cast<Impl*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  if (s->tls_ready && !s->tls.Install(ctx)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

// Whether the request uses the parsed TLS material, brought up to date
// first. Not through an https proxy: libcurl would make the proxy's TLS
// context with the same callback, and fill the store it finds there with
// the proxy's trust. When the material changed, the handles are made
// afresh, so that no connection or session of the old material is used.
void Session::Impl::prepareTLS(const Request& req) {
  tls_ready = false;
  if (!isHTTPS(req.url) || startsWithNoCase(https_proxy, "https:")) return;
  const TLSMaterial::Outcome out = tls.Prepare({.ca_pem = req.ca_pem,
                                                .cafile = default_cainfo,
                                                .capath = default_capath,
                                                .cert_pem = req.client_cert_pem,
                                                .key_pem = req.client_key_pem});
  if (out.changed) {
    closeHandles();
    openHandles();
  }
  tls_ready = out.ready;
}

void Session::Impl::applyRequest(const Request& req) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION,
                   req.follow_redirects ? 1L : 0L);
  // An https request may be sent on only to https: following a redirect to
  // http would fetch the answer (a private key) in clear text.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   isHTTPS(req.url) ? "https" : "http,https");

  if (req.method != cur_method) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    cur_method = req.method;
  }
  if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }

  if (!headers_set || req.headers != cur_headers) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
    bool has_accept = false;
    for (const auto& [name, value] : req.headers) {
      has_accept =
          has_accept || (name.size() == 6 && startsWithNoCase(name, "accept"));
      header_list =
          curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    // libcurl would add "Accept: */*" and, for larger bodies, "Expect:
    // 100-continue" (a round trip of waiting); send only what the caller set.
    if (!has_accept) header_list = curl_slist_append(header_list, "Accept:");
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    cur_headers = req.headers;
    headers_set = true;
  }

  if (req.timeout_ms != cur_timeout_ms) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(req.timeout_ms > 0 ? req.timeout_ms : 0));
    cur_timeout_ms = req.timeout_ms;
  }

  applyCredentials(req);

  // libcurl reads only some of the variables (not HTTP_PROXY), so the proxy
  // is always set explicitly; "" means none. It is chosen by the request
  // URL's scheme and kept for the redirects of that request.
  const std::string* proxy = isHTTPS(req.url) ? &https_proxy : &http_proxy;
  if (proxy != cur_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
    cur_proxy = proxy;
  }
}

// Set on every request (libcurl copies the blobs): material that changed
// between requests is used at once, and a cached connection is reused only
// when it was made with the same trust root and client certificate.
void Session::Impl::applyCredentials(const Request& req) {
  const auto blob = [](const std::string& text) {
    return curl_blob{const_cast<char*>(text.data()), text.size(),
                     CURL_BLOB_COPY};
  };
  const auto setBlob = [&](CURLoption opt, const std::string& text) {
    if (text.empty()) {
      curl_easy_setopt(easy, opt, nullptr);
      return;
    }
    curl_blob b = blob(text);
    curl_easy_setopt(easy, opt, &b);
  };
  static const std::string none;
  // Parsed material is installed by onNewContext; libcurl gets nothing to
  // load then.
  const bool own_ca = !req.ca_pem.empty() && !tls_ready;
  setBlob(CURLOPT_CAINFO_BLOB, tls_ready ? none : req.ca_pem);
  // A trust root of the request's own replaces every location, the
  // built-in directory included, which libcurl would otherwise still search.
  const bool locations = !own_ca && !tls_ready;
  curl_easy_setopt(
      easy, CURLOPT_CAINFO,
      !locations || default_cainfo.empty() ? nullptr : default_cainfo.c_str());
  curl_easy_setopt(
      easy, CURLOPT_CAPATH,
      !locations || default_capath.empty() ? nullptr : default_capath.c_str());
  setBlob(CURLOPT_SSLCERT_BLOB, tls_ready ? none : req.client_cert_pem);
  setBlob(CURLOPT_SSLKEY_BLOB, tls_ready ? none : req.client_key_pem);

  // Bearer authentication rather than a header of our own: libcurl sends it
  // from the first request and withholds it from other hosts on redirects.
  if (req.bearer_token.empty()) {
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  } else {
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, req.bearer_token.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH,
                     static_cast<long>(CURLAUTH_BEARER));
  }
}

Error Session::Impl::transportError(const Request& req,
                                    std::string_view text) const {
  std::string msg = opName(req.method);
  msg += " \"";
  msg += req.url;
  msg += "\": ";
  msg += text;
  return Error(std::move(msg), kind::kHTTPTransport);
}

Error Session::Impl::canceledError(const Request& req) const {
  return Error::WithCause(
      transportError(req, Error::Canceled().message()).message(),
      Error::Canceled());
}

// The body grows through AppendWiping: the bodies of detail answers hold
// private keys, and no copy of them may be freed unwiped.
size_t Session::Impl::onBody(char* data, size_t size, size_t n, void* self) {
  auto* s = static_cast<Impl*>(self);
  const size_t len = size * n;
  if (!s->limit_known) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    s->ok_status = code >= 200 && code <= 299;
    s->body_limit = s->ok_status ? s->ok_body_limit : s->error_body_limit;
    s->limit_known = true;
  }
  std::string& body = s->resp->body;
  const size_t room = s->body_limit - body.size();
  if (len <= room) {
    AppendWiping(body, data, len);
    return len;
  }
  // A short count makes libcurl abort the transfer at once. An error body
  // keeps the part that fits; a 2xx body that does not fit is refused.
  if (s->ok_status) {
    s->over_limit = true;
    return 0;
  }
  AppendWiping(body, data, room);
  s->truncated = true;
  return 0;
}

// libcurl's sockets are made close-on-exec at creation, so no child
// started meanwhile inherits a connection to the service or the reporter.
curl_socket_t Session::Impl::openSocket(void*, curlsocktype,
                                        curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                  address->protocol);
}

size_t Session::Impl::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* s = static_cast<Impl*>(self);
  const size_t len = size * n;
  const std::string_view line(data, len);
  // Every response (redirects, 100 Continue) starts with a status line;
  // only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    s->resp->headers.clear();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = LowerASCII(c);
  s->resp->headers.emplace_back(
      std::move(name), std::string(TrimASCIISpace(line.substr(colon + 1))));
  return len;
}

// One transfer of the request as the handle is set up, into `out`.
Session::Impl::Attempt Session::Impl::transfer(const Context& ctx,
                                               Response& out) {
  Attempt a;
  resp = &out;
  limit_known = false;
  truncated = false;
  over_limit = false;
  errbuf[0] = '\0';

  a.mc = curl_multi_add_handle(multi, easy);
  int running = 1;
  while (a.mc == CURLM_OK) {
    a.mc = curl_multi_perform(multi, &running);
    if (a.mc != CURLM_OK || running == 0) break;
    // The context's eventfd is watched beside libcurl's own sockets, so a
    // cancellation wakes this wait at once. libcurl shortens the wait to its
    // own next timer (time limit, retries) by itself.
    curl_waitfd cancel_fd = {ctx.fd(), CURL_WAIT_POLLIN, 0};
    a.mc = curl_multi_poll(multi, &cancel_fd, 1, 1000, nullptr);
    if (cancel_fd.revents != 0 || ctx.Canceled()) {
      a.canceled = true;
      break;
    }
  }
  if (a.mc == CURLM_OK && !a.canceled) {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        a.result = m->data.result;
        a.done = true;
      }
    }
  }
  // Removing an unfinished transfer makes libcurl close its connection;
  // a finished one leaves the connection in the multi handle's cache.
  curl_multi_remove_handle(multi, easy);
  resp = nullptr;
  return a;
}

// Whether the transfer failed only because the kept-alive connection it was
// sent on had died: it made no connection of its own and not one byte of an
// answer arrived. The server may have closed the connection while it was
// idle (its keep-alive timeout) just as the request went out; then it never
// saw the request, or saw it and answered nothing, and asking again on a
// fresh connection is what any HTTP client does. libcurl does so itself,
// but counts those retries over the handle's whole life and, after five,
// fails the next one ("Connection died, tried 5 times before giving up"):
// on a long-lived handle, every sixth dead connection would be an error.
bool Session::Impl::diedUnanswered(const Attempt& a,
                                   const Response& out) const {
  if (!a.done || a.canceled || a.mc != CURLM_OK) return false;
  if (a.result != CURLE_SEND_ERROR && a.result != CURLE_RECV_ERROR &&
      a.result != CURLE_GOT_NOTHING) {
    return false;
  }
  long connects = -1;
  curl_off_t header_bytes = -1;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
  return connects == 0 && header_bytes == 0 && out.body.empty();
}

Result<Response> Session::Impl::perform(const Context& ctx,
                                        const Request& req) {
  if (ctx.Canceled()) return Fail(canceledError(req));
  prepareTLS(req);
  if (easy == nullptr || multi == nullptr) {
    return Fail(transportError(req, "cannot initialise libcurl"));
  }
  applyRequest(req);
  error_body_limit = req.error_body_limit;
  ok_body_limit = req.body_limit;

  const auto started = std::chrono::steady_clock::now();
  Response out;
  Attempt a = transfer(ctx, out);
  if (diedUnanswered(a, out)) {
    // Once, on a connection of its own, within what is left of the
    // request's time limit (none left: the first attempt's error stands).
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    const int64_t left = req.timeout_ms > 0 ? req.timeout_ms - spent : 0;
    if (req.timeout_ms <= 0 || left > 0) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
      cur_timeout_ms = left;
      out = Response();
      a = transfer(ctx, out);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
    }
  }
  return finish(req, a, std::move(out));
}

// The request's result from its last attempt.
Result<Response> Session::Impl::finish(const Request& req, const Attempt& a,
                                       Response out) {
  if (a.canceled) return Fail(canceledError(req));
  if (a.mc != CURLM_OK) {
    return Fail(transportError(req, curl_multi_strerror(a.mc)));
  }
  if (!a.done) return Fail(transportError(req, "transfer did not complete"));
  const CURLcode result = a.result;
  if (result == CURLE_WRITE_ERROR && over_limit) {
    Wipe(out.body);
    return Fail(Error("response body of " + req.url + " exceeds " +
                          std::to_string(req.body_limit >> 20) + " MiB",
                      kind::kHTTPTransport));
  }
  long last_status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &last_status);
  if (result == CURLE_UNSUPPORTED_PROTOCOL && isHTTPS(req.url) &&
      last_status >= 300 && last_status <= 399) {
    // The request's own scheme is supported, so a redirect was refused.
    return Fail(Error("redirect from https to http refused: " + req.url,
                      kind::kHTTPTransport));
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && truncated)) {
    std::string text = errbuf[0] != '\0' ? std::string(TrimASCIISpace(errbuf))
                                         : curl_easy_strerror(result);
    return Fail(transportError(req, text));
  }
  out.status = last_status;
  return out;
}

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Result<Response> Session::Do(const Context& ctx, const Request& req) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // moved from: start afresh
  return impl_->perform(ctx, req);
}

}  // namespace corvane::httpx
