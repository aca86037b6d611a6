/*
 * Generates a shell script that plays systemctl and steers it through small files in the test's
 * directory. The methods here write those files and each run of the script reads them afresh, so a
 * setting reaches processes started later without any other channel. The script logs first, then
 * waits, then fails or answers, so a hanging or failing call is already in the log.
 */
#include "internal/testsupport/fake_systemctl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::testsupport {

// Paths are pasted between single quotes, so the directory's path must hold none. The one-time
// failure list is consulted before the lasting one, and a hit removes every equal line:
// registering the same call twice with FailOnce still gives one failure. The unit is the fourth
// argument, as in `show -p ActiveState web.service`.
FakeSystemctl::FakeSystemctl(const TempDir& dir)
    : bin_dir_(dir.Join("fake-bin")),
      log_path_(dir.Join("systemctl.calls")),
      fail_path_(dir.Join("systemctl.fail")),
      fail_once_path_(dir.Join("systemctl.fail-once")),
      hang_path_(dir.Join("systemctl.hang")),
      release_path_(dir.Join("systemctl.release")),
      state_prefix_(dir.Join("systemctl.state.")) {
  // "$*" joins the arguments with blanks; grep -x matches whole lines only.
  // Programs other than systemctl log their own name first.
  const std::string script =
      "#!/bin/sh\n"
      "name=${0##*/}\n"
      "if [ \"$name\" = systemctl ]; then line=\"$*\"; "
      "else line=\"$name${*:+ $*}\"; fi\n"
      "printf '%s\\n' \"$line\" >> '" +
      log_path_ +
      "'\n"
      "if [ -f '" +
      hang_path_ + "' ] && grep -qxF -- \"$line\" '" + hang_path_ +
      "'; then\n"
      "  n=0\n"
      "  while [ ! -f '" +
      release_path_ +
      "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
      "fi\n"
      "once='" +
      fail_once_path_ +
      "'\n"
      "if [ -f \"$once\" ] && grep -qxF -- \"$line\" \"$once\"; then\n"
      "  grep -vxF -- \"$line\" \"$once\" > \"$once.new\"\n"
      "  mv \"$once.new\" \"$once\"\n"
      "  echo \"Job for $2 failed.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "if [ -f '" +
      fail_path_ + "' ] && grep -qxF -- \"$line\" '" + fail_path_ +
      "'; then\n"
      "  echo \"Job for $2 failed.\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "if [ \"$name\" = systemctl ] && [ \"$1\" = show ]; then\n"
      "  state='" +
      state_prefix_ +
      "'\"$4\"\n"
      "  if [ -f \"$state.once\" ]; then cat \"$state.once\"; rm "
      "\"$state.once\";\n"
      "  elif [ -f \"$state\" ]; then cat \"$state\"; else\n"
      "    printf 'ActiveState=active\\nSubState=running\\nResult=success\\n'\n"
      "  fi\n"
      "  if [ -f \"$state.second\" ]; then mv \"$state.second\" "
      "\"$state.once\"; fi\n"
      "fi\n"
      "exit 0\n";
  WriteFile(bin_dir_ + "/systemctl", script, 0755);
  // The log exists from the start, so Calls has a file to read before anything ran.
  WriteFile(log_path_, "");
}

std::string FakeSystemctl::PathValue() const {
  const char* path = std::getenv("PATH");
  return bin_dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Appending lets registrations add up, one line per call to match.
void FakeSystemctl::FailOn(const std::string& args) const {
  std::ofstream out(fail_path_, std::ios::app);
  out << args << '\n';
  if (!out) ADD_FAILURE() << "cannot write " << fail_path_;
}

void FakeSystemctl::FailOnce(const std::string& args) const {
  std::ofstream out(fail_once_path_, std::ios::app);
  out << args << '\n';
  if (!out) ADD_FAILURE() << "cannot write " << fail_once_path_;
}

void FakeSystemctl::HangOn(const std::string& args) const {
  std::ofstream out(hang_path_, std::ios::app);
  out << args << '\n';
  if (!out) ADD_FAILURE() << "cannot write " << hang_path_;
}

void FakeSystemctl::Release() const { WriteFile(release_path_, ""); }

void FakeSystemctl::SetState(const std::string& unit, const std::string& active,
                             const std::string& sub, const std::string& result,
                             For how_long) const {
  // The script renames ".second" to ".once" after answering a query. With kSecondOnly, query 1
  // gets the lasting answer, query 2 the special one, which is then deleted, and query 3 the
  // lasting one again.
  const char* suffix = how_long == For::kOnce         ? ".once"
                       : how_long == For::kSecondOnly ? ".second"
                                                      : "";
  WriteFile(state_prefix_ + unit + suffix, "ActiveState=" + active +
                                               "\nSubState=" + sub +
                                               "\nResult=" + result + "\n");
}

void FakeSystemctl::AddCommand(const std::string& name) const {
  const std::string link = bin_dir_ + "/" + name;
  // The target is relative to the link's own directory. The script takes its name from the link it
  // was started through; adding a name twice fails the test.
  if (::symlink("systemctl", link.c_str()) != 0) {
    ADD_FAILURE() << "cannot make " << link;
  }
}

std::vector<std::string> FakeSystemctl::Calls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadFile(log_path_));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> FakeSystemctl::Actions() const {
  std::vector<std::string> out;
  for (std::string& c : Calls()) {
    // Calls() returns a temporary that lives as long as the loop, so its strings can be moved out.
    if (!c.starts_with("show ")) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace corvane::testsupport
