// Helpers shared by the fuzz targets: a property check that stops the
// fuzzer with the failing input, and a scratch file for code that reads
// files by path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::fuzz {

// A broken property is a finding: print it and abort, so that libFuzzer
// saves the input as a crash artifact like any sanitizer report.
[[noreturn]] inline void propertyFailed(const char* cond, const char* file,
                                        int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, cond,
               detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                          \
  do {                                                                    \
    if (!(cond)) {                                                        \
      ::corvane::fuzz::propertyFailed(#cond, __FILE__, __LINE__, detail); \
    }                                                                     \
  } while (0)

// One file in a private temporary directory, rewritten for every input and
// removed (with the directory) when the process exits normally. The
// directory is in memory (/dev/shm) where possible: ext4 flushes a file
// truncated and rewritten at every close, which slows fuzzing a
// hundredfold.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name) {
    std::string tmpl = ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm/corvane-fuzz.XXXXXX"
                           : "/tmp/corvane-fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = std::move(tmpl);
    path_ = dir_ + "/" + std::string(name);
  }
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's contents with `data`; aborts on failure (the fuzzer
  // cannot do anything useful without the file).
  const std::string& Write(std::string_view data) {
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror("open scratch file");
      std::abort();
    }
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        std::perror("write scratch file");
        std::abort();
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return path_;
  }

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// `s` with every byte that is not printable ASCII as \xNN, for messages.
inline std::string Printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace corvane::fuzz
