// Request URLs built by Client::join from a base URL and arbitrary entry
// names and serials (a serial comes from the service's answer). Every URL
// must parse as libcurl reads CURLOPT_URL, keep the base's scheme, user
// info, host, port and query, have no fragment, carry a path libcurl sends
// unchanged (no dot segments for it to resolve) of unreserved characters,
// sub-delimiters and %XX escapes only, and that path must decode to the cleaned
// join of the base path and the parts.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "internal/api/client.hpp"

namespace {

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

constexpr const char* kBases[] = {
    "http://127.0.0.1:8080",
    "https://certs.example:8443/prefix/",
    "http://user:pw@[::1]:9/a%20b/c?x=1&y=%2F",
    "https://certs.example/p/../q/./r",
    "http://[fe80::1%25eth0]/svc",
};

// A URL parsed the way libcurl parses CURLOPT_URL (or, with `as_is`, the
// way the client parses its base URL).
std::optional<CurlURL> parse(const std::string& url, bool as_is) {
  CurlURL u(curl_url(), &curl_url_cleanup);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME |
                         (as_is ? CURLU_PATH_AS_IS : CURLU_GUESS_SCHEME);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return u;
}

// A part's text, or "<absent: N>" with libcurl's code when it has none.
std::string part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(u, which, &text, 0);
  if (rc != CURLUE_OK) return "<absent: " + std::to_string(rc) + ">";
  std::string out(text);
  curl_free(text);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// What the path should be: the base path and the non-empty parts joined by
// slashes, then cleaned the way a file path is (empty and "." segments
// dropped, ".." taking back one segment and never rising above the root).
std::string cleanedJoin(std::string_view base_path,
                        const std::vector<std::string_view>& parts) {
  std::string joined(base_path);
  for (std::string_view p : parts) {
    if (!p.empty()) joined += "/" + std::string(p);
  }
  std::vector<std::string> stack;
  std::string seg;
  auto flush = [&] {
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    seg.clear();
  };
  for (const char c : joined) {
    if (c == '/') {
      flush();
    } else {
      seg += c;
    }
  }
  flush();
  std::string out;
  for (const auto& s : stack) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool allowedPathByte(char c) {
  static constexpr std::string_view kKeep = "-._~/$&+,:;=@%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || kKeep.find(c) != std::string_view::npos;
}

void checkURL(const std::string& url, CURLU* base, std::string_view base_path,
              const std::vector<std::string_view>& parts,
              const std::string& detail0) {
  const std::string detail =
      detail0 + "\nurl: " + corvane::fuzz::Printable(url);
  auto sent = parse(url, false);
  FUZZ_CHECK(sent.has_value(), detail);
  auto as_is = parse(url, true);
  FUZZ_CHECK(as_is.has_value(), detail);
  for (const CURLUPart p :
       {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
        CURLUPART_HOST, CURLUPART_ZONEID, CURLUPART_PORT, CURLUPART_QUERY}) {
    FUZZ_CHECK(part(sent->get(), p) == part(base, p),
               detail + "\npart " + std::to_string(p) + ": " +
                   part(sent->get(), p) + " != " + part(base, p));
  }
  // The base URL's fragment is dropped; parts can never add one.
  FUZZ_CHECK(part(sent->get(), CURLUPART_FRAGMENT).starts_with("<absent"),
             detail);
  const std::string path = part(as_is->get(), CURLUPART_PATH);
  FUZZ_CHECK(part(sent->get(), CURLUPART_PATH) == path, detail);
  for (size_t i = 0; i < path.size(); ++i) {
    FUZZ_CHECK(allowedPathByte(path[i]), detail);
    if (path[i] == '%') {
      FUZZ_CHECK(i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
                     hexValue(path[i + 2]) >= 0,
                 detail);
    }
  }
  const auto decoded = unescape(path);
  FUZZ_CHECK(decoded.has_value(), detail);
  const std::string want = cleanedJoin(base_path, parts);
  FUZZ_CHECK(*decoded == want,
             detail + "\nwant path: " + corvane::fuzz::Printable(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kBases));
  const std::string base_url = pick < std::size(kBases)
                                   ? kBases[pick]
                                   : in.ConsumeRandomLengthString(64);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string serial = in.ConsumeRemainingBytesAsString();
  const std::string detail = "base: " + corvane::fuzz::Printable(base_url) +
                             "\nname: " + corvane::fuzz::Printable(name) +
                             "\nserial: " + corvane::fuzz::Printable(serial);

  auto client = corvane::api::Client::New(
      base_url, corvane::config::Duration::Seconds(1));
  if (!client) {
    FUZZ_CHECK(client.error().message().starts_with("parse base_url: "),
               detail);
    return 0;
  }
  auto base = parse(base_url, true);
  FUZZ_CHECK(base.has_value(), detail);
  const auto base_path = unescape(part(base->get(), CURLUPART_PATH));
  FUZZ_CHECK(base_path.has_value(), detail);

  checkURL(client->join({"/api/v1/cert", name}), base->get(), *base_path,
           {"/api/v1/cert", name}, detail);
  checkURL(client->join({"/api/v1/cert", name, serial}), base->get(),
           *base_path, {"/api/v1/cert", name, serial}, detail);
  return 0;
}
