#include "internal/crash/crashhandler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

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

// One object the loader had mapped at install time: what its "image" line
// needs, copied out of the loader's records (the handler reads none of
// them; an object unloaded since would leave them dangling). Its path is
// looked up in /proc/self/maps only when a report is written.
struct RawImage {
  uintptr_t addr;
  uintptr_t size;
  size_t id_off, id_len;  // its build id in Prepared::ids
  size_t name_off;        // the loader's name in Prepared::names, NUL-ended
  size_t path_off;        // handler: its mapped path in Resolved::paths ...
  size_t path_len;        // ... or 0 for none found
};
constexpr size_t kMaxImages = 512;
// The "image" lines stop at this many bytes, whole lines only.
constexpr size_t kMaxImageText = 32 * 1024;

// Everything the handler reads, prepared at install time. Static storage,
// never freed: a crash during exit (after static destructors) still finds
// it intact.
struct Prepared {
  int dir_fd = -1;  // the report's directory, opened at install time
  char name[NAME_MAX + 1];
  RawImage images[kMaxImages];
  size_t n_images;
  uint8_t ids[16 * 1024];
  size_t ids_len;
  char names[32 * 1024];
  size_t names_len;
};
// The handler's own working storage (not its stack, which is the small
// alternate one): the maps file read in pieces, and the paths found there.
struct Resolved {
  char maps[8 * 1024];
  char paths[64 * 1024];
  size_t paths_len;
};
Resolved g_resolved;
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
  // Each byte as two lower-case hex digits.
  void HexBytes(const uint8_t* p, size_t n) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      const char d[2] = {kDigits[p[i] >> 4], kDigits[p[i] & 0xF]};
      Bytes(d, 2);
    }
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

// Whether `c` is a lower-case hex digit, and its value in `v`.
bool hexDigit(char c, uintptr_t& v) {
  if (c >= '0' && c <= '9') {
    v = static_cast<uintptr_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = static_cast<uintptr_t>(c - 'a' + 10);
  } else {
    return false;
  }
  return true;
}

// One line of /proc/self/maps ("lo-hi perms offset dev inode   /path"):
// gives each image starting in [lo, hi) that has no path yet this line's
// path, copied to g_resolved.paths. Lines without a path are skipped.
void resolveLine(const char* line, size_t len) {
  uintptr_t lo = 0, hi = 0, d = 0;
  size_t i = 0;
  for (; i < len && hexDigit(line[i], d); ++i) lo = lo << 4 | d;
  if (i == 0 || i >= len || line[i] != '-') return;
  const size_t hi_from = ++i;
  for (; i < len && hexDigit(line[i], d); ++i) hi = hi << 4 | d;
  if (i == hi_from) return;
  for (; i + 1 < len && !(line[i] == ' ' && line[i + 1] == '/'); ++i) {
  }
  if (i + 1 >= len) return;
  const char* path = line + i + 1;
  size_t path_len = len - i - 1;
  // A file replaced since it was mapped (an upgrade of the package).
  constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLen = sizeof kDeleted - 1;
  if (path_len >= kDeletedLen &&
      std::memcmp(path + path_len - kDeletedLen, kDeleted, kDeletedLen) == 0) {
    path_len -= kDeletedLen;
  }
  for (size_t k = 0; k < g_prepared.n_images; ++k) {
    RawImage& img = g_prepared.images[k];
    if (img.path_len != 0 || img.id_len == 0 || img.addr < lo ||
        img.addr >= hi) {
      continue;
    }
    if (path_len > sizeof g_resolved.paths - g_resolved.paths_len) return;
    std::memcpy(g_resolved.paths + g_resolved.paths_len, path, path_len);
    img.path_off = g_resolved.paths_len;
    img.path_len = path_len;
    g_resolved.paths_len += path_len;
  }
}

// Names the images after the files the kernel maps them from (symbolic
// links resolved), as the error reports' images are named. Reads the maps
// file with read(2) in pieces; an image not found keeps the loader's name.
void resolvePaths() {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char* const buf = g_resolved.maps;
  size_t have = 0;
  bool skipping = false;  // inside a line longer than the buffer
  for (;;) {
    const ssize_t got = ::read(fd, buf + have, sizeof g_resolved.maps - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    size_t from = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      if (!skipping) resolveLine(buf + from, i - from);
      skipping = false;
      from = i + 1;
    }
    if (from == 0 && have == sizeof g_resolved.maps) {
      skipping = true;  // no path is that long: drop the line
      have = 0;
    } else {
      std::memmove(buf, buf + from, have - from);
      have -= from;
    }
  }
  if (have > 0 && !skipping) resolveLine(buf, have);
  ::close(fd);
}

// The "image" lines: each image with a build id, as many whole lines as
// fit in kMaxImageText.
void writeImages(ReportWriter& w) {
  w.Flush();  // the frames stay should reading the maps file fault
  resolvePaths();
  size_t written = 0;
  for (size_t k = 0; k < g_prepared.n_images; ++k) {
    const RawImage& img = g_prepared.images[k];
    // Without a build id the server cannot match the image to debug files.
    if (img.id_len == 0) continue;
    const char* path = img.path_len != 0 ? g_resolved.paths + img.path_off
                                         : g_prepared.names + img.name_off;
    const size_t path_len =
        img.path_len != 0 ? img.path_len : std::strlen(path);
    if (std::memchr(path, '\n', path_len) != nullptr) continue;
    char addr[kHexAddressMax];
    const size_t addr_len = FormatHexAddress(img.addr, addr);
    char size[24];
    size_t size_len = 0;
    for (uintptr_t v = img.size; size_len == 0 || v != 0; v /= 10) {
      size[size_len++] = static_cast<char>('0' + v % 10);
    }
    const size_t line_len = 6 + addr_len + 1 + size_len + 1 + 2 * img.id_len +
                            1 + stacktrace::kDebugIdSize + 1 + path_len + 1;
    if (written + line_len > kMaxImageText) break;
    written += line_len;
    w.Text("image ");
    w.Bytes(addr, addr_len);
    w.Text(" ");
    while (size_len > 0) w.Bytes(&size[--size_len], 1);
    w.Text(" ");
    const std::span<const uint8_t> id(g_prepared.ids + img.id_off, img.id_len);
    w.HexBytes(id.data(), id.size());
    w.Text(" ");
    char debug_id[stacktrace::kDebugIdSize];
    stacktrace::FormatDebugId(id, debug_id);
    w.Bytes(debug_id, sizeof debug_id);
    w.Text(" ");
    w.Bytes(path, path_len);
    w.Text("\n");
  }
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
    writeImages(w);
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

// Copies `n` bytes to the pool `pool` of `cap` bytes at `*len`; false
// when they do not fit.
bool addToPool(void* pool, size_t cap, size_t* len, const void* p, size_t n) {
  if (n > cap - *len) return false;
  std::memcpy(static_cast<char*>(pool) + *len, p, n);
  *len += n;
  return true;
}

// Runs under the loader's lock: copies what the "image" line of one object
// needs (the fields of stacktrace::loadedImages) and allocates nothing.
int snapshotImage(dl_phdr_info* info, size_t, void* data) noexcept {
  bool& first = *static_cast<bool*>(data);
  const bool is_main = first;
  first = false;
  if (g_prepared.n_images == kMaxImages) return 1;
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  char exe[PATH_MAX];
  if (name[0] == '\0') {
    if (!is_main) return 0;
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    name = exe;
  }
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  std::span<const uint8_t> id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<uintptr_t>(lo, ph.p_vaddr);
      hi = std::max<uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && id.empty()) {
      id = stacktrace::BuildIdNote(
          reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
          ph.p_memsz, ph.p_align);
    }
  }
  if (lo >= hi) return 0;
  RawImage img{};
  img.addr = info->dlpi_addr + lo;
  img.size = hi - lo;
  img.id_off = g_prepared.ids_len;
  img.name_off = g_prepared.names_len;
  if (!addToPool(g_prepared.ids, sizeof g_prepared.ids, &g_prepared.ids_len,
                 id.data(), id.size()) ||
      !addToPool(g_prepared.names, sizeof g_prepared.names,
                 &g_prepared.names_len, name, std::strlen(name) + 1)) {
    return 1;  // full: the images so far are kept
  }
  img.id_len = id.size();
  g_prepared.images[g_prepared.n_images++] = img;
  return 0;
}

// The images loaded now, for the "image" lines. Only copied here: this
// runs at every start, and formatting them (and finding their files) waits
// for a crash that almost never comes.
void prepareImages() {
  g_prepared.n_images = 0;
  g_prepared.ids_len = 0;
  g_prepared.names_len = 0;
  bool first = true;
  dl_iterate_phdr(snapshotImage, &first);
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
