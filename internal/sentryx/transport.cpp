/*
 * Posts event envelopes to the server, in the caller's thread or through a bounded queue and one
 * worker, and drops events while a rate limit holds. Send checks closure and limits under mu_,
 * then delivers or queues; run takes queued items in order and hands each to deliver, which
 * records the answer's limits for the next check. mu_ guards the queue, flags and limits and is
 * released during a request, while send_mu_ keeps requests apart. Close cancels the worker's
 * context before joining it, so that a hanging request does not hold it up.
 */
#include "internal/sentryx/transport.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "internal/base/format.hpp"

namespace corvane::sentryx {
namespace {

constexpr std::chrono::seconds kDefaultRetryAfter{60};
// Enough of an error answer to tell what the server disliked.
constexpr size_t kErrorBodyLimit = 1024;

// Seconds as sent in Retry-After and X-Sentry-Rate-Limits (an integer, or
// a decimal fraction); anything else, an HTTP date included, gives 60.
RateLimits::Clock::duration parseSeconds(std::string_view s) {
  s = TrimASCIISpace(s);
  double v = 0;
  // from_chars skips no blanks and stops at the first character it cannot use, so the text is
  // trimmed first and must be used up: "2.5" gives 2.5 seconds, "5x" gives the default.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", and a huge number would overflow the clock's integer
  // ticks in the cast below.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      !std::isfinite(v) || v < 0 || v > 1e9) {
    return kDefaultRetryAfter;
  }
  return std::chrono::duration_cast<RateLimits::Clock::duration>(
      std::chrono::duration<double>(v));
}

template <class F>
void forEachPart(std::string_view s, char sep, F f) {
  // Empty parts are passed on too, so callers skip them: "a,,b" gives "a", "" and "b", and an
  // empty string gives one empty part.
  while (true) {
    size_t i = s.find(sep);
    f(TrimASCIISpace(s.substr(0, i)));
    if (i == std::string_view::npos) return;
    s.remove_prefix(i + 1);
  }
}

// Blocks every signal in the calling thread while alive, so that a thread
// started meanwhile inherits the full mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

void RateLimits::limit(const std::string& category, Clock::time_point until) {
  auto& t = until_[category];
  // A limit is only ever extended: one of 10 seconds arriving during one of 100 leaves the later
  // end in place.
  t = std::max(t, until);
}

void RateLimits::Update(long status, std::string_view rate_limits,
                        std::string_view retry_after, Clock::time_point now) {
  if (!TrimASCIISpace(rate_limits).empty()) {
    // "retry_after:categories:scope:reason, ..." with categories split by
    // ';' and none meaning all.
    forEachPart(rate_limits, ',', [&](std::string_view group) {
      if (group.empty()) return;
      // "60:error;default:key" splits into the seconds "60" and the categories "error;default";
      // without a colon the whole group is the seconds.
      std::string_view seconds = group.substr(0, group.find(':'));
      std::string_view categories;
      if (size_t c = group.find(':'); c != std::string_view::npos) {
        categories = group.substr(c + 1);
        categories = categories.substr(0, categories.find(':'));
      }
      Clock::time_point until = now + parseSeconds(seconds);
      if (TrimASCIISpace(categories).empty()) {
        limit("", until);
        return;
      }
      forEachPart(categories, ';', [&](std::string_view cat) {
        // An empty name must not get through, as it would limit every category: "error;" limits
        // errors alone.
        if (!cat.empty()) limit(std::string(cat), until);
      });
    });
    return;
  }
  if (status == 429) limit("", now + parseSeconds(retry_after));
}

bool RateLimits::IsLimited(std::string_view category,
                           Clock::time_point now) const {
  // Expired entries stay in the map and merely stop counting; a limit no longer holds at its exact
  // end.
  for (std::string_view c : {std::string_view(), category}) {
    auto it = until_.find(c);
    if (it != until_.end() && it->second > now) return true;
  }
  return false;
}

Transport::Transport(TransportSettings settings,
                     std::shared_ptr<DebugLog> debug)
    : settings_(std::move(settings)), debug_(std::move(debug)) {
  if (!settings_.async) return;
  {
    SignalsBlocked blocked;
    worker_ = std::thread([this] { run(); });
  }
  std::unique_lock lock(mu_);
  // The predicate also covers a worker that stored its id before this wait began.
  cv_.wait(lock, [&] { return worker_tid_.load() != 0; });
}

Transport::~Transport() { Close(); }

// The caller must hold mu_, which guards limits_.
bool Transport::rateLimited(const std::string& event_id) {
  if (!limits_.IsLimited("error", RateLimits::Clock::now())) return false;
  debug_->Print("event " + event_id + " dropped: rate limited by the server");
  return true;
}

void Transport::Send(std::string envelope, const std::string& event_id) {
  std::unique_lock lock(mu_);
  if (closed_) {
    debug_->Print("event " + event_id + " dropped: client closed");
    return;
  }
  if (rateLimited(event_id)) return;
  if (!settings_.async) {
    // deliver locks mu_ again to record the answer, so holding it here would deadlock.
    lock.unlock();
    const Context* stop = stop_.load();
    if (stop != nullptr && stop->Canceled()) {
      debug_->Print("event " + event_id + " dropped: the agent is stopping");
      return;
    }
    deliver(Item{std::move(envelope), event_id},
            stop != nullptr ? *stop : ctx_);
    return;
  }
  // Only waiting events count; the one being delivered has already left the queue.
  if (queue_.size() >= settings_.queue_size) {
    debug_->Print("event " + event_id + " dropped: queue full (" +
                  std::to_string(settings_.queue_size) + " events)");
    return;
  }
  queue_.push_back(Item{std::move(envelope), event_id});
  // The worker and callers of Flush wait on the same condition, so waking just one could miss the
  // worker.
  cv_.notify_all();
}

void Transport::deliver(const Item& item, const Context& ctx) {
  httpx::Request req;
  req.method = "POST";
  req.url = settings_.dsn.envelopeURL();
  req.headers = {
      {"X-Sentry-Auth", settings_.dsn.authHeader()},
      {"Content-Type", "application/x-sentry-envelope"},
      {"User-Agent",
       std::string(kClientName) + "/" + std::string(kClientVersion)},
  };
  req.body = item.envelope;
  req.timeout_ms = settings_.request_timeout.count();
  req.error_body_limit = kErrorBodyLimit;
  req.body_limit = 65536;  // the answer is a small JSON object
  // A redirect would carry X-Sentry-Auth (the project's key) and the event
  // to wherever it points; the configured endpoint is the only recipient.
  req.follow_redirects = false;
  Result<httpx::Response> resp = [&] {
    // Released before mu_ is taken below, so the two locks are never held together.
    std::lock_guard lock(send_mu_);
    return session_.Do(ctx, req);
  }();
  if (!resp) {
    debug_->Print("sending event " + item.event_id +
                  " failed: " + resp.error().message());
    return;
  }
  {
    // Successful answers are read too, since a limit may come with a 200.
    std::lock_guard lock(mu_);
    limits_.Update(resp->status, resp->Header("x-sentry-rate-limits"),
                   resp->Header("retry-after"), RateLimits::Clock::now());
  }
  if (resp->status >= 200 && resp->status < 300) {
    debug_->Print("event " + item.event_id + " sent (status " +
                  std::to_string(resp->status) + ")");
  } else {
    debug_->Print("event " + item.event_id + " rejected with status " +
                  std::to_string(resp->status) + ": " +
                  resp->body.substr(0, 200));
  }
}

void Transport::run() {
  std::unique_lock lock(mu_);
  worker_tid_ = gettid();
  cv_.notify_all();
  while (true) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Checked before the queue is touched, because closing does not drain it.
    if (closed_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Checked again because an answer may have brought a limit after this event was queued.
    if (rateLimited(item.event_id)) {
      cv_.notify_all();
      continue;
    }
    // Set before unlocking, so that Flush never sees an empty queue and an idle worker while this
    // item is under way.
    busy_ = true;
    lock.unlock();
    deliver(item, ctx_);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

bool Transport::Flush(std::chrono::milliseconds timeout) {
  if (!settings_.async) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

void Transport::Close() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  // closed_ is already set, so a worker coming back from the cancelled delivery finds it and
  // leaves its loop.
  cv_.notify_all();
  ctx_.Cancel();
  if (worker_.joinable()) worker_.join();
  if (dropped > 0)
    debug_->Print(std::to_string(dropped) + " queued events dropped at close");
}

}  // namespace corvane::sentryx
