#include "internal/api/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"

namespace corvane::api {
namespace {

// PEM bundles of a few hundred certificates fit; anything larger is not
// what these settings are for.
constexpr size_t kMaxFileSize = 1 << 20;

struct FileContent {
  std::string data;
  mode_t mode = 0;
};

// The whole content of the regular file at `path`, at most kMaxFileSize
// bytes, with its mode. O_NOFOLLOW: the name itself must be the file, not a
// link a local user could point elsewhere; the shared reader opens without
// blocking, so a FIFO put in its place cannot stall the agent.
Result<FileContent> readBounded(const std::string& path) {
  auto fd = OpenForRead(AT_FDCWD, path, O_NOFOLLOW);
  if (!fd) {
    if (fd.error().sys_errno() == ELOOP) {
      return Fail(Error::WithCause("open " + path + ": is a symbolic link",
                                   fd.error()));
    }
    return Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0)
    return Fail(Error::Path("stat", path, errno));
  auto data = ReadOpenRegularFile(fd->get(), path, kMaxFileSize);
  if (!data) return Fail(data.error());
  return FileContent{std::move(*data), st.st_mode & 07777};
}

std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The private key, refused (as ssh refuses one) when group or others may
// read it: a key others can read proves nothing about this host.
Result<FileContent> readKey(const std::string& path) {
  auto key = readBounded(path);
  if (!key) return key;
  if ((key->mode & (S_IRGRP | S_IROTH)) != 0) {
    return Fail(path + " is readable by group or others (mode " +
                octal(key->mode) + "); restrict it to its owner");
  }
  return key;
}

// The token is the file's first line without surrounding blanks. Control
// characters would let the file's author add header lines of their own.
Result<std::string> tokenOf(const std::string& path, std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  if (line.empty()) return Fail(path + ": the first line holds no token");
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail(path + ": the token contains a control character");
    }
  }
  return std::string(line);
}

}  // namespace

Result<Credentials> Credentials::New(CredentialFiles files) {
  if (!files.client_key.empty()) {
    auto key = readKey(files.client_key);
    if (!key && key.error().sys_errno() != ENOENT) {
      return Fail(Error::Wrap("server.client_key", key.error()));
    }
  }
  return Credentials(std::move(files));
}

Status Credentials::Apply(httpx::Request& req) {
  if (!files_.ca_file.empty()) {
    auto ca = readBounded(files_.ca_file);
    if (!ca) return Fail(Error::Wrap("server.ca_file", ca.error()));
    req.ca_pem = std::move(ca->data);
  }
  if (!files_.client_cert.empty()) {
    auto cert = readBounded(files_.client_cert);
    if (!cert) return Fail(Error::Wrap("server.client_cert", cert.error()));
    auto key = readKey(files_.client_key);
    if (!key) return Fail(Error::Wrap("server.client_key", key.error()));
    req.client_cert_pem = std::move(cert->data);
    req.client_key_pem = std::move(key->data);
  }
  return applyToken(req);
}

Status Credentials::applyToken(httpx::Request& req) {
  if (files_.token_file.empty()) return {};
  auto file = readBounded(files_.token_file);
  if (!file) return Fail(Error::Wrap("server.token_file", file.error()));
  auto token = tokenOf(files_.token_file, file->data);
  if (!token) return Fail(Error::Wrap("server.token_file", token.error()));
  // Registered before anything can quote it (an answer that echoes the
  // request, say); once per new token, the registry keeps old ones.
  if (*token != last_token_) {
    RegisterSecret(*token);
    last_token_ = *token;
  }
  req.bearer_token = std::move(*token);
  return {};
}

std::vector<UnusableFile> CheckFiles(const CredentialFiles& files) {
  std::vector<UnusableFile> unusable;
  const auto check = [&](const std::string& path, const char* setting,
                         const auto& read) {
    if (path.empty()) return;
    if (Status st = read(path); !st) {
      unusable.push_back({path, Error::Wrap(setting, st.error())});
    }
  };
  const auto drop = [](Result<FileContent> file) -> Status {
    if (!file) return Fail(file.error());
    Wipe(file->data);
    return {};
  };
  check(files.ca_file, "server.ca_file",
        [&](const std::string& p) { return drop(readBounded(p)); });
  check(files.client_cert, "server.client_cert",
        [&](const std::string& p) { return drop(readBounded(p)); });
  check(files.client_key, "server.client_key",
        [&](const std::string& p) { return drop(readKey(p)); });
  check(files.token_file, "server.token_file", [&](const std::string& p) {
    auto file = readBounded(p);
    if (!file) return Status(Fail(file.error()));
    const WipeOnExit wipe_file(file->data);
    auto token = tokenOf(p, file->data);
    if (!token) return Status(Fail(token.error()));
    Wipe(*token);
    return Status();
  });
  return unusable;
}

}  // namespace corvane::api
