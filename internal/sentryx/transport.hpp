// Delivery of envelopes to the Sentry server over httpx, synchronously or
// through a bounded queue drained by one background thread, honouring the
// server's rate limits.
//
// A failed delivery is only reported in the debug output: it is never
// retried and never reaches the caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/httpx/httpx.hpp"
#include "internal/sentryx/debuglog.hpp"
#include "internal/sentryx/dsn.hpp"

namespace corvane::sentryx {

// The server's rate limits, by data category ("" stands for every
// category). Not thread-safe; the Transport guards it.
class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Applies the answer to one delivery. When `rate_limits` (the
  // X-Sentry-Rate-Limits value) is non-empty it alone counts; otherwise a
  // 429 status limits every category for `retry_after` seconds, or 60
  // seconds when that is empty or not a number.
  void Update(long status, std::string_view rate_limits,
              std::string_view retry_after, Clock::time_point now);
  // Whether items of `category` must be dropped at `now`.
  bool IsLimited(std::string_view category, Clock::time_point now) const;

 private:
  void limit(const std::string& category, Clock::time_point until);
  std::map<std::string, Clock::time_point, std::less<>> until_;
};

struct TransportSettings {
  Dsn dsn;
  bool async = false;
  size_t queue_size = 30;
  std::chrono::milliseconds request_timeout{30'000};
};

class TransportTestPeer;

class Transport {
 public:
  // With settings.async a background thread is started, with every signal
  // blocked in it so that process signals always go to other threads.
  Transport(TransportSettings settings, std::shared_ptr<DebugLog> debug);
  // Close()s.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Delivers one envelope (sync) or queues it (async). A full queue drops
  // `envelope`; so does a rate limit in force for errors, a closed
  // transport, or, for a synchronous delivery, a stop (GiveUpWhen).
  void Send(std::string envelope, const std::string& event_id);
  // Ties synchronous deliveries to `stop`, the run's cancellation (null:
  // none): a delivery in progress ends as soon as it is cancelled, and later
  // ones are dropped, so that a silent server never holds a stop. The
  // asynchronous queue is left to its flush. `stop` must outlive the
  // transport or be replaced by null first.
  void GiveUpWhen(const Context* stop) { stop_.store(stop); }
  // Waits until every queued envelope has been handled or `timeout` passed.
  // True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);
  // Stops the background thread, aborting a delivery in progress and
  // dropping what is still queued. Idempotent.
  void Close();

 private:
  friend class TransportTestPeer;
  struct Item {
    std::string envelope;
    std::string event_id;
  };
  void deliver(const Item& item, const Context& ctx);
  void run();
  bool rateLimited(const std::string& event_id);

  TransportSettings settings_;
  std::shared_ptr<DebugLog> debug_;
  Context ctx_;  // cancelled by Close to end a delivery in progress
  std::atomic<const Context*> stop_{nullptr};  // see GiveUpWhen
  std::mutex send_mu_;  // one delivery at a time (the Session is not shared)
  httpx::Session session_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool busy_ = false;  // the worker is delivering an item
  bool closed_ = false;
  RateLimits limits_;
  std::thread worker_;
  std::atomic<pid_t> worker_tid_{0};
};

}  // namespace corvane::sentryx
