#include "internal/agent/manners.hpp"

#include <algorithm>

#include "internal/base/random.hpp"
#include "internal/logging/logging.hpp"

namespace corvane::agent {

using std::chrono::nanoseconds;

Manners::Manners(Draw draw) : draw_(std::move(draw)) {
  if (!draw_) draw_ = RandomBelow;
}

void Manners::Configure(nanoseconds backoff_max, nanoseconds poll_interval) {
  max_ = backoff_max;
  poll_ = poll_interval;
  if (On()) return;
  failed_cycles_ = 0;
  pause_until_.reset();
  not_before_.reset();
  wait_ = nanoseconds(0);
}

Status Manners::Admit(Clock::time_point now) const {
  if (!On() || !pause_until_ || now >= *pause_until_) return {};
  // Of the kind of the answer that asked for it: the service said no.
  return Fail(
      Error("service asks to retry after " + pause_text_, kind::kHTTPStatus));
}

void Manners::Heard(const Error* err, std::optional<int64_t> retry_after,
                    Clock::time_point now) {
  if (!On()) return;
  // A request that never reached the service (credentials, cancellation)
  // says nothing of it; a 2xx answer that does not decode was an answer.
  if (err == nullptr || err->kind() == kind::kDecode) {
    ++succeeded_;
  } else if (err->kind() == kind::kHTTPStatus ||
             err->kind() == kind::kHTTPTransport) {
    ++failed_;
  }
  if (!retry_after || *retry_after <= 0) return;
  // The service decides how long, but never longer than the operator
  // allows: a wrong header must not silence a fleet for a year.
  const auto max_s = std::chrono::duration_cast<std::chrono::seconds>(max_);
  const auto wait = std::min(std::chrono::seconds(*retry_after), max_s);
  pause_until_ = now + wait;
  pause_text_ = logging::FormatTime(std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + wait));
}

nanoseconds Manners::stretch() const {
  nanoseconds cap = poll_;
  for (int k = 0; k < failed_cycles_ && cap < max_; ++k) {
    cap = cap > max_ / 2 ? max_ : cap * 2;
  }
  cap = std::min(cap, max_);
  if (cap <= poll_) return poll_;
  const auto spread = static_cast<uint64_t>((cap - poll_).count());
  return poll_ + nanoseconds(static_cast<int64_t>(draw_(spread + 1)));
}

void Manners::CycleDone(Clock::time_point now) {
  if (!On()) return;
  if (succeeded_ > 0) {
    failed_cycles_ = 0;
  } else if (failed_ > 0) {
    ++failed_cycles_;
  }
  succeeded_ = failed_ = 0;
  wait_ = failed_cycles_ > 0 ? stretch() : nanoseconds(0);
  if (pause_until_ && *pause_until_ > now) {
    wait_ = std::max(wait_, nanoseconds(*pause_until_ - now));
  }
  not_before_.reset();
  if (wait_.count() > 0) not_before_ = now + wait_;
}

double Manners::BackoffSeconds() const {
  return std::chrono::duration<double>(wait_).count();
}

}  // namespace corvane::agent
