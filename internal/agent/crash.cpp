/*
 * Carries a crash of one run over to a later one: the handler gets a path beside the state file,
 * and a later call reads the report there, logs it, hands it to the error reporter and deletes it.
 */
#include "internal/agent/crash.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/fsatomic/fileutil.hpp"
#include "internal/sentryx/crashhandler.hpp"
#include "internal/sentryx/crashreport.hpp"

namespace corvane::agent {

std::string CrashReportPath(const std::string& state_path) {
  return fsatomic::DirName(state_path) + "/corvane-crash.txt";
}

void InstallCrashHandler(const logging::Logger& log, const std::string& state_path) {
  // A failure is only logged; the caller is not told.
  if (Status st = sentryx::InstallCrashHandler(CrashReportPath(state_path)); !st) {
    log.Error("failed to install crash handler", {{"err", st.error()}});
  }
}

void ReportPreviousCrash(const logging::Logger& log, const std::string& state_path) {
  const std::string path = CrashReportPath(state_path);
  Result<std::string> text = fsatomic::ReadFile(path);
  if (!text) {
    // ENOENT means no report was left, so it stays silent.
    if (text.error().sys_errno() != ENOENT) {
      log.Error("failed to read crash report", {{"path", path}, {"err", text.error()}});
    }
    return;
  }
  const sentryx::CrashReport report = sentryx::ParseCrashReport(*text);
  // The whole text is logged, so it outlives the file.
  log.Error("previous run crashed", {{"signal", report.signal_name.empty()
                                                    ? std::string("unknown")
                                                    : report.signal_name},
                                     {"report", *text}});
  sentryx::CaptureCrash(report);
  // Only now: a report removed before it was handed over would be lost.
  ::unlink(path.c_str());
}

}  // namespace corvane::agent
