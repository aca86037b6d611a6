#include "internal/run/lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::run {
namespace {

using namespace std::chrono_literals;

bool blockedHere(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_SETMASK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(SignalSubscription, FirstSignalCancelsRestAreAbsorbed) {
  ASSERT_FALSE(blockedHere(SIGTERM));
  Context ctx;
  auto sub = SignalSubscription::Start(ctx);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_TRUE(blockedHere(SIGINT));
  EXPECT_TRUE(blockedHere(SIGTERM));
  EXPECT_FALSE(ctx.Canceled());

  kill(getpid(), SIGTERM);
  EXPECT_TRUE(ctx.WaitFor(10s));
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  // Still alive and subscribed: the extra signals had no effect. Wait until
  // the delivery thread has taken them, so that none is pending at release.
  for (int i = 0; i < 1000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM))
      break;
    std::this_thread::sleep_for(1ms);
  }
  (*sub)->Release();
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_FALSE(blockedHere(SIGTERM));
}

// SIGHUP asks for a cycle when a trigger is given and is absorbed without
// one; neither cancels, and the release unblocks it like the others.
TEST(SignalSubscription, HangupFiresTheTriggerOrIsAbsorbed) {
  for (bool with_trigger : {true, false}) {
    SCOPED_TRACE(with_trigger);
    Context ctx;
    agent::CycleTrigger trigger;
    auto sub =
        SignalSubscription::Start(ctx, with_trigger ? &trigger : nullptr);
    ASSERT_TRUE(sub.has_value()) << sub.error().message();
    EXPECT_TRUE(blockedHere(SIGHUP));
    kill(getpid(), SIGHUP);
    const auto wake = agent::WaitForCycle(
        ctx, std::chrono::steady_clock::now() + 300ms, &trigger);
    EXPECT_EQ(wake, with_trigger ? agent::Wake::kDemand : agent::Wake::kDue);
    EXPECT_FALSE(ctx.Canceled());
    for (int i = 0; i < 1000; ++i) {
      sigset_t pending;
      sigpending(&pending);
      if (!sigismember(&pending, SIGHUP)) break;
      std::this_thread::sleep_for(1ms);
    }
    (*sub)->Release();
    EXPECT_FALSE(blockedHere(SIGHUP));
  }
}

TEST(RunGuarded, FaultBecomesPanicRecordAndStatus2) {
  testsupport::TempDir dir;
  const std::string log_path = dir.Join("log");
  const int fd =
      open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  logging::Logger log(
      std::make_shared<logging::JSONHandler>(fd, logging::Level::kInfo));

  int released = 0;
  EXPECT_EQ(RunGuarded(
                log, [] { return 7; }, [&] { ++released; }),
            7);
  EXPECT_EQ(released, 0);

  testing::internal::CaptureStderr();
  const auto begin = std::chrono::steady_clock::now();
  const int status = RunGuarded(
      log, []() -> int { throw std::runtime_error("boom \"x\""); },
      [&] { ++released; });
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::string err = testing::internal::GetCapturedStderr();
  close(fd);

  EXPECT_EQ(status, 2);
  EXPECT_EQ(released, 1);
  EXPECT_GE(took, 250ms);
  EXPECT_EQ(err, "panic: boom \"x\"\n");
  const auto rec = nlohmann::json::parse(testsupport::ReadFile(log_path));
  EXPECT_EQ(rec["level"], "ERROR");
  EXPECT_EQ(rec["msg"], "panic");
  EXPECT_EQ(rec["value"], "boom \"x\"");

  testing::internal::CaptureStderr();
  EXPECT_EQ(RunGuarded(
                log, []() -> int { throw 42; }, [] {}, 0ms),
            2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "panic: unknown exception\n");
}

}  // namespace
}  // namespace corvane::run
