// A stand-in for systemctl: a shell script named `systemctl` in a bin
// directory of a TempDir, to be put first on PATH. Every invocation appends
// its arguments, joined by single blanks, as one line to a log file; an
// invocation whose joined arguments were registered with FailOn prints a
// line on standard error and exits with status 1.
//
// `systemctl show -p ... UNIT` answers with the unit's state, by default
// "ActiveState=active", "SubState=running", "Result=success" on three
// lines, or what SetState gave it. Other programs (a consumer test such as
// `nginx -t`) can be put beside it with AddCommand: they log and fail the
// same way, their lines starting with their own name.
#pragma once

#include <string>
#include <vector>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::testsupport {

class FakeSystemctl {
 public:
  // Creates DIR/fake-bin/systemctl and its log and failure list in DIR.
  explicit FakeSystemctl(const TempDir& dir);

  const std::string& bin_dir() const { return bin_dir_; }
  // bin_dir() followed by the current PATH: the value for a child's PATH.
  std::string PathValue() const;

  // Makes every later invocation with exactly these arguments fail,
  // e.g. FailOn("reload nginx.service"), FailOn("nginx -t").
  void FailOn(const std::string& args) const;
  // FailOn for the next such invocation only: a new file refused, the
  // old one accepted again.
  void FailOnce(const std::string& args) const;
  // Makes every later invocation with exactly these arguments wait (after
  // it was logged) until Release, or 30 s at most, then go on as usual:
  // an action that hangs, or the moment to kill the agent in the middle of
  // one.
  void HangOn(const std::string& args) const;
  // Ends the waits of HangOn, now and from now on.
  void Release() const;
  // What `show` answers for `unit` from now on, or with kOnce for the next
  // query only (then the earlier answer again), or with kSecondOnly for
  // the query after the next only.
  enum class For { kEver, kOnce, kSecondOnly };
  void SetState(const std::string& unit, const std::string& active,
                const std::string& sub, const std::string& result,
                For how_long = For::kEver) const;
  // A program `name` beside systemctl that logs "NAME ARGS" and fails as
  // FailOn says.
  void AddCommand(const std::string& name) const;
  // The invocations so far, one element per call, arguments blank-joined.
  std::vector<std::string> Calls() const;
  // Calls() without the `show` queries.
  std::vector<std::string> Actions() const;

 private:
  std::string bin_dir_;
  std::string log_path_;
  std::string fail_path_;
  std::string fail_once_path_;
  std::string hang_path_;
  std::string release_path_;
  std::string state_prefix_;
};

}  // namespace corvane::testsupport
