#include "internal/crash/crashhandler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/stacktrace/stacktrace.hpp"

namespace corvane::crash {
namespace {

struct CrashSignal {
  int number;
  const char* name;
};
constexpr CrashSignal kSignals[] = {{SIGSEGV, "SIGSEGV"},
                                    {SIGBUS, "SIGBUS"},
                                    {SIGILL, "SIGILL"},
                                    {SIGFPE, "SIGFPE"},
                                    {SIGABRT, "SIGABRT"}};

constexpr int kMaxFrames = 64;
// Room for the handler's frames, backtrace() and libgcc's unwinder.
constexpr size_t kAltStackSize = 64 * 1024;

// Everything the handler reads, prepared at install time. Static storage,
// never freed: a crash during exit (after static destructors) still finds
// it intact.
struct Prepared {
  int dir_fd = -1;  // the report's directory, opened at install time
  char name[NAME_MAX + 1];
  char images[32 * 1024];  // the "image ..." lines
  size_t images_len;
};
Prepared g_prepared;
std::atomic<bool> g_crashing{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "used from a signal handler");

// Buffered output to a descriptor with write(2) only.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}
  ~ReportWriter() { Flush(); }
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  void Bytes(const char* p, size_t n) {
    while (n > 0) {
      if (len_ == sizeof buf_) Flush();
      size_t take = n < sizeof buf_ - len_ ? n : sizeof buf_ - len_;
      std::memcpy(buf_ + len_, p, take);
      len_ += take;
      p += take;
      n -= take;
    }
  }
  void Text(const char* s) { Bytes(s, std::strlen(s)); }
  void Dec(uint64_t v, int min_digits = 1) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0) Bytes(&d[--n], 1);
  }
  void Hex(uintptr_t v) {
    char d[kHexAddressMax];
    Bytes(d, FormatHexAddress(v, d));
  }
  // Writes what is buffered; the line before a fault in the unwinder is
  // then already in the file.
  void Flush() {
    // A failed write is dropped: nothing more can be done from here.
    (void)WriteAllOrErrno(fd_, std::string_view(buf_, len_));
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[512];
  size_t len_ = 0;
};

uintptr_t interruptedPC(const void* uctx) {
  if (uctx == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Creates the report afresh, relative to the directory opened at install
// time, so no name on the way can be swapped: whatever is at the name now
// (a leftover report, a planted link, a FIFO, a hard link to someone
// else's file) is unlinked, and O_EXCL|O_NOFOLLOW then refuse anything
// planted in between, O_NONBLOCK any FIFO. All of it async-signal-safe.
int openReport() {
  ::unlinkat(g_prepared.dir_fd, g_prepared.name, 0);
  return ::openat(
      g_prepared.dir_fd, g_prepared.name,
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

void writeReport(int sig, const siginfo_t* info, const void* uctx) {
  if (g_prepared.dir_fd < 0) return;
  const int fd = openReport();
  if (fd < 0) return;
  {
    ReportWriter w(fd);
    w.Text("corvane crash report\nsignal ");
    w.Dec(static_cast<uint64_t>(sig));
    w.Text(" ");
    w.Text(CrashSignalName(sig));
    if (info != nullptr) {
      w.Text("\ncode ");
      if (info->si_code < 0) w.Text("-");
      w.Dec(static_cast<uint64_t>(info->si_code < 0 ? -info->si_code
                                                    : info->si_code));
      // si_addr means something only for faults the kernel raised.
      if (info->si_code > 0 && sig != SIGABRT) {
        w.Text("\naddress ");
        w.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
      }
    }
    w.Text("\npid ");
    w.Dec(static_cast<uint64_t>(::getpid()));
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
      w.Text("\ntime ");
      w.Dec(static_cast<uint64_t>(now.tv_sec));
      w.Text(".");
      w.Dec(static_cast<uint64_t>(now.tv_nsec), 9);
    }
    if (uintptr_t pc = interruptedPC(uctx); pc != 0) {
      w.Text("\npc ");
      w.Hex(pc);
    }
    w.Text("\n");
    w.Flush();
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < n; ++i) {
      w.Text("frame ");
      w.Hex(reinterpret_cast<uintptr_t>(frames[i]));
      w.Text("\n");
    }
    w.Bytes(g_prepared.images, g_prepared.images_len);
  }
  ::close(fd);
}

void onCrash(int sig, siginfo_t* info, void* uctx) {
  const int saved_errno = errno;
  if (g_crashing.exchange(true)) {
    // Another thread is writing the report and will end the process; a
    // second report would only overwrite it.
    struct timespec pause {
      0, 100'000'000
    };
    for (int i = 0; i < 100; ++i) ::nanosleep(&pause, nullptr);
  } else {
    writeReport(sig, info, uctx);
  }
  // SA_RESETHAND restored the default action on entry. The signal is
  // blocked while we run, so it is delivered, and ends the process, as soon
  // as we return; a fault that was not raised would recur anyway.
  ::raise(sig);
  errno = saved_errno;
}

// Copies `s` with its terminating NUL into `dst`; false when it does not fit.
bool copyTo(char* dst, size_t cap, const std::string& s) {
  if (s.size() + 1 > cap || s.find('\0') != std::string::npos) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

// The "image" lines, as many whole lines as fit: the fields of
// stacktrace::debugImages, formatted straight from the loader's list (this
// runs at every start; building the JSON first cost several times more).
void prepareImages() {
  std::string text;
  try {
    for (const stacktrace::LoadedImage& img : stacktrace::loadedImages()) {
      // Without a build id the server cannot match the image to debug files.
      if (img.build_id.empty() || img.file.find('\n') != std::string::npos) {
        continue;
      }
      std::string line =
          "image " + HexAddress(img.addr) + " " + std::to_string(img.size) +
          " " + HexEncode(img.build_id) + " " +
          stacktrace::debugIdFromBuildId(img.build_id) + " " + img.file + "\n";
      if (text.size() + line.size() > sizeof g_prepared.images) break;
      text += line;
    }
  } catch (const std::exception&) {
    // Without images the report still has its frames.
  }
  std::memcpy(g_prepared.images, text.data(), text.size());
  g_prepared.images_len = text.size();
}

// Keeps an alternate stack someone else set up (the sanitizers do) when it
// is large enough; otherwise maps one, never unmapped. A mapping rather than
// a static array: whoever replaces it later may unmap it.
Status ensureAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 &&
      !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize) {
    return {};
  }
  void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED)
    return Fail(Error::Wrap("map signal stack", Error::Errno(errno)));
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    const int err = errno;
    ::munmap(mem, kAltStackSize);
    return Fail(Error::Wrap("sigaltstack", Error::Errno(err)));
  }
  return {};
}

}  // namespace

const char* CrashSignalName(int sig) {
  for (const CrashSignal& s : kSignals) {
    if (s.number == sig) return s.name;
  }
  return "";
}

Status InstallFatalSignalHandler(UniqueFd dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos ||
      !copyTo(g_prepared.name, sizeof g_prepared.name, name)) {
    return Fail("invalid crash report name: " + name);
  }
  // A later call replaces the directory; the earlier one is kept open, as
  // the handler may be reading it on another thread right now.
  g_prepared.dir_fd = dir.release();
  prepareImages();
  // The first backtrace() loads libgcc_s; do it now, not in the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  if (Status st = ensureAltStack(); !st) return st;
  for (const CrashSignal& s : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = onCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(s.number, &sa, nullptr) != 0) {
      return Fail(
          Error::Wrap(std::string("sigaction ") + s.name, Error::Errno(errno)));
    }
  }
  return {};
}

}  // namespace corvane::crash
