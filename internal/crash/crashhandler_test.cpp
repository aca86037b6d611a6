#include "internal/crash/crashhandler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/stacktrace/stacktrace.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::crash {
namespace {

std::vector<std::string> imageLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("image ")) out.push_back(line);
  }
  return out;
}

// What the error reports say of the same images: the lines the report must
// carry, one for each image with a build id, its file as mapped.
std::vector<std::string> expectedImageLines() {
  std::vector<std::string> out;
  for (const stacktrace::LoadedImage& img : stacktrace::loadedImages()) {
    if (img.build_id.empty()) continue;
    out.push_back("image " + HexAddress(img.addr) + " " +
                  std::to_string(img.size) + " " + HexEncode(img.build_id) +
                  " " + stacktrace::debugIdFromBuildId(img.build_id) + " " +
                  img.file);
  }
  return out;
}

// A forked copy of this process, with the same images at the same
// addresses, installs the handler and dies of `sig`; the report it leaves
// names every image as the loader and the kernel see them here, links
// resolved (the libraries are loaded by names that are links).
TEST(FatalSignalHandler, ReportListsTheImagesAsMapped) {
  testsupport::TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    if (!InstallFatalSignalHandler(std::move(fd), "crash.report")) _exit(3);
    ::raise(SIGSEGV);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto text = ReadRegularFile(dir.Join("crash.report"), 1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->starts_with("corvane crash report\nsignal 11 SIGSEGV\n"))
      << *text;
  const std::vector<std::string> want = expectedImageLines();
  ASSERT_GE(want.size(), 2u);  // the test itself and the C library at least
  EXPECT_EQ(imageLines(*text), want) << *text;
  EXPECT_TRUE(text->ends_with("\n"));
}

}  // namespace
}  // namespace corvane::crash
