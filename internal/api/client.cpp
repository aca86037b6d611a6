#include "internal/api/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <spanstream>

#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kUserAgent = "Corvane/1.0";
constexpr size_t kErrorBodyLimit = 65536;

// Kept in document order, so that of two keys naming one field (in different
// letter case) the later one wins, as it would when decoding sequentially.
using Json = nlohmann::ordered_json;

// ---- base URL -----------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes of a URL path; a malformed escape is an error.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

struct BaseURL {
  std::string scheme_and_authority;
  std::string path;  // decoded
  std::string query;
  bool has_query = false;
};

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Result<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (const CURLUcode rc = curl_url_get(u, part, &text, 0); rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// Splits an absolute http or https URL into the pieces join() needs. Other
// URLs could never reach the service, so they are refused here, at start-up.
Result<BaseURL> parseBaseURL(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) {
    return Fail("invalid control character in URL");
  }
  CurlURL u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("out of memory");
  const std::string text(raw);
  // PATH_AS_IS: dot segments are resolved by join() itself, on the decoded
  // path; NON_SUPPORT_SCHEME: the scheme check below gives the clearer text.
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                       CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme) return Fail(scheme.error());
  for (char& c : *scheme)
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  if (*scheme != "http" && *scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(*scheme));
  }

  BaseURL b;
  auto raw_path = urlPart(u.get(), CURLUPART_PATH);
  if (!raw_path) return Fail(raw_path.error());
  auto path = unescapePath(*raw_path);
  if (!path) return Fail(path.error());
  b.path = std::move(*path);
  if (auto query = urlPart(u.get(), CURLUPART_QUERY); query) {
    b.query = std::move(*query);
    b.has_query = true;
  }

  // Scheme, user info, host and port exactly as libcurl will read them back:
  // the URL with path "/" and nothing after it, minus that slash.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PATH, "/", 0);
  auto authority = urlPart(u.get(), CURLUPART_URL);
  if (!authority) return Fail(authority.error());
  if (authority->ends_with('/')) authority->pop_back();
  b.scheme_and_authority = std::move(*authority);
  return b;
}

// ---- request paths ------------------------------------------------------

// Lexical clean-up of a slash-separated path: repeated slashes collapse,
// "." segments go, ".." removes the segment before it (or, at the root,
// itself), and no trailing slash remains. "" becomes ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  return out.empty() ? "." : out;
}

// Appends `path` with every byte other than letters, digits, "-._~" and the
// sub-delimiters "/$&+,:;=@" as %XX (upper-case hex).
void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKeep = "-._~/$&+,:;=@";
  for (const char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

// ---- JSON records -------------------------------------------------------

// One field of a record: its JSON key and the member it fills (text or
// flag).
template <class T>
struct Field {
  std::string_view key;
  std::string T::*text = nullptr;
  bool T::*flag = nullptr;
};

constexpr Field<CertSummary> kSummaryFields[] = {
    {"serial", &CertSummary::Serial},
    {"active", nullptr, &CertSummary::Active},
    {"status", &CertSummary::Status},
    {"expires", &CertSummary::Expires},
};

constexpr Field<CertDetail> kDetailFields[] = {
    {"name", &CertDetail::Name},       {"active", nullptr, &CertDetail::Active},
    {"status", &CertDetail::Status},   {"serial", &CertDetail::Serial},
    {"expires", &CertDetail::Expires}, {"cert", &CertDetail::Cert},
    {"chain", &CertDetail::Chain},     {"key", &CertDetail::Key},
};

// The field `key` names: an exact match first, otherwise one that differs
// only in letter case.
template <class T>
const Field<T>* findField(std::span<const Field<T>> fields,
                          std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

std::string jsonType(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();  // "string", "object", "array", "null"
}

// Reads the first JSON value of `body`; anything after it is not looked at.
Result<Json> parseFirst(std::string_view body) {
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  Json v;
  try {
    in >> v;
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view msg = e.what();
    if (msg.starts_with('[')) {
      if (const size_t end = msg.find("] "); end != std::string_view::npos) {
        msg.remove_prefix(end + 2);
      }
    }
    return Fail(std::string(msg));
  }
  return v;
}

// Decodes one record. Null leaves it empty; missing and null keys leave
// their fields empty; an unknown key or a value of the wrong type is an
// error (the first one in document order).
template <class T>
Result<T> decodeRecord(const Json& v, std::span<const Field<T>> fields,
                       std::string_view type) {
  T out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + jsonType(v) +
                " into value of type " + std::string(type));
  }
  for (const auto& [key, value] : v.items()) {
    const Field<T>* f = findField(fields, key);
    if (f == nullptr) return Fail("json: unknown field " + Quote(key));
    if (value.is_null()) continue;
    const bool ok = f->text != nullptr ? value.is_string() : value.is_boolean();
    if (!ok) {
      return Fail("json: cannot unmarshal " + jsonType(value) + " into field " +
                  std::string(type) + "." + std::string(f->key) + " of type " +
                  (f->text != nullptr ? "string" : "bool"));
    }
    if (f->text != nullptr) {
      out.*(f->text) = value.template get_ref<const std::string&>();
    } else {
      out.*(f->flag) = value.template get<bool>();
    }
  }
  return out;
}

// GETs `url` and decodes a 2xx body with `decode`. Credential and transport
// failures are returned unchanged; other statuses give "GET url: status=N
// body=..." with at most 64 KiB of the body, registered secrets redacted
// (a service may echo the request's Authorization header).
template <class Decode>
auto getJSON(httpx::Session& session, Credentials& creds, const Context& ctx,
             const std::string& url, int64_t timeout_ms, Decode decode)
    -> decltype(decode(std::string_view())) {
  httpx::Request req;
  if (auto st = creds.Apply(req); !st) return Fail(st.error());
  req.url = url;
  req.headers.emplace_back("User-Agent", kUserAgent);
  req.timeout_ms = timeout_ms;
  req.error_body_limit = kErrorBodyLimit;
  auto resp = session.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail("GET " + url + ": status=" + std::to_string(resp->status) +
                " body=" + Quote(Redact(resp->body)));
  }
  auto decoded = decode(resp->body);
  if (!decoded) return Fail(Error::Wrap("decode " + url, decoded.error()));
  return decoded;
}

}  // namespace

Result<std::vector<CertSummary>> DecodeSummaries(std::string_view body) {
  auto v = parseFirst(body);
  if (!v) return Fail(v.error());
  std::vector<CertSummary> out;
  if (v->is_null()) return out;
  if (!v->is_array()) {
    return Fail("json: cannot unmarshal " + jsonType(*v) +
                " into value of type []CertSummary");
  }
  out.reserve(v->size());
  for (const Json& item : *v) {
    auto s = decodeRecord<CertSummary>(item, kSummaryFields, "CertSummary");
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<CertDetail> DecodeDetail(std::string_view body) {
  auto v = parseFirst(body);
  if (!v) return Fail(v.error());
  return decodeRecord<CertDetail>(*v, kDetailFields, "CertDetail");
}

Result<Client> Client::New(std::string_view base_url,
                           config::Duration timeout, CredentialFiles files) {
  auto base = parseBaseURL(base_url);
  if (!base) return Fail(Error::Wrap("parse base_url", base.error()));
  auto creds = Credentials::New(std::move(files));
  if (!creds) return Fail(creds.error());
  Client c;
  c.creds_ = std::move(*creds);
  c.scheme_and_authority_ = std::move(base->scheme_and_authority);
  c.base_path_ = std::move(base->path);
  c.query_ = std::move(base->query);
  c.has_query_ = base->has_query;
  // Whole milliseconds, rounded up so that a tiny limit stays a limit;
  // 0 (no limit) only for a limit that is not positive.
  c.timeout_ms_ = timeout.ns > 0 ? (timeout.ns + 999'999) / 1'000'000 : 0;
  return c;
}

std::string Client::join(std::initializer_list<std::string_view> parts) const {
  std::string joined = base_path_;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  std::string url = scheme_and_authority_;
  if (!joined.empty()) appendEscapedPath(url, cleanPath(joined));
  if (has_query_) {
    url += '?';
    url += query_;
  }
  return url;
}

Result<std::vector<CertSummary>> Client::GetActiveSummary(
    const Context& ctx, std::string_view name) {
  return getJSON(session_, creds_, ctx, join({"/api/v1/cert", name}),
                 timeout_ms_, DecodeSummaries);
}

Result<CertDetail> Client::GetBySerial(const Context& ctx,
                                       std::string_view name,
                                       std::string_view serial) {
  return getJSON(session_, creds_, ctx, join({"/api/v1/cert", name, serial}),
                 timeout_ms_, DecodeDetail);
}

}  // namespace corvane::api
