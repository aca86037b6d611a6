#include "internal/base/redact.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kKeyLabel = "PRIVATE KEY";

std::mutex& secretsMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
}

// Where the private-key block starting at `begin` ends: just after the
// dashes closing its END line, or text.size() when the block was cut. npos
// when the block at `begin` is not a private key (a certificate stays).
size_t privateKeyEnd(std::string_view text, size_t begin) {
  const size_t label = begin + kBegin.size();
  const size_t close = text.find(kDashes, label);
  if (close == std::string_view::npos) {
    // Cut inside the BEGIN line itself: nothing of the key has come yet,
    // but the label may be the start of a private-key one.
    return text.size();
  }
  if (!text.substr(label, close - label).ends_with(kKeyLabel)) {
    return std::string_view::npos;
  }
  const size_t end = text.find(kEnd, close + kDashes.size());
  if (end == std::string_view::npos) return text.size();
  const size_t end_close = text.find(kDashes, end + kEnd.size());
  if (end_close == std::string_view::npos) return text.size();
  return end_close + kDashes.size();
}

std::string redactKeys(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    const size_t end = privateKeyEnd(text, begin);
    if (end == std::string_view::npos) {
      out.append(text.substr(pos, begin + kBegin.size() - pos));
      pos = begin + kBegin.size();
      continue;
    }
    out.append(text.substr(pos, begin - pos));
    out += "[private key redacted]";
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

bool endsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' ||
         c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '<' || c == '>';
}

// Replaces the password of every "scheme://user:password@host" in `s`, and
// the whole user information of "scheme://token@host".
std::string redactUserinfo(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t sep = s.find("://", pos);
    if (sep == std::string_view::npos) break;
    const size_t start = sep + 3;
    size_t stop = start;
    while (stop < s.size() && !endsAuthority(s[stop])) ++stop;
    const std::string_view authority = s.substr(start, stop - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(s.substr(pos, stop - pos));
    } else {
      // "user:" stays before a password; a lone name may be the secret.
      const size_t colon = authority.substr(0, at).find(':');
      const size_t keep = colon == std::string_view::npos ? 0 : colon + 1;
      out.append(s.substr(pos, start + keep - pos));
      out += "xxxxx";
      out.append(authority.substr(at));
    }
    pos = stop;
  }
  out.append(s.substr(pos));
  return out;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without padding; with `url_safe`, "-" and "_" for "+" and "/".
std::string base64(std::string_view in, bool url_safe) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kBase64[(acc << (6 - bits)) & 0x3F];
  if (url_safe) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::string percentEncoded(std::string_view in, bool lower) {
  const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char c : in) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

// The token as a JSON encoder writes it inside a string (controls cannot
// occur: a token holding one is refused before it is used).
std::string jsonEscaped(std::string_view in, bool escape_slash) {
  std::string out;
  for (const char c : in) {
    if (c == '"' || c == '\\' || (escape_slash && c == '/')) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void RegisterBearerToken(std::string_view token) {
  if (token.empty()) return;
  RegisterSecret(token);
  const std::string bearer = "Bearer " + std::string(token);
  // The whole encoding first, then the part made of whole three-byte
  // groups: inside a longer encoded text (the header with its line end) the
  // last character of the whole encoding mixes in the bytes that follow.
  for (const std::string_view text : {token, std::string_view(bearer)}) {
    for (const bool url_safe : {false, true}) {
      RegisterSecret(base64(text, url_safe));
      RegisterSecret(base64(text.substr(0, text.size() / 3 * 3), url_safe));
    }
  }
  for (const bool lower : {false, true}) {
    RegisterSecret(percentEncoded(token, lower));
  }
  for (const bool slash : {false, true}) {
    RegisterSecret(jsonEscaped(token, slash));
  }
}

void AppendWiping(std::string& s, const char* data, size_t len) {
  if (s.capacity() - s.size() < len) {
    std::string bigger;
    bigger.reserve(std::max(s.size() + len, 2 * s.capacity()));
    bigger = s;
    Wipe(s);
    s.swap(bigger);
  }
  s.append(data, len);
}

std::string Redact(std::string_view text) {
  std::string out = redactUserinfo(redactKeys(text));
  std::lock_guard lock(secretsMutex());
  for (const std::string& secret : secrets())
    replaceAll(out, secret, "[redacted]");
  return out;
}

void RegisterSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secretsMutex());
  for (const std::string& known : secrets()) {
    if (known == secret) return;
  }
  secrets().emplace_back(secret);
}

void Wipe(std::string& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

void WriteStderr(std::string_view text, Priority priority) {
  std::string clean = Redact(text);
  if (IsJournalStream(STDERR_FILENO)) clean = WithPriority(clean, priority);
  std::fwrite(clean.data(), 1, clean.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvane
