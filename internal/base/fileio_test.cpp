#include "internal/base/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using testsupport::TempDir;

// Every kind of file a hostile user can put where the program expects a
// small regular file. None may block, grow without bound or be read
// through a link when links are refused.
TEST(ReadRegularFile, AcceptsOnlyBoundedRegularFiles) {
  TempDir tmp;
  testsupport::WriteFile(tmp.Join("small"), "0123456789");
  testsupport::WriteFile(tmp.Join("large"), std::string(11, 'x'));
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.Join("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(tmp.Join("small").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", tmp.Join("zero").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tmp.Join("sock");
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    const char* name;
    int flags;
    const char* want;  // content, or the error after "PATH: "
  } cases[] = {
      {"small", 0, "0123456789"},
      {"link", 0, "0123456789"},
      {"link", O_NOFOLLOW, "Too many levels of symbolic links"},
      {"large", 0, "file larger than 10 bytes"},
      {"fifo", 0, "not a regular file (FIFO)"},
      {"zero", 0, "not a regular file (character device)"},
      {"sock", 0, "not a regular file (socket)"},
      {"dir", 0, "Is a directory"},
      {"missing", 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Join(c.name);
    auto r = ReadRegularFile(path, 10, c.flags);
    if (r) {
      EXPECT_EQ(*r, c.want);
    } else {
      const std::string msg = r.error().message();
      EXPECT_TRUE(msg.ends_with(path + ": " + c.want)) << msg;
    }
  }
  close(sock);
}

// Opening a FIFO for reading releases a writer waiting in its own open: the
// one side effect of an open a test can watch. Nothing but a regular file
// may be opened, whether named directly or through a link.
TEST(ReadRegularFile, NeverOpensWhatIsNotARegularFile) {
  TempDir tmp;
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(fifo.c_str(), tmp.Join("link").c_str()), 0);
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);  // blocks until a reader
    opened = true;
    if (fd >= 0) close(fd);
  });
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    auto r = ReadRegularFile(tmp.Join(name), 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with("not a regular file (FIFO)"))
        << r.error().message();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened);
  const int release = open(fifo.c_str(), O_RDONLY);  // lets the writer go
  writer.join();
  close(release);
}

TEST(ReadRegularFile, KeepsErrnoOfAMissingFile) {
  TempDir tmp;
  auto r = ReadRegularFile(tmp.Join("missing"), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
  EXPECT_EQ(r.error().message(),
            "open " + tmp.Join("missing") + ": No such file or directory");
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // Larger than a pipe's buffer, so that the writes are partial and a
  // reader must drain while they go on.
  const std::string data(256 * 1024, 'a');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(rd.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  EXPECT_TRUE(WriteAll(wr.get(), data));
  ASSERT_TRUE(wr.Close());
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_FALSE(wr.valid());
}

TEST(WriteAll, AFailingWriteGivesItsErrno) {
  UniqueFd ro(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro.valid());
  EXPECT_EQ(WriteAllOrErrno(ro.get(), "x"), EBADF);
  EXPECT_EQ(WriteAllOrErrno(ro.get(), ""), 0);  // nothing to write, no call
  const Status st = WriteAll(ro.get(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno(), EBADF);
  EXPECT_EQ(st.error().message(), "Bad file descriptor");
}

}  // namespace
}  // namespace corvane
