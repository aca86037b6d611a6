// A stand-in for systemctl: a shell script named `systemctl` in a bin
// directory of a TempDir, to be put first on PATH. Every invocation appends
// its arguments, joined by single blanks, as one line to a log file; an
// invocation whose joined arguments were registered with FailOn prints a
// line on standard error and exits with status 1.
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
  // e.g. FailOn("reload nginx.service").
  void FailOn(const std::string& args) const;
  // The invocations so far, one element per call, arguments blank-joined.
  std::vector<std::string> Calls() const;

 private:
  std::string bin_dir_;
  std::string log_path_;
  std::string fail_path_;
};

}  // namespace corvane::testsupport
