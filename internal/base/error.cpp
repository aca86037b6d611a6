/*
 * Builds errors as an Impl that is filled in once and then shared through a pointer to const, so
 * copying an Error copies a pointer and identity is pointer equality. Wrapping takes over the
 * cause's kind but not its errno: sys_errno() of a wrapper is 0, and a caller that wants the
 * number walks cause().
 */
#include "internal/base/error.hpp"

#include <cstring>

namespace corvane {

struct Error::Impl {
  std::string message;
  std::string kind;
  std::shared_ptr<const Error> cause;
  std::vector<Error> members;
  int sys_errno = 0;
};

Error::Error(std::string message, std::string_view kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->kind = kind;
  impl_ = std::move(impl);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return WithCause(std::move(msg), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->kind = cause.kind();
  // The copy shares the cause's Impl, so the wrapped error still compares equal by Is.
  impl->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::Errno(int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::strerror(errnum);
  impl->kind = kind::kSyscall;
  impl->sys_errno = errnum;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::Path(std::string_view op, std::string_view path, int errnum) {
  auto impl = std::make_shared<Impl>();
  impl->message =
      std::string(op) + " " + std::string(path) + ": " + std::strerror(errnum);
  impl->kind = kind::kPath;
  impl->sys_errno = errnum;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::Join(std::vector<Error> errors) {
  auto impl = std::make_shared<Impl>();
  // The messages are copied out before the vector is moved into members below.
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) impl->message += '\n';
    impl->message += errors[i].message();
  }
  impl->kind = kind::kJoin;
  impl->members = std::move(errors);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

const Error& Error::Canceled() {
  // Initialized once, even when threads race to the first call; each copy handed out shares this
  // Impl.
  static const Error canceled("context canceled", kind::kCanceled);
  return canceled;
}

const std::string& Error::message() const { return impl_->message; }
const std::string& Error::kind() const { return impl_->kind; }

Error Error::Classified(std::string_view new_kind) const {
  // Returning *this keeps the identity, so the cancellation error survives classification. A
  // generic error instead gets a new Impl and is no longer Is-equal to the original.
  if (impl_->kind != kind::kGeneric) return *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->kind = new_kind;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}
const Error* Error::cause() const { return impl_->cause.get(); }
const std::vector<Error>& Error::members() const { return impl_->members; }
int Error::sys_errno() const { return impl_->sys_errno; }

// Searches depth first: this error, then its chain of causes, then each member with its own causes
// and members.
bool Error::Contains(const Error& target) const {
  if (Is(target)) return true;
  if (const Error* c = cause(); c != nullptr && c->Contains(target)) {
    return true;
  }
  for (const Error& m : members()) {
    if (m.Contains(target)) return true;
  }
  return false;
}

}  // namespace corvane
