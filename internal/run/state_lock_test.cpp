#include "internal/run/state_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::run {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// flock belongs to the open file, so two opens in one process contend as
// two agents would.
TEST(LockStateDir, OneHolderAtATimeAndAWaitThatEnds) {
  testsupport::TempDir tmp;
  const std::string path = LockPathFor(tmp.Join("state/state.json"));
  EXPECT_EQ(path, tmp.Join("state/lock"));
  auto held = LockStateDir(path, 0s, Context());
  ASSERT_TRUE(held) << held.error().message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto start = Clock::now();
  auto second = LockStateDir(path, 0s, Context());
  ASSERT_FALSE(second);
  EXPECT_TRUE(LockInUse(second.error()));
  EXPECT_EQ(second.error().message(),
            "lock " + path + ": Resource temporarily unavailable");
  start = Clock::now();
  second = LockStateDir(path, 200ms, Context());
  ASSERT_FALSE(second);
  EXPECT_TRUE(LockInUse(second.error()));
  EXPECT_GE(Clock::now() - start, 200ms);

  // A cancelled context ends a long wait at once.
  Context canceled;
  canceled.Cancel();
  start = Clock::now();
  EXPECT_FALSE(LockStateDir(path, 60s, canceled));
  EXPECT_LT(Clock::now() - start, 5s);

  // The holder lets go during the wait: the waiter gets the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    held->Close().value();
  });
  second = LockStateDir(path, 30s, Context());
  release.join();
  EXPECT_TRUE(second) << second.error().message();
}

// A lock that cannot be tried is not "in use": the caller tells the two
// apart.
TEST(LockStateDir, WhatCannotBeLockedIsNotInUse) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Join("file"), "x");
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {tmp.Join("file/lock"),
       "mkdir " + tmp.Join("file") + ": Not a directory"},
      {tmp.Join("fifo"), "lock " + tmp.Join("fifo") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto lock = LockStateDir(c.path, 1s, Context());
    ASSERT_FALSE(lock);
    EXPECT_FALSE(LockInUse(lock.error()));
    EXPECT_EQ(lock.error().message(), c.err);
  }
}

}  // namespace
}  // namespace corvane::run
