// corvane-crashme REPORT_PATH HOW: installs the crash handler with
// REPORT_PATH, prints "installed" on standard output and then dies the way
// HOW names, as real faults do, not by sending itself the signal:
//   segv   a store through a null pointer          (SIGSEGV)
//   bus    a read of a mapped page past a file's end (SIGBUS)
//   ill    an undefined instruction                 (SIGILL)
//   fpe    an integer division by zero              (SIGFPE)
//   abort  std::abort(), as std::terminate does      (SIGABRT)
//   none   exits with status 0 (no crash, no report)
// Built with the tests only; the product has no way to crash on request.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/crash/crashhandler.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace {

// The sanitizers would report these faults themselves instead of letting
// them happen; the point is the real signal.
#define CORVANE_REAL_FAULT \
  [[gnu::noinline]] __attribute__((no_sanitize("address", "undefined")))

CORVANE_REAL_FAULT void storeThroughNull() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

CORVANE_REAL_FAULT void readPastMappedEnd() {
  char path[] = "/tmp/corvane-crashme-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  unlink(path);
  // An empty file mapped for one page: touching it is a bus error.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return;
  std::printf("%d\n", *static_cast<volatile char*>(page));
}

CORVANE_REAL_FAULT void undefinedInstruction() { __builtin_trap(); }

CORVANE_REAL_FAULT int divideByZero() {
  // Both volatile: 1 / x would be folded into a comparison.
  volatile int dividend = 7, zero = 0;
  return dividend / zero;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvane-crashme REPORT_PATH HOW\n");
    return 2;
  }
  // As the agent does: the directory is opened (and made) once, here.
  const std::string report = argv[1];
  auto dir = corvane::fsatomic::OpenDirSafely(
      corvane::fsatomic::DirName(report), 0755);
  if (!dir) {
    std::fprintf(stderr, "install: %s\n", dir.error().message().c_str());
    return 1;
  }
  if (auto st = corvane::crash::InstallFatalSignalHandler(
          std::move(*dir), corvane::fsatomic::BaseName(report));
      !st) {
    std::fprintf(stderr, "install: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("installed\n");
  std::fflush(stdout);
  const std::string_view how = argv[2];
  if (how == "segv") storeThroughNull();
  if (how == "bus") readPastMappedEnd();
  if (how == "ill") undefinedInstruction();
  if (how == "fpe") std::printf("%d\n", divideByZero());
  if (how == "abort") std::abort();
  if (how == "none") return 0;
  std::fprintf(stderr, "did not crash: %s\n", argv[2]);
  return 1;
}
