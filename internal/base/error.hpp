// Error values shared by every module.
//
// An Error is an immutable, cheaply copyable handle: a message, an optional
// wrapped cause (kept, so that error reporting can walk the chain), an
// optional list of members for combined errors, and the errno it came from.
// Two Errors are the same error (Is) only when they share one instance; the
// one cancellation error is compared that way.
//
// An error's kind() is a short name of what failed; it never changes the
// message. The kinds, and what each is for, are listed once: `namespace
// kind` below.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What failed, by kind: the error reporter sends the kind of each error in
// a chain as its exception type, the title an operator sees in Sentry and
// groups by. The module that makes an error gives it its kind; wrapping
// (Wrap, WithCause) keeps the cause's, so a report names the innermost
// failure that has one.
namespace kind {
// Nothing more specific is known: a plain Error, unless it is given a kind.
inline constexpr std::string_view kGeneric = "Error";
// A system call failed; the errno is kept (Error::Errno).
inline constexpr std::string_view kSyscall = "SyscallError";
// An operation on a named file or directory failed: "op path: strerror"
// (Error::Path).
inline constexpr std::string_view kPath = "PathError";
// A directory walk refused a transition into a directory or link of
// another owner: a local user may be trying to redirect a root write.
inline constexpr std::string_view kUnsafePath = "UnsafePathError";
// The operation was cancelled because the agent is stopping
// (Error::Canceled).
inline constexpr std::string_view kCanceled = "CanceledError";
// Several failures together (Error::Join).
inline constexpr std::string_view kJoin = "JoinError";
// No usable HTTP answer: connection, TLS, time limit, a refused redirect or
// a body over its limit.
inline constexpr std::string_view kHTTPTransport = "HTTPTransportError";
// The certificate service answered with a status outside 2xx.
inline constexpr std::string_view kHTTPStatus = "HTTPStatusError";
// An answer of the certificate service is not the JSON records expected.
inline constexpr std::string_view kDecode = "DecodeError";
// The certificate service answered, but without what the entry needs: no
// active certificate, or an empty detail for the active serial.
inline constexpr std::string_view kServiceAnswer = "ServiceAnswerError";
// The downloaded certificate, chain or key failed its checks (malformed,
// key of another certificate, expired); nothing was deployed.
inline constexpr std::string_view kVerification = "VerificationError";
// The configured owner or group could not be resolved to an id.
inline constexpr std::string_view kOwnership = "OwnershipError";
// A command (systemctl) could not be started.
inline constexpr std::string_view kExec = "ExecError";
// A command ran and failed: a non-zero exit status or a signal.
inline constexpr std::string_view kExit = "ExitError";
// After its reload or restart, a service does not serve the deployed
// certificate, or what it serves could not be read.
inline constexpr std::string_view kServedCheck = "ServedCheckError";
}  // namespace kind

class Error {
 public:
  // A plain error with `message` of `kind` (see namespace kind).
  explicit Error(std::string message, std::string_view kind = kind::kGeneric);

  // "context: cause" with `cause` kept as the wrapped error and its kind.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose full text is `message` (which already contains the
  // cause's message somewhere) and which keeps `cause` as the wrapped error,
  // and its kind.
  static Error WithCause(std::string message, const Error& cause);
  // The system's message for `errnum` (strerror), keeping the number.
  static Error Errno(int errnum);
  // "op path: strerror(errnum)", the form system failures on a path take.
  static Error Path(std::string_view op, std::string_view path, int errnum);
  // A combined error: the members' messages joined by single newlines.
  // `errors` must not be empty.
  static Error Join(std::vector<Error> errors);
  // The single cancellation error ("context canceled").
  static const Error& Canceled();

  const std::string& message() const;
  const std::string& kind() const;
  // This error as `kind` when its own kind is still kind::kGeneric;
  // otherwise this error unchanged (the more specific kind is kept). For a
  // module whose every failure is of one kind, at the point where its
  // errors leave it.
  Error Classified(std::string_view kind) const;
  // The wrapped error, or nullptr.
  const Error* cause() const;
  // Members of a combined error (empty otherwise).
  const std::vector<Error>& members() const;
  // The errno this error was made from, 0 if none.
  int sys_errno() const;

  // Identity: true only for copies of the same error instance.
  bool Is(const Error& other) const { return impl_ == other.impl_; }
  bool IsCanceled() const { return Is(Canceled()); }
  // True when this error, any wrapped cause or any member (recursively) is
  // `target` by identity.
  bool Contains(const Error& target) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A T or the Error that kept it from being made: std::expected, with the
// one addition that a result dropped unread does not compile
// ([[nodiscard]] on the type, which an alias cannot carry). Propagate with
// a plain `if (!r) return Fail(r.error());`; where a failure truly changes
// nothing, drop it with `(void)` and a comment that says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
// Success with no value, or the Error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace corvane
