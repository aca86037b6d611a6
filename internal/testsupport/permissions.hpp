// Helpers for tests of file permissions and ownership: running code as an
// unprivileged user, so that failure paths guarded by permissions (an
// unwritable directory, a refused chown) can be reached while the tests run
// as root, and a fixed umask for the duration of a test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testsupport {

// uid and gid of the user "nobody" on Debian.
inline constexpr uid_t kNobodyUID = 65534;
inline constexpr gid_t kNobodyGID = 65534;

// Whether the test process may switch users (and chown files to nobody).
bool IsRoot();

// Runs `fn` in a forked child process under kNobodyUID/kNobodyGID without
// supplementary groups and returns the text `fn` returned. `fn` must not use
// gtest assertions; it runs in a separate process. Fails the current test
// when the child cannot drop its privileges or does not exit cleanly.
std::string RunAsNobody(const std::function<std::string()>& fn);

// Gives `uid` read, write and search rights on the directory `dir` through
// an access ACL entry (the directory's other bits unchanged; its group bits
// become the ACL's mask, rwx). False when the file system takes no ACL.
bool GrantWriteACL(const std::string& dir, uid_t uid);

// Sets the process umask and restores the previous one on destruction.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Names of the entries of `dir` that start with `prefix`, sorted.
std::vector<std::string> ListWithPrefix(const std::string& dir,
                                        std::string_view prefix);

// `text` with every `root` replaced by "ROOT" and every `temp_prefix`
// followed by digits replaced by `temp_prefix` + "N", so that messages
// naming randomly named temporary files can be compared exactly.
std::string ScrubPaths(std::string text, const std::string& root,
                       std::string_view temp_prefix);

}  // namespace corvane::testsupport
