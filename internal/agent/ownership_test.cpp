#include "internal/agent/ownership.hpp"

#include <gtest/gtest.h>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

constexpr char kPasswd[] =
    "# local accounts\n"
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1001:1002::/home/alice:/bin/sh\n"
    "nogid:x:1003:::/:/bin/sh\n"
    "badgid:x:1004:abc::/:/bin/sh\n"
    "baduid:x:xyz:10::/:/bin/sh\n"
    "short:x:1005:1005\n"
    "+nis:x:5:5::/:/bin/sh\n";
constexpr char kGroup[] =
    "root:x:0:\n"
    "staff:x:50:alice\r\n"
    "badgroup:x:qq:\n";

struct Databases {
  TempDir dir;
  std::string passwd = dir.Join("passwd");
  std::string group = dir.Join("group");
  Databases() {
    WriteFile(passwd, kPasswd);
    WriteFile(group, kGroup);
  }
};

TEST(ResolveOwnership, Table) {
  struct Case {
    std::string owner, group;
    int64_t uid, gid;
    std::string err;  // non-empty: the expected error
  };
  const Case cases[] = {
      {"", "", 0, 0, ""},
      {"", "staff", 0, 50, ""},
      {"alice", "", 1001, 1002, ""},
      {"alice", "root", 1001, 0, ""},
      {"33", "staff", 33, 50, ""},
      {"33", "", 33, 0, ""},  // a number is not a user name: our own gid
      {"-1", "-1", -1, -1, ""},
      {"+7", "", 7, 0, ""},
      {"nogid", "", 1003, 0, ""},
      {"badgid", "", 1004, 0, ""},
      {"bob", "", 0, 0, "lookup user \"bob\": user: unknown user bob"},
      {"short", "", 0, 0, "lookup user \"short\": user: unknown user short"},
      {"+nis", "", 0, 0, "lookup user \"+nis\": user: unknown user +nis"},
      {"baduid", "", 0, 0,
       "parse uid for user \"baduid\": parsing \"xyz\": invalid syntax"},
      {"alice", "nope", 0, 0,
       "lookup group \"nope\": group: unknown group nope"},
      {"", "badgroup", 0, 0,
       "parse gid for group \"badgroup\": parsing \"qq\": invalid syntax"},
      {"99999999999999999999", "", 0, 0,
       "lookup user \"99999999999999999999\": user: unknown user "
       "99999999999999999999"},
  };
  Databases db;
  Accounts accounts(db.passwd, db.group, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.group);
    auto got = accounts.resolveOwnership(c.owner, c.group);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->UID, c.uid);
    EXPECT_EQ(got->GID, c.gid);
  }
}

TEST(ResolveOwnership, EmptyTexts) {
  Databases db;
  Accounts accounts(db.passwd, db.group, 0, 0);
  EXPECT_EQ(accounts.resolveUserID("").error().message(), "owner is empty");
  EXPECT_EQ(accounts.resolveGroupID("").error().message(), "group is empty");
}

TEST(ResolveOwnership, NamesAreLookedUpEveryTime) {
  Databases db;
  Accounts accounts(db.passwd, db.group, 0, 0);
  EXPECT_EQ(accounts.resolveUserID("alice").value(), 1001);
  EXPECT_FALSE(accounts.resolveGroupID("web").has_value());
  WriteFile(db.passwd,
            "root:x:0:0:root:/root:/bin/bash\nalice:x:2001:2002::/:/bin/sh\n");
  WriteFile(db.group, "web:x:70:\n");
  EXPECT_EQ(accounts.resolveUserID("alice").value(), 2001);
  EXPECT_EQ(accounts.resolveGroupID("web").value(), 70);
}

TEST(CurrentUIDGID, DeterminedOnceWithItsFailure) {
  Databases db;
  // Our uid has no entry: the process's own ids serve.
  Accounts unnamed(db.passwd, db.group, 4242, 77);
  auto ids = unnamed.currentUIDGID();
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->UID, 4242);
  EXPECT_EQ(ids->GID, 77);

  // A database that cannot be read is a failure, and it is kept even after
  // the file appears.
  const std::string missing = db.dir.Join("later-passwd");
  Accounts accounts(missing, db.group, 0, 0);
  const std::string want =
      "current user: open " + missing + ": No such file or directory";
  EXPECT_EQ(accounts.resolveOwnership("", "").error().message(), want);
  WriteFile(missing, kPasswd);
  EXPECT_EQ(accounts.resolveOwnership("33", "").error().message(), want);
  EXPECT_EQ(accounts.resolveOwnership("alice", "").value().GID, 1002);

  // Our own passwd entry with a group id that does not parse.
  WriteFile(db.passwd, "odd:x:1:g::/:/bin/sh\n");
  EXPECT_EQ(
      Accounts(db.passwd, db.group, 1, 0).currentUIDGID().error().message(),
      "parse current gid \"g\": parsing \"g\": invalid syntax");
}

TEST(ParseDecimal, Limits) {
  EXPECT_EQ(parseDecimal("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(parseDecimal("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775808").error().message(),
            "parsing \"9223372036854775808\": value out of range");
  for (const char* bad :
       {"", "-", "+", "1 ", " 1", "0x10", "--1", "+-1", "1.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseDecimal(bad).has_value());
  }
}

}  // namespace
}  // namespace corvane::agent
