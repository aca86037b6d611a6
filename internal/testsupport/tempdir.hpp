// A temporary directory for one test, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <string>
#include <string_view>

namespace corvane::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// Whole-file helpers for tests; they fail the current test on error.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data, int mode = 0644);

}  // namespace corvane::testsupport
