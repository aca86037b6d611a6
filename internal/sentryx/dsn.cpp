#include "internal/sentryx/dsn.hpp"

#include <algorithm>

#include "internal/base/format.hpp"

namespace corvane::sentryx {
namespace {

std::unexpected<Error> invalid(std::string_view reason) {
  return Fail("invalid DSN: " + std::string(reason));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host[:port]" (host possibly an IPv6 literal in brackets).
Status splitHostPort(std::string_view hostport, Dsn& dsn) {
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos)
      return invalid("unterminated IPv6 address");
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return invalid("invalid port");
      port = rest.substr(1);
      if (port.empty()) return invalid("invalid port");
    }
  } else if (size_t colon = hostport.rfind(':');
             colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.empty()) return invalid("invalid port");
  }
  if (host.empty() || host == "[]") return invalid("missing host");
  if (!port.empty()) {
    if (!allDigits(port) || port.size() > 5 ||
        std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return invalid("invalid port");
    }
  }
  dsn.host = std::string(host);
  dsn.port = std::string(port);
  return {};
}

}  // namespace

Result<Dsn> parseDsn(std::string_view text) {
  // Blanks and control characters would end up in a URL or an HTTP header.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return invalid("contains white space or control characters");
  }
  if (text.find_first_of("?#") != std::string_view::npos) {
    return invalid("query and fragment are not allowed");
  }
  Dsn dsn;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  const std::string scheme = LowerASCII(text.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    return invalid("scheme must be http or https");
  dsn.scheme = scheme;

  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? "" : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos)
    dsn.secret_key = std::string(userinfo.substr(colon + 1));
  if (dsn.public_key.empty()) return invalid("missing public key");
  if (auto st = splitHostPort(authority.substr(at + 1), dsn); !st)
    return Fail(st.error());

  size_t last = path.rfind('/');
  if (last == std::string_view::npos || path.substr(last + 1).empty()) {
    return invalid("missing project id");
  }
  dsn.project_id = std::string(path.substr(last + 1));
  // The server keys projects by number; anything else would be rejected.
  if (!allDigits(dsn.project_id)) return invalid("project id must be a number");
  dsn.path = std::string(path.substr(0, last));
  // Empty segments before the project id ("host//1") would leave a slash at
  // the end and put "//api" into the envelope URL.
  while (dsn.path.ends_with('/')) dsn.path.pop_back();
  return dsn;
}

std::string Dsn::envelopeURL() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::authHeader() const {
  std::string h = "Sentry sentry_version=7, sentry_client=";
  h += kClientName;
  h += "/";
  h += kClientVersion;
  h += ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

std::string Dsn::masked() const {
  std::string s = scheme + "://***";
  if (!secret_key.empty()) s += ":***";
  s += "@" + host;
  if (!port.empty()) s += ":" + port;
  return s + path + "/" + project_id;
}

}  // namespace corvane::sentryx
