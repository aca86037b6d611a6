// Real failure conditions for fault tests, below what HttpServer offers: a
// TCP server that resets connections mid-body, certificates that have
// expired, a tmpfs small enough to fill up.
#pragma once

#include <string>
#include <thread>

#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::testsupport {

// A TCP server on 127.0.0.1 (port chosen by the kernel) that answers every
// request with a 200 head promising 100000 body bytes, sends only
// `partial_body` and then resets the connection (SO_LINGER with a zero time
// turns close into a RST). Serves on a background thread until destruction.
class ResettingServer {
 public:
  explicit ResettingServer(std::string partial_body);
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const;

 private:
  void serve() const;

  std::string partial_body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Like MakeTestCerts (certs.hpp), but the server certificate expired in
// 2020: a CA valid now and a certificate it signed for 127.0.0.1, valid
// only on 1 January 2020. Files go to DIR/expired. Fails the current test
// when openssl fails.
TestCerts MakeExpiredTestCerts(const TempDir& dir);

// A tmpfs mounted on `dir` (created if missing) for the life of the object,
// with mount options such as "size=64k". Mounting needs root (or
// CAP_SYS_ADMIN); when it fails, error() says why and nothing is mounted.
// Destruction detaches the mount.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& options);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

// Writes `path` until its file system has no block left.
void FillFileSystem(const std::string& path);

}  // namespace corvane::testsupport
