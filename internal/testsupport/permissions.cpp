/*
 * Lets a test running as root meet permission failures, and makes what it then sees comparable.
 * Code to be refused access runs in a forked child that gives up root, and its text comes back to
 * the parent through a pipe. An access ACL can open one directory to that user, and the umask can
 * be held fixed for a scope. Directory listings and messages are put into a stable form.
 */
#include "internal/testsupport/permissions.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "internal/base/fileio.hpp"

namespace corvane::testsupport {
namespace {

[[noreturn]] void runChild(int out, const std::function<std::string()>& fn) {
  // Groups go first and the uid last: once the uid is no longer root, the process may not change
  // its groups.
  if (setgroups(0, nullptr) != 0 ||
      setresgid(kNobodyGID, kNobodyGID, kNobodyGID) != 0 ||
      setresuid(kNobodyUID, kNobodyUID, kNobodyUID) != 0) {
    // A failed write only shortens what the parent reads; the child has
    // nothing else to do with the error.
    (void)WriteAll(out, "cannot drop privileges");
    _exit(2);
  }
  (void)WriteAll(out, fn());  // as above
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be flushed twice.
  _exit(0);
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

bool GrantWriteACL(const std::string& dir, uid_t uid) {
  // The kernel's xattr form of an access ACL (linux/posix_acl_xattr.h):
  // a version, then {tag, permissions, id} entries in tag order.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  const auto bits = [&](int shift) {
    return static_cast<uint16_t>((st.st_mode >> shift) & 7);
  };
  const uint32_t version = 2;
  // For mode 0750 the owner entry gets 7, the owning group 5 and others 0. Entries that name no
  // particular user carry the id 0xFFFFFFFF.
  const Entry entries[] = {
      {0x01, bits(6), 0xFFFFFFFF},  // owner
      {0x02, 7, uid},               // the user granted rwx
      {0x04, bits(3), 0xFFFFFFFF},  // owning group
      {0x10, 7, 0xFFFFFFFF},        // mask
      {0x20, bits(0), 0xFFFFFFFF},  // others
  };
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return setxattr(dir.c_str(), "system.posix_acl_access", value.data(),
                  value.size(), 0) == 0;
}

std::string RunAsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return "";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    runChild(fds[1], fn);
  }
  // While the parent holds a write end, read never reports end of file. After a failed fork this
  // close ends the loop at once.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Drained before waitpid, since a child with more text than the pipe holds would block and never
  // exit.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return "";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "child as nobody failed (status " << status
                  << "): " << out;
  }
  return out;
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(old_); }

std::vector<std::string> ListWithPrefix(const std::string& dir,
                                        std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ScrubPaths(std::string text, const std::string& root,
                       std::string_view temp_prefix) {
  for (size_t at; (at = text.find(root)) != std::string::npos;) {
    text.replace(at, root.size(), "ROOT");
  }
  for (size_t at = 0; (at = text.find(temp_prefix, at)) != std::string::npos;) {
    at += temp_prefix.size();
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // With prefix "tmp." the text "tmp.123" has at 4 and end 7 and becomes "tmp.N"; a prefix
    // without digits stays.
    if (end > at) text.replace(at, end - at, "N");
  }
  return text;
}

}  // namespace corvane::testsupport
