// Error values shared by every module.
//
// An Error is an immutable, cheaply copyable handle: a message, an optional
// wrapped cause (kept, so that error reporting can walk the chain), an
// optional list of members for combined errors, and the errno it came from.
// Two Errors are the same error (Is) only when they share one instance; the
// one cancellation error is compared that way.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Error {
 public:
  // A plain error with `message`. `kind` names the error's type in error
  // reports ("error" unless a more specific name helps an operator).
  explicit Error(std::string message, std::string kind = "error");

  // "context: cause" with `cause` kept as the wrapped error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose full text is `message` (which already contains the
  // cause's message somewhere) and which keeps `cause` as the wrapped error.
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

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace corvane
