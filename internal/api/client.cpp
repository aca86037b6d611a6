#include "internal/api/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kUserAgent = "Corvane/1.0";
constexpr size_t kErrorBodyLimit = 65536;
// A list or a detail is a few KiB; a 2xx answer beyond this is refused
// rather than held in memory, whatever the service sends.
constexpr size_t kBodyLimit = size_t{8} << 20;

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

// Secrets shorter than this are not registered on their own: "1" or "en"
// would be cut out of every log line. They stay redacted where the URL is
// shown, as part of its query or user information.
constexpr size_t kMinSecretBytes = 4;

void registerSecret(std::string_view secret) {
  if (secret.size() >= kMinSecretBytes) RegisterSecret(secret);
}

// Registers what the base URL carries as secrets, in the form the URL holds
// and decoded, for redaction wherever it appears (base/redact.hpp): the
// password, or the user name when there is no password (it is then a token
// of its own), the query as a whole (so that a request URL is shown with
// "?[redacted]") and each of its values. A query is where services take API
// keys.
void registerURLSecrets(CURLU* u, const std::string& query) {
  char* password = nullptr;
  const bool has_password =
      curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(password);
  for (const unsigned flags : {0u, unsigned{CURLU_URLDECODE}}) {
    char* text = nullptr;
    if (curl_url_get(u, has_password ? CURLUPART_PASSWORD : CURLUPART_USER,
                     &text, flags) == CURLUE_OK) {
      registerSecret(text);
      curl_free(text);
    }
  }
  registerSecret(query);
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view value = pair.substr(eq + 1);
      registerSecret(value);
      std::string plus_spaced(value);
      for (char& c : plus_spaced) c = c == '+' ? ' ' : c;
      if (auto decoded = unescapePath(plus_spaced)) registerSecret(*decoded);
    }
    start = end + 1;
  }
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
  *scheme = LowerASCII(*scheme);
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
  registerURLSecrets(u.get(), b.query);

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
  static constexpr std::string_view kKeep = "-._~/$&+,:;=@";
  for (const char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (alnum || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      AppendHex(out, static_cast<unsigned char>(c), 2, HexCase::kUpper);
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

// What a body holds at its top: a list of records or one record.
enum class Top { kList, kRecord };

// Decodes the service's JSON straight into records as the parser reads it,
// without building a document: the cost is linear in the body, and the
// first unknown key or value of the wrong type stops the parse. Keys are
// applied in document order, so of repeated keys naming one field the last
// wins. With Top::kList the top value is an array of records (null: none);
// otherwise it is one record (null: an empty one).
template <class T>
class RecordDecoder {
 public:
  using json = nlohmann::json;

  RecordDecoder(std::span<const Field<T>> fields, std::string_view type,
                Top top)
      : fields_(fields), type_(type), list_(top == Top::kList) {}

  std::vector<T> records;
  std::optional<Error> error;

  bool null() {
    switch (state_) {
      case State::kTop:
        state_ = State::kDone;
        return true;
      case State::kList:
        records.emplace_back();
        return true;
      case State::kValue:
        state_ = State::kRecord;  // null leaves the field as it is
        return true;
      default:
        return fail("json: unexpected null");
    }
  }
  bool boolean(bool v) {
    if (state_ != State::kValue || field_->flag == nullptr)
      return mismatch("bool");
    records.back().*(field_->flag) = v;
    state_ = State::kRecord;
    return true;
  }
  bool number_integer(json::number_integer_t) { return mismatch("number"); }
  bool number_unsigned(json::number_unsigned_t) { return mismatch("number"); }
  bool number_float(json::number_float_t, const std::string&) {
    return mismatch("number");
  }
  bool string(std::string& v) {
    if (state_ != State::kValue || field_->text == nullptr)
      return mismatch("string");
    std::string& dst = records.back().*(field_->text);
    Wipe(dst);  // an earlier occurrence of the key
    dst = std::move(v);
    state_ = State::kRecord;
    return true;
  }
  bool binary(json::binary_t&) { return mismatch("binary"); }
  bool start_object(size_t) {
    if (state_ == State::kList || (state_ == State::kTop && !list_)) {
      records.emplace_back();
      state_ = State::kRecord;
      return true;
    }
    return mismatch("object");
  }
  bool key(std::string& k) {
    field_ = findField(fields_, k);
    if (field_ == nullptr) return fail("json: unknown field " + QuoteCapped(k));
    state_ = State::kValue;
    return true;
  }
  bool end_object() {
    state_ = list_ ? State::kList : State::kDone;
    return true;
  }
  bool start_array(size_t) {
    if (state_ == State::kTop && list_) {
      state_ = State::kList;
      return true;
    }
    return mismatch("array");
  }
  bool end_array() {
    state_ = State::kDone;
    return true;
  }
  bool parse_error(size_t, const std::string&,
                   const nlohmann::detail::exception& e) {
    return fail(JSONErrorWithoutInput(e.what()));
  }

 private:
  enum class State { kTop, kList, kRecord, kValue, kDone };

  bool fail(std::string msg) {
    error = Error(std::move(msg), kind::kDecode);
    return false;
  }
  // A value of JSON type `got` where it does not belong.
  bool mismatch(std::string_view got) {
    const std::string type(type_);
    if (state_ == State::kValue) {
      return fail("json: cannot unmarshal " + std::string(got) +
                  " into field " + type + "." + std::string(field_->key) +
                  " of type " + (field_->text != nullptr ? "string" : "bool"));
    }
    const bool whole_list = list_ && state_ == State::kTop;
    return fail("json: cannot unmarshal " + std::string(got) +
                " into value of type " + (whole_list ? "[]" : "") + type);
  }

  std::span<const Field<T>> fields_;
  std::string_view type_;
  bool list_;
  State state_ = State::kTop;
  const Field<T>* field_ = nullptr;
};

// Runs `decoder` over the first JSON value of `body`; whatever follows that
// value is not looked at.
template <class T>
Result<std::vector<T>> decodeRecords(std::string_view body,
                                     RecordDecoder<T>& decoder) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &decoder,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(Error(JSONErrorWithoutInput(e.what()), kind::kDecode));
  }
  if (!ok) {
    return Fail(
        decoder.error.value_or(Error("json: decoding failed", kind::kDecode)));
  }
  return std::move(decoder.records);
}

// GETs `url` and decodes a 2xx body with `decode`; `retry_after` is set to
// the wait a 429 or 503 answer asks for and cleared otherwise. Credential and
// transport failures are returned unchanged (a 2xx body over kBodyLimit is
// one); other statuses give "GET url: status=N body=..." with at most 64 KiB of
// the body, any private key or registered secret in it already cut out (a
// service may echo the request's Authorization header).
template <class Decode>
auto getJSON(httpx::Session& session, Credentials& creds, const Context& ctx,
             const std::string& url, int64_t timeout_ms, Decode decode,
             std::optional<int64_t>& retry_after)
    -> decltype(decode(std::string_view())) {
  retry_after.reset();
  httpx::Request req;
  if (auto st = creds.Apply(req); !st) return Fail(st.error());
  req.url = url;
  req.headers.emplace_back("User-Agent", kUserAgent);
  req.timeout_ms = timeout_ms;
  req.error_body_limit = kErrorBodyLimit;
  req.body_limit = kBodyLimit;
  auto resp = session.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  const WipeOnExit wipe(resp->body);  // a detail answer holds a key
  if (resp->status < 200 || resp->status > 299) {
    if (resp->status == 429 || resp->status == 503) {
      retry_after = httpx::RetryAfterSeconds(resp->Header("retry-after"),
                                             std::time(nullptr));
    }
    return Fail(Error("GET " + url +
                          ": status=" + std::to_string(resp->status) +
                          " body=" + Quote(Redact(resp->body)),
                      kind::kHTTPStatus));
  }
  auto decoded = decode(resp->body);
  if (!decoded) return Fail(Error::Wrap("decode " + url, decoded.error()));
  return decoded;
}

}  // namespace

Status CheckSerial(std::string_view serial) {
  if (serial.size() > kMaxSerialBytes) {
    return Fail(std::to_string(serial.size()) + " bytes, more than " +
                std::to_string(kMaxSerialBytes));
  }
  for (const char c : serial) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail("control character in " + QuoteCapped(serial));
    }
  }
  return {};
}

Result<std::vector<CertSummary>> DecodeSummaries(std::string_view body) {
  RecordDecoder<CertSummary> decoder(kSummaryFields, "CertSummary", Top::kList);
  return decodeRecords(body, decoder);
}

Result<CertDetail> DecodeDetail(std::string_view body) {
  RecordDecoder<CertDetail> decoder(kDetailFields, "CertDetail", Top::kRecord);
  auto records = decodeRecords(body, decoder);
  if (!records) return Fail(records.error());
  if (records->empty()) return CertDetail{};
  return std::move(records->front());
}

Result<Client> Client::New(std::string_view base_url, config::Duration timeout,
                           CredentialFiles files) {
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
                 timeout_ms_, DecodeSummaries, retry_after_);
}

Result<CertDetail> Client::GetBySerial(const Context& ctx,
                                       std::string_view name,
                                       std::string_view serial) {
  return getJSON(session_, creds_, ctx, join({"/api/v1/cert", name, serial}),
                 timeout_ms_, DecodeDetail, retry_after_);
}

}  // namespace corvane::api
