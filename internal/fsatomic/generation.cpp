#include "internal/fsatomic/generation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/fileio.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace corvane::fsatomic {
namespace {

Status syncDir(int dir) {
  if (RetryEintr([&] { return fsync(dir); }) != 0) {
    return Fail(Error::Errno(errno));
  }
  return {};
}

// Removes `name` from `dir`; a name already gone is no error.
Status unlinkQuiet(int dir, const std::string& name) {
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno));
  }
  return {};
}

}  // namespace

std::string PreviousName(std::string_view name) {
  return std::string(kPreviousPrefix) + std::string(name);
}

Status RestorePrevious(const std::string& path, bool absent) {
  const std::string context = "restore " + path;
  auto dir = OpenDirSafely(DirName(path), std::nullopt);
  if (!dir) {
    // No directory: nothing was put there, so nothing is to be taken away.
    if (absent && dir.error().sys_errno() == ENOENT) return {};
    return Fail(Error::Wrap(context, dir.error()));
  }
  const std::string name = BaseName(path);
  const std::string prev = PreviousName(name);
  if (absent) {
    if (auto gone = unlinkQuiet(dir->get(), name); !gone) {
      return Fail(Error::Wrap(context, gone.error()));
    }
  } else if (RetryEintr([&] {
               return renameat(dir->get(), prev.c_str(), dir->get(),
                               name.c_str());
             }) != 0 &&
             errno != ENOENT) {
    return Fail(Error::Wrap(context, Error::Errno(errno)));
  }
  // A rename between two names of one inode does nothing at all, which is
  // what happens when the file was never replaced: the link must still go.
  if (auto gone = unlinkQuiet(dir->get(), prev); !gone) {
    return Fail(Error::Wrap(context, gone.error()));
  }
  if (auto synced = syncDir(dir->get()); !synced) {
    return Fail(Error::Wrap(context, synced.error()));
  }
  return {};
}

Status DropPrevious(const std::string& path) {
  const std::string context = "drop previous " + path;
  auto dir = OpenDirSafely(DirName(path), std::nullopt);
  if (!dir) {
    if (dir.error().sys_errno() == ENOENT) return {};
    return Fail(Error::Wrap(context, dir.error()));
  }
  const std::string prev = PreviousName(BaseName(path));
  if (auto gone = unlinkQuiet(dir->get(), prev); !gone) {
    return Fail(Error::Wrap(context, gone.error()));
  }
  (void)syncDir(dir->get());  // the link is gone either way
  return {};
}

bool HasPrevious(const std::string& path) {
  auto dir = OpenDirSafely(DirName(path), std::nullopt);
  if (!dir) return false;
  struct stat st;
  return fstatat(dir->get(), PreviousName(BaseName(path)).c_str(), &st,
                 AT_SYMLINK_NOFOLLOW) == 0;
}

Result<bool> IsPrevious(const std::string& path, bool absent) {
  const std::string context = "look at " + path;
  auto dir = OpenDirSafely(DirName(path), std::nullopt);
  if (!dir) {
    if (dir.error().sys_errno() == ENOENT) return absent;
    return Fail(Error::Wrap(context, dir.error()));
  }
  // Neither name is followed: a link put at either is not the file.
  const auto look = [&](
      const std::string& name) -> Result<std::optional<struct stat>> {
    struct stat st {};
    if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::optional<struct stat>(st);
    }
    if (errno == ENOENT) return std::optional<struct stat>();
    return Fail(Error::Wrap(context, Error::Errno(errno)));
  };
  const std::string name = BaseName(path);
  auto now = look(name);
  if (!now) return Fail(now.error());
  if (absent) return !now->has_value();
  auto prev = look(PreviousName(name));
  if (!prev) return Fail(prev.error());
  return now->has_value() && prev->has_value() &&
         (*now)->st_dev == (*prev)->st_dev && (*now)->st_ino == (*prev)->st_ino;
}

}  // namespace corvane::fsatomic
