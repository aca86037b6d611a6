/*
 * Gives a test a uniquely named directory that lives as long as its object, and reads or writes
 * whole files, reporting errors as test failures.
 */
#include "internal/testsupport/tempdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data, int mode) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also sees errors that only show then.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
  // Set explicitly because the umask limits a new file's mode and an existing file keeps its old
  // one.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace corvane::testsupport
