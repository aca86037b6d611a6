#include "internal/certcheck/served.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/fileio.hpp"
#include "internal/certcheck/ossl.hpp"

namespace corvane::certcheck {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pause between attempts: short against a reload's few hundred
// milliseconds, long enough not to hammer a server that is restarting.
constexpr auto kRetryPause = 200ms;

struct AddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

std::string addressText(const ServedAddress& at) {
  const bool v6 = at.host.find(':') != std::string::npos;
  return (v6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(at.port);
}

// Waits until `fd` is ready for `events`, the deadline passes (false, no
// error) or the context is cancelled (Canceled).
Result<bool> awaitFd(const Context& ctx, int fd, short events,
                     Clock::time_point deadline) {
  for (;;) {
    if (ctx.Canceled()) return Fail(Error::Canceled());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
    const int n =
        ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return Fail(Error::Errno(errno));
    if (n > 0 && fds[1].revents != 0) return Fail(Error::Canceled());
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

using AddrList = std::unique_ptr<addrinfo, AddrFree>;

// The addresses of `at`. An address is taken as it is; a name is resolved
// on a thread of its own, because getaddrinfo cannot be interrupted: a DNS
// server that does not answer would otherwise hold the check (and a stop
// request) for as long as the resolver's own retries last. The wait ends
// at the deadline or the cancellation; an abandoned lookup finishes in the
// background and frees what it found.
Result<AddrList> resolve(const Context& ctx, const ServedAddress& at,
                         Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(at.port);
  const auto failed = [&](int rc) {
    return Fail("resolve " + at.host + ": " + gai_strerror(rc));
  };
  addrinfo* found = nullptr;
  hints.ai_flags = AI_NUMERICHOST;
  int rc = getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found);
  if (rc == 0) return AddrList(found);
  if (rc != EAI_NONAME) return failed(rc);
  hints.ai_flags = 0;

  struct Lookup {
    std::mutex mu;
    bool done = false;
    int rc = 0;
    AddrList list;
    UniqueFd wake_read, wake_write;  // written once the lookup is done
  };
  auto lookup = std::make_shared<Lookup>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Error::Wrap("resolve " + at.host, Error::Errno(errno)));
  }
  lookup->wake_read = UniqueFd(fds[0]);
  lookup->wake_write = UniqueFd(fds[1]);
  // The lookup thread takes no signal: they are the main thread's to handle.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread([lookup, host = at.host, port, hints] {
    addrinfo* got = nullptr;
    const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &got);
    std::lock_guard lock(lookup->mu);
    lookup->rc = code;
    lookup->list.reset(got);
    lookup->done = true;
    const char byte = 1;
    (void)::write(lookup->wake_write.get(), &byte, 1);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  auto ready = awaitFd(ctx, lookup->wake_read.get(), POLLIN, deadline);
  if (!ready) return Fail(ready.error());
  std::lock_guard lock(lookup->mu);
  if (!*ready || !lookup->done) {
    return Fail("resolve " + at.host + ": timed out");
  }
  if (lookup->rc != 0) return failed(lookup->rc);
  return std::move(lookup->list);
}

// A connected non-blocking TCP socket to the first address that answers.
Result<UniqueFd> connectTo(const Context& ctx, const ServedAddress& at,
                           Clock::time_point deadline) {
  auto resolved = resolve(ctx, at, deadline);
  if (!resolved) return Fail(resolved.error());
  AddrList list = std::move(*resolved);
  Error last("connect " + addressText(at) + ": no address");
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd sock(::socket(a->ai_family,
                           a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           a->ai_protocol));
    if (!sock.valid()) {
      last = Error::Wrap("connect " + addressText(at), Error::Errno(errno));
      continue;
    }
    int err = ::connect(sock.get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto ready = awaitFd(ctx, sock.get(), POLLOUT, deadline);
      if (!ready) return Fail(ready.error());
      socklen_t len = sizeof err;
      if (!*ready)
        err = ETIMEDOUT;
      else if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    }
    if (err == 0) return sock;
    last = Error::Wrap("connect " + addressText(at), Error::Errno(err));
  }
  return Fail(last);
}

// OpenSSL writes to the socket with write(2): a peer that closed the
// connection would end the process with SIGPIPE. The signal is blocked on
// this thread while the connection lives and one it raised is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

std::string sslReason() { return ossl::TakeReason("connection closed"); }

// The peer's certificate as a Leaf (through its PEM form, so that a served
// and a deployed certificate are read by the same code).
Result<Leaf> leafOf(X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return Fail("out of memory");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return ParseLeaf(std::string_view(data, static_cast<size_t>(len)));
}

// Drives SSL_connect on the non-blocking socket until it completes.
Status handshake(const Context& ctx, SSL* ssl, int fd,
                 Clock::time_point deadline, const std::string& where) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    const int why = SSL_get_error(ssl, rc);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      return Fail("tls handshake with " + where + ": " + sslReason());
    }
    auto ready = awaitFd(ctx, fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                         deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail("tls handshake with " + where + ": timed out");
  }
}

}  // namespace

Result<Leaf> FetchServedLeaf(const Context& ctx, const ServedAddress& at,
                             Clock::time_point deadline) {
  SigpipeBlock no_sigpipe;
  auto sock = connectTo(ctx, at, deadline);
  if (!sock) return Fail(sock.error());
  const std::string where = addressText(at);
  ossl::SslCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Fail("tls handshake with " + where + ": " + sslReason());
  // The leaf is compared by fingerprint; trust is not the question here.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  ossl::SslPtr ssl(SSL_new(sctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock->get()) != 1 ||
      (!at.server_name.empty() &&
       SSL_set_tlsext_host_name(ssl.get(), at.server_name.c_str()) != 1)) {
    return Fail("tls handshake with " + where + ": " + sslReason());
  }
  if (auto done = handshake(ctx, ssl.get(), sock->get(), deadline, where);
      !done) {
    return Fail(done.error());
  }
  X509* peer = SSL_get0_peer_certificate(ssl.get());
  if (peer == nullptr)
    return Fail("tls handshake with " + where + ": no certificate presented");
  return leafOf(peer);
}

Result<Leaf> AwaitServedLeaf(const Context& ctx, const ServedAddress& at,
                             const std::array<unsigned char, 32>& want,
                             std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The last attempt may start with little time left, or meet a server in
  // the middle of its reload; a leaf an earlier attempt was shown says more
  // about what the server serves than that attempt's timeout does.
  std::optional<Leaf> presented;
  for (;;) {
    auto leaf = FetchServedLeaf(ctx, at, deadline);
    if (leaf && leaf->sha256 == want) return leaf;
    if (!leaf && leaf.error().IsCanceled()) return leaf;
    if (leaf) presented = std::move(*leaf);
    if (Clock::now() + kRetryPause >= deadline) {
      if (presented) return std::move(*presented);
      return leaf;
    }
    if (ctx.WaitFor(kRetryPause)) return Fail(Error::Canceled());
  }
}

}  // namespace corvane::certcheck
