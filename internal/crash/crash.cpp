#include "internal/crash/crash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/crash/crashhandler.hpp"
#include "internal/crash/crashreport.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace corvane::crash {
namespace {

constexpr const char* kReportName = "corvane-crash.txt";

// A real report is a few KiB: some frames and the loaded images.
constexpr size_t kMaxReportBytes = 64 << 10;

constexpr std::string_view kReportHeader = "corvane crash report\n";

// The report kReportName in the directory `dir`, shown as `path` in errors,
// accepted only as what the handler writes: a regular file (never through a
// link, never blocking) owned by this process's user, at most
// kMaxReportBytes, that parses as a report.
Result<CrashReport> readReport(int dir, const std::string& path) {
  auto fd = OpenForRead(dir, kReportName, O_NOFOLLOW, path);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
    return Fail("crash report " + path + " is owned by uid " +
                std::to_string(st.st_uid) + ", not by the agent's uid " +
                std::to_string(geteuid()));
  }
  auto text = ReadOpenRegularFile(fd->get(), path, kMaxReportBytes);
  if (!text) return Fail(text.error());
  CrashReport report = ParseCrashReport(*text);
  if (!text->starts_with(kReportHeader) || report.signal == 0) {
    return Fail("crash report " + path + " is not a crash report");
  }
  return report;
}

// The report's own fields for the log, never its text, and the frames as
// the event `parts` describes them, when the debug information named any:
// with corvane-dbgsym installed the journal says where the agent crashed.
std::vector<logging::Attr> reportAttrs(const CrashReport& r,
                                       const Json& parts) {
  std::vector<logging::Attr> attrs{{"signal", r.signal_name.empty()
                                                  ? std::string("unknown")
                                                  : r.signal_name}};
  if (r.address) attrs.emplace_back("address", HexAddress(*r.address));
  nlohmann::json frames = nlohmann::json::array();
  for (uintptr_t f : CrashedFrames(r)) frames.push_back(HexAddress(f));
  attrs.emplace_back("frames", std::move(frames));
  if (std::vector<std::string> stack = DescribeFrames(parts); !stack.empty()) {
    attrs.emplace_back("stack", nlohmann::json(std::move(stack)));
  }
  return attrs;
}

}  // namespace

std::string CrashReportPath(const std::string& state_path) {
  return fsatomic::DirName(state_path) + "/" + kReportName;
}

void InstallCrashHandler(const logging::Logger& log,
                         const std::string& state_path) {
  // The directory is resolved once, now, with the state file's rules; the
  // handler works relative to it and never looks a name up again.
  Status st = [&]() -> Status {
    auto dir = fsatomic::OpenDirSafely(fsatomic::DirName(state_path), 0755);
    if (!dir) return Fail(dir.error());
    return InstallFatalSignalHandler(std::move(*dir), kReportName);
  }();
  if (!st) log.Error("failed to install crash handler", {{"err", st.error()}});
}

void ReportPreviousCrash(const logging::Logger& log,
                         const std::string& state_path) {
  const std::string path = CrashReportPath(state_path);
  auto dir =
      fsatomic::OpenDirSafely(fsatomic::DirName(state_path), std::nullopt);
  if (!dir) {
    if (dir.error().sys_errno() != ENOENT) {
      log.Error("failed to read crash report",
                {{"path", path}, {"err", dir.error()}});
    }
    return;
  }
  auto report = readReport(dir->get(), path);
  if (!report && report.error().sys_errno() == ENOENT) return;
  if (report) {
    // Symbolised once, for the record and the event alike.
    const Json parts = CrashEventParts(*report);
    log.Error("previous run crashed", reportAttrs(*report, parts));
    CaptureCrash(parts);
  } else {
    log.Error("failed to read crash report",
              {{"path", path}, {"err", report.error()}});
  }
  // Only now: a report removed before it was handed over would be lost. A
  // report that is not one is removed too, so it is met once, not at every
  // start; an empty directory in its place goes the same way.
  if (unlinkat(dir->get(), kReportName, 0) != 0 && errno == EISDIR) {
    unlinkat(dir->get(), kReportName, AT_REMOVEDIR);
  }
}

}  // namespace corvane::crash
