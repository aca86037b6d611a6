#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/context.hpp"
#include "internal/testsupport/process.hpp"

namespace corvane {
namespace {

TEST(Error, WrapPrefixesContextAndKeepsCause) {
  Error inner = Error::Path("open", "/x", ENOENT);
  Error outer = Error::Wrap("read state file /x", inner);
  EXPECT_EQ(outer.message(),
            "read state file /x: open /x: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(outer.cause()->Is(inner));
  EXPECT_EQ(outer.cause()->sys_errno(), ENOENT);
}

TEST(Error, JoinUsesSingleNewlines) {
  Error j = Error::Join({Error("a"), Error("b"), Error("c")});
  EXPECT_EQ(j.message(), "a\nb\nc");
  EXPECT_EQ(j.members().size(), 3u);
}

TEST(Error, CanceledIsComparedByIdentity) {
  Error copy = Error::Canceled();
  EXPECT_TRUE(copy.IsCanceled());
  EXPECT_FALSE(Error("context canceled").IsCanceled());
  Error wrapped = Error::Wrap("get", Error::Canceled());
  EXPECT_FALSE(wrapped.IsCanceled());
  EXPECT_TRUE(wrapped.Contains(Error::Canceled()));
  EXPECT_TRUE(Error::Join({Error("x"), wrapped}).Contains(Error::Canceled()));
}

TEST(Context, WaitEndsPromptlyOnCancel) {
  Context ctx;
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(5)));
  EXPECT_TRUE(ctx.Err().has_value());
  ctx.Cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(std::chrono::milliseconds(100)));
  ASSERT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err().error().IsCanceled());
  ctx.Cancel();  // idempotent
}

}  // namespace
}  // namespace corvane
