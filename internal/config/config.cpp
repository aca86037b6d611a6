#include "internal/config/config.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.hpp"

namespace corvane::config {
namespace {

// Closes the descriptor on every path out of readFile.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::Path("open", path, err));
  }
  FileCloser closer(fd);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(Error::Path("read", path, err));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

bool validAction(const std::string& action) {
  return action.empty() || action == "none" || action == "reload" ||
         action == "restart" || action == "reload_or_restart";
}

// The checks of one certificate entry, appended to `errs`.
void validateEntry(const SSLConfig& e, size_t i, std::vector<Error>& errs) {
  const std::string at = "ssl[" + std::to_string(i) + "]";
  if (e.Name.empty()) errs.emplace_back(at + ".name is required");
  // With path.full set the bundle layout is used, whatever cert, key and
  // key_first say.
  if (e.Path.Full.empty()) {
    if (e.Path.Cert.empty() || e.Path.Key.empty()) {
      errs.emplace_back(
          at + ".path: either full is set OR both cert and key are required");
    }
    if (e.KeyFirst) {
      errs.emplace_back(at + ".key_first is only valid when path.full is set");
    }
  }
  for (size_t j = 0; j < e.Service.size(); ++j) {
    const Service& s = e.Service[j];
    const std::string svc = at + ".service[" + std::to_string(j) + "]";
    if (s.Name.empty()) errs.emplace_back(svc + ".name is required");
    if (!validAction(s.Action)) {
      errs.emplace_back(svc + ".action invalid: " + Quote(s.Action));
    }
    // systemctl would read such a name as one of its own options.
    if (s.Name.starts_with('-')) {
      errs.emplace_back(svc + ".name must not start with \"-\"");
    }
  }
}

}  // namespace

void Config::applyDefaults() {
  // Zero means "not set"; negative values are left for validate to reject.
  if (Server.Timeout.ns == 0) Server.Timeout = Duration::Seconds(10);
  if (PollInterval.ns == 0) PollInterval = Duration::Seconds(300);

  // Only absent options are filled: an explicit false, 0 or "" stays.
  SentryConfig& s = Sentry;
  if (!s.Debug) s.Debug = false;
  if (!s.StackTrace) s.StackTrace = true;
  if (!s.Sample) s.Sample = 1.0;
  if (!s.Tracing) s.Tracing = true;
  if (!s.DefaultPII) s.DefaultPII = true;
  if (!s.Release) s.Release = "v1.0.0";
  if (!s.Environment) s.Environment = "production";
  if (!s.Logs) s.Logs = true;
  if (!s.SyncTransport) s.SyncTransport = true;

  for (SSLConfig& e : SSL) {
    if (e.Access.Permissions.Mode == 0) e.Access.Permissions.Mode = 0600;
    for (Service& svc : e.Service) {
      // Only the exactly empty action: blanks are kept for validate to flag.
      if (svc.Action.empty()) svc.Action = "reload_or_restart";
    }
  }
}

Status Config::validate() const {
  std::vector<Error> errs;
  if (Server.BaseURL.empty()) errs.emplace_back("server.base_url is required");
  if (Server.Timeout.ns <= 0) errs.emplace_back("server.timeout must be > 0");
  if (PollInterval.ns <= 0) errs.emplace_back("poll_interval must be > 0");
  if (SSL.empty()) errs.emplace_back("ssl list must not be empty");
  for (size_t i = 0; i < SSL.size(); ++i) validateEntry(SSL[i], i, errs);
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

Result<Config> Load(const std::string& path) {
  Result<Config> cfg = [&]() -> Result<Config> {
    auto text = readFile(path);
    if (!text) return Fail(text.error());
    return Decode(*text);
  }();
  // The YAML parser's document takes about 5 KiB per certificate entry and
  // is gone now, but its memory stays in the heap, pinned by the records
  // decoded in between; a long-running agent would carry megabytes it never
  // uses again. Hand the free pages back.
  malloc_trim(0);
  if (!cfg) return Fail(cfg.error());
  cfg->applyDefaults();
  if (auto st = cfg->validate(); !st) return Fail(st.error());
  return cfg;
}

}  // namespace corvane::config
