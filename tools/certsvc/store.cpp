#include "tools/certsvc/store.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"

namespace corvane::certsvc {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What the store holds is small (a serial, a date, a PEM block); a larger
// file is refused rather than served.
constexpr size_t kMaxFileBytes = 1 << 20;

Reply textReply(int status, std::string text) {
  return Reply{status, std::move(text) + "\n", "text/plain"};
}

// Whether a read failed only because the file is not there.
bool isAbsent(const Error& err) { return err.sys_errno() == ENOENT; }

// The first line of a small text file without surrounding white space; an
// absent file gives "". Other read failures are returned as a Reply.
std::optional<Reply> readLine(const std::string& path, std::string& line) {
  line.clear();
  auto text = ReadRegularFile(path, kMaxFileBytes);
  if (!text && isAbsent(text.error())) return std::nullopt;
  if (!text) return textReply(500, text.error().message());
  std::string_view rest = *text, first;
  if (NextLine(rest, first)) line = TrimSpace(first);
  return std::nullopt;
}

enum class Presence { kRequired, kOptional };

// A PEM file of a serial; a missing kOptional file reads as "".
std::optional<Reply> readPEM(const std::string& path, Presence presence,
                             std::string& out) {
  out.clear();
  auto text = ReadRegularFile(path, kMaxFileBytes);
  if (!text && presence == Presence::kOptional && isAbsent(text.error())) {
    return std::nullopt;
  }
  if (!text) return textReply(500, text.error().message());
  out = std::move(*text);
  return std::nullopt;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Reply invalid(std::string_view what, std::string_view value) {
  return textReply(400, "invalid " + std::string(what) + " " + Quote(value));
}

Reply unknown(std::string_view what, std::string_view value) {
  return textReply(404, "unknown " + std::string(what) + " " + Quote(value));
}

// Names and serials come from the request path and may hold bytes that are
// not UTF-8; they are replaced rather than failing the whole answer.
Reply jsonReply(const Json& j) {
  return Reply{200, j.dump(-1, ' ', /*ensure_ascii=*/false,
                           Json::error_handler_t::replace) +
                        "\n"};
}

}  // namespace

bool ValidComponent(std::string_view s) {
  return !s.empty() && s.front() != '.' &&
         s.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Reply ListCert(const std::string& dir, std::string_view name) {
  if (!ValidComponent(name)) return invalid("certificate name", name);
  const std::string base = dir + "/" + std::string(name);
  if (!isDirectory(base)) return unknown("certificate", name);

  std::string active;
  if (auto failed = readLine(base + "/active", active)) return *failed;

  std::error_code ec;
  std::vector<std::string> serials;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string serial = it->path().filename().string();
    if (ValidComponent(serial) && isDirectory(it->path().string())) {
      serials.push_back(std::move(serial));
    }
  }
  if (ec) return textReply(500, "list " + base + ": " + ec.message());
  std::sort(serials.begin(), serials.end());

  Json list = Json::array();
  for (const std::string& serial : serials) {
    std::string expires;
    if (auto failed = readLine(base + "/" + serial + "/expires", expires)) {
      return *failed;
    }
    bool is_active = serial == active;
    list.push_back(Json{{"serial", serial},
                        {"active", is_active},
                        {"status", is_active ? "active" : "inactive"},
                        {"expires", expires}});
  }
  return jsonReply(list);
}

Reply GetCert(const std::string& dir, std::string_view name,
              std::string_view serial) {
  if (!ValidComponent(name)) return invalid("certificate name", name);
  if (!ValidComponent(serial)) return invalid("serial", serial);
  const std::string base = dir + "/" + std::string(name);
  const std::string sdir = base + "/" + std::string(serial);
  if (!isDirectory(sdir)) return unknown("serial", serial);

  std::string active, expires, cert, chain, key;
  if (auto failed = readLine(base + "/active", active)) return *failed;
  if (auto failed = readLine(sdir + "/expires", expires)) return *failed;
  if (auto failed = readPEM(sdir + "/cert.pem", Presence::kRequired, cert))
    return *failed;
  if (auto failed = readPEM(sdir + "/chain.pem", Presence::kOptional, chain))
    return *failed;
  if (auto failed = readPEM(sdir + "/key.pem", Presence::kRequired, key))
    return *failed;

  bool is_active = serial == active;
  return jsonReply(Json{{"name", name},
                        {"active", is_active},
                        {"status", is_active ? "active" : "inactive"},
                        {"serial", serial},
                        {"expires", expires},
                        {"cert", cert},
                        {"chain", chain},
                        {"key", key}});
}

}  // namespace corvane::certsvc
