#include "internal/base/redact.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Registry {
  std::mutex mu;
  std::vector<std::string> secrets;
};

// Never destroyed: threads of the error reporter may still redact while
// static objects are torn down at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void RegisterSecret(std::string_view secret) {
  if (secret.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end())
    return;
  r.secrets.emplace_back(secret);
  // Longest first, so that a secret containing another is replaced whole.
  std::stable_sort(r.secrets.begin(), r.secrets.end(),
                   [](const std::string& a, const std::string& b) {
                     return a.size() > b.size();
                   });
}

std::string Redact(std::string_view text) {
  std::string out(text);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const std::string& s : r.secrets) {
    for (size_t at = out.find(s); at != std::string::npos;
         at = out.find(s, at + kRedacted.size())) {
      out.replace(at, s.size(), kRedacted);
    }
  }
  return out;
}

}  // namespace corvane
