#include "internal/run/process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/sentryx/sentryx.hpp"

namespace corvane::run {

// A descriptor 0, 1 or 2 that the caller left closed is opened on
// /dev/null: otherwise the first file the agent opens would take its
// number, and log lines or a child's output would be written into it.
// SIGPIPE is ignored so that a log reader that goes away costs log lines,
// not the cycle in progress (the files written, the services not yet told,
// the state not yet saved). The process is made non-dumpable: it holds
// private keys, so it leaves no core file and other processes of the same
// user cannot attach to it or read its memory. SIGUSR1 and SIGUSR2 mean
// nothing to the agent; their default action would end it, cycle and all,
// at a stray kill or a log rotation script's signal meant for another
// process.
void HardenProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {  // a lower number was free as well
      dup2(opened, fd);
      close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ExitWith(std::string_view text, int status) {
  // A failure is an error for the journal; the usage asked for is not.
  WriteStderr(text, status == kExitOK ? Priority::kInfo : Priority::kErr);
  std::exit(status);
}

void ExitPrinting(std::string_view text, int status) {
  (void)WriteAll(STDOUT_FILENO, text);  // nobody to tell if it fails
  std::exit(status);
}

void Abandon(ShutdownSteps& steps, std::string_view text) {
  steps.RunAll();
  ExitWith(text, kExitAbandoned);
}

// The exits with status 1 after start-up skip the shutdown steps. The
// error reporter is still given its 5 seconds first: with the asynchronous
// transport the reports of the very failure that ends the run would
// otherwise be lost.
void ExitSkippingShutdown(int status) {
  sentryx::Flush(std::chrono::seconds(5));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvane::run
