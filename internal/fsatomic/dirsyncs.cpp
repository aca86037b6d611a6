#include "internal/fsatomic/dirsyncs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace corvane::fsatomic {

DirSyncs::~DirSyncs() { SyncAll(); }

void DirSyncs::owe(const std::string& name, int dir) {
  if (!dirs_.contains(name)) {
    dirs_.emplace(name, UniqueFd(fcntl(dir, F_DUPFD_CLOEXEC, 0)));
  }
}

void DirSyncs::SyncAll() {
  // Failures are dropped (see the header): the files are in place.
  for (const auto& [name, fd] : std::exchange(dirs_, {})) {
    if (fd.valid()) RetryEintr([&] { return fsync(fd.get()); });
  }
}

}  // namespace corvane::fsatomic
