// Ownership resolution: turns the owner and group texts of a certificate
// entry (empty, a decimal number, or a name) into the numeric pair that the
// atomic writer applies.
//
// Names are looked up in the user and group databases (/etc/passwd and
// /etc/group, read directly: no other name service is consulted) at every
// resolution, so that renamed or re-numbered users take effect without a
// restart. The agent's own user is determined once, at first use, and that
// result (or that failure) is kept for the life of the Accounts object; the
// Agent keeps one for the life of the process.
//
// Not thread-safe; used from the main thread only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {

// The fields of one /etc/passwd line the agent uses, as text.
struct UserRecord {
  std::string name;
  std::string uid;
  std::string gid;  // primary group id
};

class Accounts {
 public:
  // The database paths and the process's real ids are injectable for tests.
  explicit Accounts(std::string passwd_path = "/etc/passwd",
                    std::string group_path = "/etc/group",
                    uid_t real_uid = getuid(), gid_t real_gid = getgid());

  // Owner and group to apply to an entry's files. Both empty: the agent's
  // own user and group. Group empty: the owner's primary group when the
  // owner is a user name found in the database, otherwise the agent's own
  // group. The first error met is returned; no partial result.
  Result<fsatomic::Ownership> resolveOwnership(const std::string& owner,
                                               const std::string& group);

  // A decimal number is taken as is (no lookup, no range check, -1 allowed);
  // anything else is a user name. Errors: "owner is empty",
  // "lookup user \"NAME\": ...", "parse uid for user \"NAME\": ...".
  Result<int64_t> resolveUserID(const std::string& owner);
  // The same for groups: "group is empty", "lookup group \"NAME\": ...",
  // "parse gid for group \"NAME\": ...".
  Result<int64_t> resolveGroupID(const std::string& group);

  // The agent's own uid and gid. Errors: "current user: ...",
  // "parse current uid \"TEXT\": ...", "parse current gid \"TEXT\": ...".
  Result<fsatomic::Ownership> currentUIDGID();

 private:
  // The agent's own user, determined at the first call and kept.
  const Result<UserRecord>& currentUser();
  Result<UserRecord> lookupUser(const std::string& name);
  // The gid text of group `name`.
  Result<std::string> lookupGroup(const std::string& name);

  std::string passwd_path_;
  std::string group_path_;
  uid_t real_uid_;
  gid_t real_gid_;
  std::optional<Result<UserRecord>> current_;
};

// Parses a signed decimal integer with optional sign (what an id in the
// configuration or the databases may look like). Error:
// "parsing \"TEXT\": invalid syntax" or "... value out of range".
Result<int64_t> parseDecimal(const std::string& text);

}  // namespace corvane::agent
