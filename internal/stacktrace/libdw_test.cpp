/*
 * Checks that the real library loads completely and that a missing or unsuitable one gives an
 * error naming what failed.
 */
#include "internal/stacktrace/libdw.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::stacktrace {
namespace {

using ::testing::HasSubstr;

TEST(Libdw, LoadsOnceWithEveryFunction) {
  const Libdw* dw = LoadLibdw();
  ASSERT_NE(dw, nullptr);
  // The same address shows that the second call reused the table.
  EXPECT_EQ(LoadLibdw(), dw);
  EXPECT_NE(dw->dwfl_begin, nullptr);
  EXPECT_NE(dw->dwfl_lineinfo, nullptr);
  EXPECT_NE(dw->callbacks.find_elf, nullptr);
  EXPECT_NE(dw->callbacks.find_debuginfo, nullptr);
}

TEST(Libdw, AMissingLibraryIsAnErrorNamingIt) {
  Result<Libdw> dw = OpenLibdw("libcorvane-missing.so.1");
  ASSERT_FALSE(dw);
  EXPECT_THAT(dw.error().message(),
              HasSubstr("load libcorvane-missing.so.1: "));
}

// A library without the functions (libc) is refused as a whole.
TEST(Libdw, ALibraryWithoutTheFunctionsIsRefused) {
  // libc can be opened, so the failure comes from binding, at the first function asked for.
  Result<Libdw> dw = OpenLibdw("libc.so.6");
  ASSERT_FALSE(dw);
  EXPECT_THAT(dw.error().message(), HasSubstr("load dwfl_begin: "));
}

}  // namespace
}  // namespace corvane::stacktrace
