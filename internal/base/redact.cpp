#include "internal/base/redact.hpp"

#include <string.h>
#include <unistd.h>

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

// Replaces the password of every "scheme://user:password@host" in `s`.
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
    const size_t colon =
        at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
      out.append(s.substr(pos, stop - pos));
    } else {
      out.append(s.substr(pos, start + colon + 1 - pos));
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

}  // namespace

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
