// diskfloor: the least work a program must do to replace COUNT files of
// SIZE bytes durably, used by bench/run as the floor the agent's changed
// cycle is compared with. For each file: create a temporary file
// exclusively in DIR, write SIZE bytes, fsync, close, rename it onto
// DIR/fNNNN; then fsync DIR once, so that the renames are durable too.
// Nothing else: no reads, no digests, no chmod, no network.
//
//   diskfloor DIR COUNT SIZE
//
// DIR must exist. Exits 0 on success, 1 with a message on standard error on
// the first failure, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "diskfloor: %s: %s\n", what.c_str(),
               std::strerror(errno));
  return 1;
}

bool parseCount(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int replaceFile(const std::string& dir, long i, const std::string& data) {
  const std::string tmp = dir + "/.tmp-floor-" + std::to_string(i);
  char name[32];
  std::snprintf(name, sizeof name, "/f%04ld", i);
  const std::string path = dir + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + tmp);
  if (!writeAll(fd, data) || ::fsync(fd) != 0) {
    int rc = fail("write " + tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return rc;
  }
  if (::close(fd) != 0) return fail("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0, size = 0;
  if (argc != 4 || !parseCount(argv[2], count) || !parseCount(argv[3], size)) {
    std::fputs("usage: diskfloor DIR COUNT SIZE\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  // PEM-like content: printable lines, different in every run so that no
  // layer below can skip a write as unchanged.
  std::string data(static_cast<size_t>(size), 'A');
  for (size_t j = 63; j < data.size(); j += 64) data[j] = '\n';
  const std::string stamp = std::to_string(::getpid());
  data.replace(0, std::min(stamp.size(), data.size()),
               stamp.substr(0, data.size()));

  for (long i = 0; i < count; ++i) {
    if (int rc = replaceFile(dir, i, data); rc != 0) return rc;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("open " + dir);
  if (::fsync(dfd) != 0) {
    int rc = fail("fsync " + dir);
    ::close(dfd);
    return rc;
  }
  ::close(dfd);
  return 0;
}
