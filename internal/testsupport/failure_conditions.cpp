/*
 * Produces failures for tests to run into: HTTP answers cut off by a connection reset, a server
 * certificate that has expired, and a file system that can be filled up. ResettingServer listens
 * in its constructor and answers on its own thread, one connection at a time, until the destructor
 * shuts the socket down. MakeExpiredTestCerts() runs three openssl commands, each needing the
 * files of those before it. ScopedTmpfs mounts a file system for its lifetime, and
 * FillFileSystem() writes to a path until no more fits.
 */
#include "internal/testsupport/failure_conditions.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/testsupport/process.hpp"

namespace corvane::testsupport {

ResettingServer::ResettingServer(std::string partial_body)
    : partial_body_(std::move(partial_body)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, and getsockname() below writes it back into
  // `addr`.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (fd_ < 0 || bind(fd_, sa, len) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, sa, &len) != 0) {
    ADD_FAILURE() << "resetting server: " << std::strerror(errno);
    // No thread has been started here, so the destructor only has the descriptor to close.
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The descriptor is closed only after the join: closed earlier, its number could be reused while
// serve() still accepts on it.
ResettingServer::~ResettingServer() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string ResettingServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ResettingServer::serve() const {
  // The announced length must exceed the body sent, so that the client is still waiting when the
  // reset arrives: with 20 bytes of body, 99980 are outstanding.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n" +
      partial_body_;
  for (;;) {
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A signal or a client that gave up early must not end the server; other errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // The whole request head first, so that the reset cannot discard it
    // before the client has sent it.
    std::string head;
    char buf[4096];
    // Searches all that has arrived so far, so a blank line split between two reads is found. A
    // client that closes early ends the loop too.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    (void)send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Lingering switched on with a timeout of zero makes close() send a reset instead of an
    // orderly end, which the client could take for a merely short answer.
    const linger reset{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(conn);
  }
}

// `openssl x509` cannot back-date a certificate, so `openssl ca` signs it,
// with explicit start and end dates, from a minimal CA database.
TestCerts MakeExpiredTestCerts(const TempDir& dir) {
  // A directory of its own keeps these files apart from those MakeTestCerts() writes into the same
  // `dir`.
  const std::string d = dir.Join("expired");
  const std::string cnf = d + "/openssl.cnf", ca_key = d + "/ca.key",
                    csr = d + "/server.csr";
  TestCerts c{d + "/ca.pem", d + "/server.pem", d + "/server.key", ca_key};
  // `openssl ca` needs both files to exist: an empty index means nothing has been issued yet, and
  // the serial file holds the number of the next certificate.
  WriteFile(d + "/index.txt", "");
  WriteFile(d + "/serial", "01\n");
  WriteFile(
      cnf,
      "[ca]\ndefault_ca = ca_default\n"
      "[ca_default]\ndatabase = " +
          d +
          "/index.txt\n"
          "new_certs_dir = " +
          d + "\nserial = " + d +
          "/serial\n"
          "default_md = sha256\npolicy = any\n"
          "[any]\ncommonName = supplied\n"
          "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = x\n"
          "[ca_ext]\nbasicConstraints = critical, CA:TRUE\n"
          "keyUsage = critical, keyCertSign, cRLSign\n"
          "[server_ext]\nbasicConstraints = critical, CA:FALSE\n"
          "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
  // Shared by both key-making commands; -nodes leaves the keys unencrypted, so openssl does not
  // ask for a passphrase.
  const std::vector<std::string> new_key = {
      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  // The CA is valid for two days from now, so only the server certificate is out of date.
  std::vector<std::string> ca = {
      "req",     "-x509", "-config", cnf,      "-extensions",
      "ca_ext",  "-days", "2",       "-subj",  "/CN=corvane-expired-ca",
      "-keyout", ca_key,  "-out",    c.ca_cert};
  std::vector<std::string> req = {
      "req",           "-new",    "-config",    cnf,    "-subj",
      "/CN=127.0.0.1", "-keyout", c.server_key, "-out", csr};
  ca.insert(ca.end(), new_key.begin(), new_key.end());
  req.insert(req.end(), new_key.begin(), new_key.end());
  // The two dates give a validity of one day, 1 to 2 January 2020.
  const std::vector<std::string> sign = {"ca",
                                         "-batch",
                                         "-notext",
                                         "-config",
                                         cnf,
                                         "-cert",
                                         c.ca_cert,
                                         "-keyfile",
                                         ca_key,
                                         "-in",
                                         csr,
                                         "-out",
                                         c.server_cert,
                                         "-extfile",
                                         cnf,
                                         "-extensions",
                                         "server_ext",
                                         "-startdate",
                                         "20200101000000Z",
                                         "-enddate",
                                         "20200102000000Z"};
  // The order matters: signing needs the CA's key and certificate from the first command and the
  // request from the second, so the first failure ends the loop.
  for (const auto& args : {ca, req, sign}) {
    const ProcessResult r = RunProcess({.program = "openssl", .args = args});
    if (r.exit_code != 0) {
      ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.out << r.err;
      break;
    }
  }
  return c;
}

ScopedTmpfs::ScopedTmpfs(const std::string& dir, const std::string& options)
    : dir_(dir) {
  std::filesystem::create_directories(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    // An empty `error_` doubles as the sign that the mount succeeded, which the destructor relies
    // on.
    error_ = std::strerror(errno);
  }
}

ScopedTmpfs::~ScopedTmpfs() {
  // A lazy unmount works even while a file below is still open, where a plain one would fail as
  // busy.
  if (error_.empty()) umount2(dir_.c_str(), MNT_DETACH);
}

// Ends only when a write fails, so `path` should be on a small, bounded file system: with a tmpfs
// of size=64k at most 16 blocks fit. The file stays, which keeps the space taken.
void FillFileSystem(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

}  // namespace corvane::testsupport
