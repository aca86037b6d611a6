#include "internal/api/credentials.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace corvane::api {
namespace {

// PEM bundles of a few hundred certificates fit; anything larger is not
// what these settings are for.
constexpr size_t kMaxFileSize = 1 << 20;

// A secret, refused (as ssh refuses a key) when group or others may read
// it: a key others can read proves nothing about this host, and a token
// they can read is theirs to use.
bool secret(Credential which) {
  return which == Credential::kClientKey || which == Credential::kTokenFile;
}

// The content of the credential file at `path`, unwrapped errors.
Result<std::string> readFile(Credential which, const std::string& path) {
  auto file = fsatomic::OpenTrustedFile(path);
  if (!file) {
    if (file.error().sys_errno() == ELOOP) {
      return Fail(Error::WithCause("open " + path + ": is a symbolic link",
                                   file.error()));
    }
    return Fail(file.error());
  }
  if (secret(which) && (file->st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Fail(path + " is readable by group or others (mode " +
                OctalMode(file->st.st_mode) + "); restrict it to its owner");
  }
  return ReadOpenRegularFile(file->fd.get(), path, kMaxFileSize);
}

// The token is the file's first line without surrounding blanks. Control
// characters would let the file's author add header lines of their own.
// `noun` names what the line holds in errors.
Result<std::string> tokenOf(const std::string& path, std::string_view text,
                            std::string_view noun = "token") {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  if (line.empty()) {
    return Fail(path + ": the first line holds no " + std::string(noun));
  }
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail(path + ": the " + std::string(noun) +
                  " contains a control character");
    }
  }
  return std::string(line);
}

// The credential `which` from `path`, ready to use (a token: its line);
// errors name the setting.
Result<std::string> readCredential(Credential which, const std::string& path) {
  auto data = readFile(which, path);
  if (data && which == Credential::kTokenFile) {
    auto token = tokenOf(path, *data);
    Wipe(*data);
    data = std::move(token);
  }
  if (!data) return Fail(Error::Wrap(SettingName(which), data.error()));
  return data;
}

// Whether `e`, or an error it wraps, is a missing file.
bool missing(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->sys_errno() == ENOENT) return true;
  }
  return false;
}

}  // namespace

std::string_view SettingName(Credential which) {
  switch (which) {
    case Credential::kCAFile:
      return "server.ca_file";
    case Credential::kClientCert:
      return "server.client_cert";
    case Credential::kClientKey:
      return "server.client_key";
    case Credential::kTokenFile:
      return "server.token_file";
  }
  return "server";
}

Result<Credentials> Credentials::New(CredentialFiles files) {
  for (const auto& [which, path] :
       {std::pair{Credential::kClientKey, &files.client_key},
        std::pair{Credential::kTokenFile, &files.token_file}}) {
    if (path->empty()) continue;
    // The file itself; what the token line says is the requests' business.
    auto data = readFile(which, *path);
    if (data) {
      Wipe(*data);
    } else if (!missing(data.error())) {
      return Fail(Error::Wrap(SettingName(which), data.error()));
    }
  }
  return Credentials(std::move(files));
}

Status Credentials::Apply(httpx::Request& req) {
  if (!files_.ca_file.empty()) {
    auto ca = readCredential(Credential::kCAFile, files_.ca_file);
    if (!ca) return Fail(ca.error());
    req.ca_pem = std::move(*ca);
  }
  if (!files_.client_cert.empty()) {
    auto cert = readCredential(Credential::kClientCert, files_.client_cert);
    if (!cert) return Fail(cert.error());
    auto key = readCredential(Credential::kClientKey, files_.client_key);
    if (!key) return Fail(key.error());
    req.client_cert_pem = std::move(*cert);
    req.client_key_pem = std::move(*key);
  }
  return applyToken(req);
}

Status Credentials::applyToken(httpx::Request& req) {
  if (files_.token_file.empty()) return {};
  auto token = readCredential(Credential::kTokenFile, files_.token_file);
  if (!token) return Fail(token.error());
  // Registered before anything can quote it (an answer that echoes the
  // request, say); once per new token, the registry keeps old ones.
  if (*token != last_token_) {
    RegisterBearerToken(*token);
    last_token_ = *token;
  }
  req.bearer_token = std::move(*token);
  return {};
}

std::vector<UnusableFile> CheckFiles(const CredentialFiles& files) {
  std::vector<UnusableFile> unusable;
  for (const auto& [which, path] :
       {std::pair{Credential::kCAFile, &files.ca_file},
        std::pair{Credential::kClientCert, &files.client_cert},
        std::pair{Credential::kClientKey, &files.client_key},
        std::pair{Credential::kTokenFile, &files.token_file}}) {
    if (path->empty()) continue;
    auto data = readCredential(which, *path);
    if (data) {
      Wipe(*data);
    } else {
      unusable.push_back({*path, data.error()});
    }
  }
  return unusable;
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  auto data = readFile(Credential::kTokenFile, path);
  if (!data) return Fail(data.error());
  auto password = tokenOf(path, *data, "password");
  Wipe(*data);
  return password;
}

}  // namespace corvane::api
