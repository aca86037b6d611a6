/*
 * Checks the promises callers of Error build on: message format, the kept cause, identity and the
 * choice of kind. The last test covers Context, whose Err() must hand out the one cancellation
 * error that identity checks recognize.
 */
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
  // Asserted rather than expected, because the next lines dereference the cause.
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
  // Equal text is not enough: this error has an Impl of its own.
  EXPECT_FALSE(Error("context canceled").IsCanceled());
  Error wrapped = Error::Wrap("get", Error::Canceled());
  // A wrapper is a new instance, so IsCanceled() misses a wrapped cancellation and Contains() is
  // needed to find it.
  EXPECT_FALSE(wrapped.IsCanceled());
  EXPECT_TRUE(wrapped.Contains(Error::Canceled()));
  // Makes the search go through a member and then through that member's cause.
  EXPECT_TRUE(Error::Join({Error("x"), wrapped}).Contains(Error::Canceled()));
}

// The kind is what an error report names as the failure; a wrapper keeps
// its cause's, and a module's classification never hides a specific kind.
TEST(Error, KindNamesTheInnermostFailure) {
  const Error path = Error::Path("open", "/x", ENOENT);
  const Error status("GET u: status=500 body=\"\"", kind::kHTTPStatus);
  // Each row pairs an error with the kind expected of it. The join row has members of two specific
  // kinds and still reports kJoin, while the wrapped rows take the kind of the innermost error.
  const struct {
    std::string name;
    Error err;
    std::string_view kind;
  } cases[] = {
      {"plain", Error("x"), kind::kGeneric},
      {"errno", Error::Errno(EIO), kind::kSyscall},
      {"path", path, kind::kPath},
      {"canceled", Error::Canceled(), kind::kCanceled},
      {"join", Error::Join({path, status}), kind::kJoin},
      {"wrapped twice", Error::Wrap("sync", Error::Wrap("write cert", path)),
       kind::kPath},
      {"with cause",
       Error::WithCause("GET u: context canceled", Error::Canceled()),
       kind::kCanceled},
      {"wrapped plain", Error::Wrap("a", Error("b")), kind::kGeneric},
      {"classified plain",
       Error::Wrap("a", Error("b")).Classified(kind::kVerification),
       kind::kVerification},
      {"classified specific",
       Error::Wrap("a", status).Classified(kind::kVerification),
       kind::kHTTPStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.kind(), c.kind);
  }
  // Classifying changes nothing but the kind.
  const Error wrapped = Error::Wrap("a", path.Classified(kind::kOwnership));
  // Despite its name this error is not generic: it inherits kSyscall from the errno error, so
  // Classified below must return the same instance.
  const Error plain = Error::Wrap("parse", Error::Errno(EIO));
  const Error classified = Error("b").Classified(kind::kOwnership);
  EXPECT_EQ(classified.message(), "b");
  EXPECT_EQ(wrapped.cause()->sys_errno(), ENOENT);
  EXPECT_TRUE(plain.Classified(kind::kOwnership).Is(plain));
}

TEST(Context, WaitEndsPromptlyOnCancel) {
  Context ctx;
  // Nothing has cancelled the context yet, so the wait runs out its 5 ms and reports false.
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(5)));
  EXPECT_TRUE(ctx.Err().has_value());
  ctx.Cancel();
  const auto start = std::chrono::steady_clock::now();
  // The hour is never waited out: the flag set by Cancel() is looked at before any blocking, and
  // the elapsed time is checked against a scaled 100 ms.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(std::chrono::milliseconds(100)));
  // Reading error() from a Result that holds success is undefined, so the test stops here if Err()
  // reports none.
  ASSERT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err().error().IsCanceled());
  ctx.Cancel();  // idempotent
}

}  // namespace
}  // namespace corvane
