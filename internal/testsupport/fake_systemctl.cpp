#include "internal/testsupport/fake_systemctl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::testsupport {

FakeSystemctl::FakeSystemctl(const TempDir& dir)
    : bin_dir_(dir.Join("fake-bin")),
      log_path_(dir.Join("systemctl.calls")),
      fail_path_(dir.Join("systemctl.fail")) {
  // "$*" joins the arguments with blanks; grep -x matches whole lines only.
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> '" +
      log_path_ +
      "'\n"
      "if [ -f '" +
      fail_path_ + "' ] && grep -qxF -- \"$*\" '" + fail_path_ +
      "'; then\n"
      "  echo \"Job for $2 failed.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "exit 0\n";
  WriteFile(bin_dir_ + "/systemctl", script, 0755);
  WriteFile(log_path_, "");
}

std::string FakeSystemctl::PathValue() const {
  const char* path = std::getenv("PATH");
  return bin_dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

void FakeSystemctl::FailOn(const std::string& args) const {
  std::ofstream out(fail_path_, std::ios::app);
  out << args << '\n';
  if (!out) ADD_FAILURE() << "cannot write " << fail_path_;
}

std::vector<std::string> FakeSystemctl::Calls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadFile(log_path_));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace corvane::testsupport
