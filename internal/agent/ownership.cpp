#include "internal/agent/ownership.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"

namespace corvane::agent {
namespace {

// Far above any real account database; it only bounds what a wrong file
// in its place could make the agent hold in memory.
constexpr size_t kMaxAccountsBytes = 64 << 20;

std::vector<std::string> splitColons(std::string_view line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(':', start);
    parts.emplace_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The first line of the colon-separated database at `path` with at least
// `min_fields` fields whose field `index` equals `value`, or nothing.
// Comment lines and the "+"/"-" lines of the old NIS compatibility syntax
// are skipped: they name no local account.
Result<std::optional<std::vector<std::string>>> findEntry(
    const std::string& path, size_t min_fields, size_t index,
    const std::string& value) {
  auto data = ReadRegularFile(path, kMaxAccountsBytes);
  if (!data) return Fail(data.error());
  std::string_view rest = *data;
  for (std::string_view line; NextLine(rest, line);) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') {
      continue;
    }
    std::vector<std::string> parts = splitColons(line);
    if (parts.size() >= min_fields && !parts[0].empty() &&
        parts[index] == value) {
      return parts;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<int64_t> parseDecimal(const std::string& text) {
  std::string_view s = text;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return Fail("parsing " + Quote(text) + ": invalid syntax");
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9')
      return Fail("parsing " + Quote(text) + ": invalid syntax");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return Fail("parsing " + Quote(text) + ": value out of range");
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

Accounts::Accounts(std::string passwd_path, std::string group_path,
                   uid_t real_uid, gid_t real_gid)
    : passwd_path_(std::move(passwd_path)),
      group_path_(std::move(group_path)),
      real_uid_(real_uid),
      real_gid_(real_gid) {}

const Result<UserRecord>& Accounts::currentUser() {
  if (current_) return *current_;
  const std::string uid = std::to_string(real_uid_);
  auto entry = findEntry(passwd_path_, 6, 2, uid);
  if (!entry) {
    current_ = Fail(Error::Wrap("current user", entry.error()));
  } else if (*entry) {
    const auto& parts = **entry;
    current_ = UserRecord{parts[0], parts[2], parts[3]};
  } else {
    // An id without an entry (common in containers) is still a valid
    // owner: keep the process's own ids, with no name to match.
    current_ = UserRecord{"", uid, std::to_string(real_gid_)};
  }
  return *current_;
}

Result<UserRecord> Accounts::lookupUser(const std::string& name) {
  if (const auto& cur = currentUser();
      cur && !cur->name.empty() && cur->name == name) {
    return *cur;
  }
  auto entry = findEntry(passwd_path_, 6, 0, name);
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fail("user: unknown user " + name);
  const auto& parts = **entry;
  return UserRecord{parts[0], parts[2], parts[3]};
}

Result<std::string> Accounts::lookupGroup(const std::string& name) {
  auto entry = findEntry(group_path_, 4, 0, name);
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fail("group: unknown group " + name);
  return (**entry)[2];
}

Result<fsatomic::Ownership> Accounts::currentUIDGID() {
  const Result<UserRecord>& cur = currentUser();
  if (!cur) return Fail(cur.error());
  auto uid = parseDecimal(cur->uid);
  if (!uid) {
    return Fail(
        Error::Wrap("parse current uid " + Quote(cur->uid), uid.error()));
  }
  auto gid = parseDecimal(cur->gid);
  if (!gid) {
    return Fail(
        Error::Wrap("parse current gid " + Quote(cur->gid), gid.error()));
  }
  return fsatomic::Ownership{*uid, *gid};
}

Result<int64_t> Accounts::resolveUserID(const std::string& owner) {
  if (owner.empty()) return Fail("owner is empty");
  if (auto n = parseDecimal(owner)) return *n;
  auto user = lookupUser(owner);
  if (!user)
    return Fail(Error::Wrap("lookup user " + Quote(owner), user.error()));
  auto uid = parseDecimal(user->uid);
  if (!uid) {
    return Fail(Error::Wrap("parse uid for user " + Quote(owner), uid.error()));
  }
  return *uid;
}

Result<int64_t> Accounts::resolveGroupID(const std::string& group) {
  if (group.empty()) return Fail("group is empty");
  if (auto n = parseDecimal(group)) return *n;
  auto gid_text = lookupGroup(group);
  if (!gid_text) {
    return Fail(Error::Wrap("lookup group " + Quote(group), gid_text.error()));
  }
  auto gid = parseDecimal(*gid_text);
  if (!gid) {
    return Fail(
        Error::Wrap("parse gid for group " + Quote(group), gid.error()));
  }
  return *gid;
}

Result<fsatomic::Ownership> Accounts::resolveOwnership(
    const std::string& owner, const std::string& group) {
  if (owner.empty()) {
    auto cur = currentUIDGID();
    if (!cur) return Fail(cur.error());
    if (group.empty()) return *cur;
    auto gid = resolveGroupID(group);
    if (!gid) return Fail(gid.error());
    return fsatomic::Ownership{cur->UID, *gid};
  }
  auto uid = resolveUserID(owner);
  if (!uid) return Fail(uid.error());
  if (!group.empty()) {
    auto gid = resolveGroupID(group);
    if (!gid) return Fail(gid.error());
    return fsatomic::Ownership{*uid, *gid};
  }
  // No group: the owner's primary group when the owner is a known user
  // name; a numeric owner or any lookup problem falls back to our own.
  if (auto user = lookupUser(owner); user && !user->gid.empty()) {
    if (auto gid = parseDecimal(user->gid))
      return fsatomic::Ownership{*uid, *gid};
  }
  auto cur = currentUIDGID();
  if (!cur) return Fail(cur.error());
  return fsatomic::Ownership{*uid, cur->GID};
}

}  // namespace corvane::agent
