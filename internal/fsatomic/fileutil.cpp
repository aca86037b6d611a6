#include "internal/fsatomic/fileutil.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "internal/base/random.hpp"

namespace corvane::fsatomic {
namespace {

// Tries with a fresh random name when a temporary name is already taken;
// with 64 random bits a second collision means something else is wrong.
constexpr int kTempAttempts = 16;

// The kernel's own limit on symbolic links in one lookup.
constexpr int kMaxLinks = 40;

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A directory reached by the walk: an O_PATH descriptor (which needs only
// search permission on the way), its owner, and the path it is shown as.
struct Dir {
  UniqueFd fd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string shown;
};

Error unsafe(const std::string& shown, std::string_view what, uid_t owner,
             std::string_view link, uid_t in) {
  std::string msg = "unsafe path " + shown + ": ";
  if (link.empty()) {
    msg += std::string(what) + " owned by uid " + std::to_string(owner) +
           " in a directory owned by uid " + std::to_string(in);
  } else {
    msg += "symbolic link owned by uid " + std::to_string(in) + " leads to a " +
           std::string(what) + " owned by uid " + std::to_string(owner);
  }
  return Error(std::move(msg), std::string(kUnsafePathKind));
}

// Root's directories may lead anywhere, and so may our own (an agent not
// running as root is only ever misled into what it may do anyway);
// another user's directory only to what that user owns.
bool unsafeTransition(uid_t from, uid_t to) {
  return from != 0 && from != geteuid() && from != to;
}

// Where a walk starts: `from` is "/" or ".".
Result<Dir> openStart(const char* from, const std::string& shown) {
  Dir d;
  d.shown = shown;
  d.fd = UniqueFd(
      RetryEintr([&] { return open(from, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  struct stat st;
  if (!d.fd.valid() || fstat(d.fd.get(), &st) != 0) {
    return Fail(Error::Path("open", from, errno));
  }
  d.uid = st.st_uid;
  d.gid = st.st_gid;
  return d;
}

// Whether a walk may create the components it misses (when the Walker was
// given a mode to create them with).
enum class Creation { kAllowed, kNever };

class Walker {
 public:
  Walker(std::optional<mode_t> create, std::vector<std::string>* created)
      : create_(create), created_(created) {}

  // Walks `rel` from `start`.
  Result<Dir> walk(Dir cur, std::string_view rel, Creation creation) {
    while (!rel.empty()) {
      const size_t slash = rel.find('/');
      const std::string name(rel.substr(0, slash));
      rel = slash == std::string_view::npos ? std::string_view()
                                            : rel.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      auto next = step(cur, name, creation);
      if (!next) return Fail(next.error());
      cur = std::move(*next);
    }
    return cur;
  }

 private:
  Result<Dir> step(Dir& cur, const std::string& name, Creation creation) {
    const std::string shown = joinPath(cur.shown, name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd fd(RetryEintr([&] {
        return openat(cur.fd.get(), name.c_str(),
                      O_PATH | O_NOFOLLOW | O_CLOEXEC);
      }));
      if (!fd.valid()) {
        const int err = errno;
        if (err != ENOENT || creation == Creation::kNever || !create_) {
          return Fail(Error::Path("open", shown, err));
        }
        auto made = makeDir(cur, name, shown);
        if (made) return made;
        if (made.error().sys_errno() != EEXIST) return made;
        continue;  // someone else made it meanwhile: look at what it is
      }
      struct stat st;
      if (fstat(fd.get(), &st) != 0)
        return Fail(Error::Path("open", shown, errno));
      if (S_ISLNK(st.st_mode)) return follow(cur, std::move(fd), st, shown);
      if (!S_ISDIR(st.st_mode))
        return Fail(Error::Path("mkdir", shown, ENOTDIR));
      if (unsafeTransition(cur.uid, st.st_uid)) {
        return Fail(unsafe(shown, "directory", st.st_uid, "", cur.uid));
      }
      return Dir{std::move(fd), st.st_uid, st.st_gid, shown};
    }
    return Fail(Error::Path("mkdir", shown, EEXIST));
  }

  // Creates `name` in `cur`. A directory made here is safe by construction
  // (opened without following links, and checked to be ours); inside
  // another user's directory it is handed to that user, who could have made
  // it anyway, so that later walks meet no transition to root there.
  Result<Dir> makeDir(Dir& cur, const std::string& name,
                      const std::string& shown) {
    if (RetryEintr([&] {
          return mkdirat(cur.fd.get(), name.c_str(), *create_);
        }) != 0) {
      return Fail(Error::Path("mkdir", shown, errno));
    }
    if (created_ != nullptr) created_->push_back(shown);
    UniqueFd fd(RetryEintr([&] {
      return openat(cur.fd.get(), name.c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
      return Fail(Error::Path("open", shown, errno));
    }
    if (st.st_uid != geteuid()) {  // replaced between mkdirat and openat
      return Fail(unsafe(shown, "directory", st.st_uid, "", cur.uid));
    }
    if (cur.uid != 0 && cur.uid != st.st_uid) {
      if (fchownat(fd.get(), "", cur.uid, cur.gid, AT_EMPTY_PATH) != 0) {
        return Fail(Error::Path("chown", shown, errno));
      }
      st.st_uid = cur.uid;
      st.st_gid = cur.gid;
    }
    return Dir{std::move(fd), st.st_uid, st.st_gid, shown};
  }

  Result<Dir> follow(Dir& cur, UniqueFd link, const struct stat& lst,
                     const std::string& shown) {
    if (unsafeTransition(cur.uid, lst.st_uid)) {
      return Fail(unsafe(shown, "symbolic link", lst.st_uid, "", cur.uid));
    }
    if (++links_ > kMaxLinks) return Fail(Error::Path("open", shown, ELOOP));
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(link.get(), "", buf, sizeof buf);
    if (n < 0) return Fail(Error::Path("open", shown, errno));
    if (static_cast<size_t>(n) >= sizeof buf) {
      return Fail(Error::Path("open", shown, ENAMETOOLONG));
    }
    const std::string target(buf, static_cast<size_t>(n));
    Result<Dir> start =
        target.starts_with('/') ? openStart("/", shown) : reopen(cur, shown);
    if (!start) return start;
    // Nothing is created through a link: where it points is not ours to
    // shape.
    auto reached = walk(std::move(*start), target, Creation::kNever);
    if (!reached) return reached;
    // The link passed above, so it is the directory owner's; what it
    // leads to must be theirs too.
    if (unsafeTransition(cur.uid, reached->uid)) {
      return Fail(unsafe(shown, "directory", reached->uid, "link", lst.st_uid));
    }
    reached->shown = shown;
    return reached;
  }

  static Result<Dir> reopen(const Dir& d, const std::string& shown) {
    Dir copy{UniqueFd(fcntl(d.fd.get(), F_DUPFD_CLOEXEC, 0)), d.uid, d.gid,
             shown};
    if (!copy.fd.valid()) return Fail(Error::Path("open", d.shown, errno));
    return copy;
  }

  std::optional<mode_t> create_;
  std::vector<std::string>* created_;  // where made directories are noted
  int links_ = 0;
};

struct TempFile {
  UniqueFd fd;
  std::string name;
};

// Creates PREFIX<random> in `dir` for writing, mode 0600. O_EXCL and
// O_NOFOLLOW make sure the name is ours alone: an existing file or a planted
// symbolic link is never opened.
Result<TempFile> createTemp(int dir, const std::string& dir_path,
                            std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    // Random, so that other users of a shared directory cannot predict
    // the name and take it first.
    std::string name = std::string(prefix) + std::to_string(Random64());
    const int fd = RetryEintr([&] {
      return openat(dir, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(name)};
    const int err = errno;
    if (err != EEXIST || attempt == kTempAttempts) {
      return Fail(Error::Path("open", joinPath(dir_path, name), err));
    }
  }
}

Status fsyncFd(int fd) {
  if (RetryEintr([&] { return fsync(fd); }) != 0) {
    return Fail(Error::Errno(errno));
  }
  return {};
}

// Ids outside uid_t are refused rather than truncated, which could hand the
// file to an unrelated user such as root. -1 stays -1: no change.
bool idsInRange(const Ownership& own) {
  constexpr int64_t kMaxId = std::numeric_limits<uid_t>::max() - 1;
  return own.UID >= -1 && own.UID <= kMaxId && own.GID >= -1 &&
         own.GID <= kMaxId;
}

// On the open file, never on a name. An id of -1 leaves that id unchanged.
Status chownFd(int fd, const std::string& shown, const Ownership& own) {
  if (!idsInRange(own)) return Fail(Error::Path("chown", shown, EINVAL));
  const auto uid = static_cast<uid_t>(own.UID);
  const auto gid = static_cast<gid_t>(own.GID);
  if (RetryEintr([&] { return fchown(fd, uid, gid); }) != 0) {
    return Fail(Error::Path("chown", shown, errno));
  }
  return {};
}

// chmod through an O_PATH descriptor, which fchmod refuses: the kernel's
// link for the descriptor names the very inode that was looked at, so no
// name is resolved again (what glibc's fchmodat does for
// AT_SYMLINK_NOFOLLOW, without its second lookup of the name).
Status chmodPathFd(int fd, const std::string& shown, mode_t mode) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (RetryEintr([&] { return fchmodat(AT_FDCWD, self.c_str(), mode, 0); }) !=
      0) {
    return Fail(Error::Path("chmod", shown, errno));
  }
  return {};
}

// A descriptor fsync accepts for `dir` (an O_PATH one does not); the O_PATH
// descriptor itself when the directory cannot be read.
UniqueFd syncable(UniqueFd dir) {
  UniqueFd rd(RetryEintr([&] {
    return openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  return rd.valid() ? std::move(rd) : std::move(dir);
}

}  // namespace

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(trimTrailingSlashes(path.substr(0, slash)));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

Result<UniqueFd> OpenDirSafely(const std::string& dir,
                               std::optional<mode_t> create_mode,
                               std::vector<std::string>* created) {
  const bool absolute = dir.starts_with('/');
  const char* from = absolute ? "/" : ".";
  auto start = openStart(from, from);
  if (!start) return Fail(start.error());
  // Relative paths are shown as given: "temp", not "./temp".
  if (!absolute) start->shown = "";
  Walker walker(create_mode, created);
  auto reached = walker.walk(std::move(*start), dir, Creation::kAllowed);
  if (!reached) return Fail(reached.error());
  return syncable(std::move(reached->fd));
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      dir_path_(std::move(other.dir_path_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temp_(std::exchange(other.temp_, "")),
      noun_(std::move(other.noun_)),
      defer_sync_(other.defer_sync_) {}

PreparedFile::~PreparedFile() {
  if (!temp_.empty() && dir_.valid()) unlinkat(dir_.get(), temp_.c_str(), 0);
}

Result<PreparedFile> PrepareFile(UniqueFd dir, const std::string& path,
                                 std::string_view data,
                                 const ReplaceOptions& opts) {
  PreparedFile p;
  p.dir_ = std::move(dir);
  p.dir_path_ = DirName(path);
  p.path_ = path;
  p.name_ = BaseName(path);
  p.noun_ = opts.noun;
  p.defer_sync_ = opts.defer_dir_sync;
  auto temp = createTemp(p.dir_.get(), p.dir_path_, opts.temp_prefix);
  if (!temp) return Fail(Error::Wrap(opts.create_context, temp.error()));
  // From here the PreparedFile removes the temporary name on every failure.
  p.temp_ = temp->name;
  const std::string tmp = joinPath(p.dir_path_, temp->name);
  const int fd = temp->fd.get();

  // Each failure names the temporary file, and so the directory it is in:
  // "No space left on device" alone does not tell which file system is full.
  if (auto st = WriteAll(fd, data); !st) {
    return Fail(Error::Wrap("write " + opts.noun,
                            Error::Path("write", tmp, st.error().sys_errno())));
  }
  if (auto st = fsyncFd(fd); !st) {
    return Fail(Error::Wrap("sync " + opts.noun,
                            Error::Path("fsync", tmp, st.error().sys_errno())));
  }
  // Mode and owner go to the open file that was written, before it is
  // closed and long before the rename: no name is involved that someone
  // could swap for a link meanwhile. Set-id and sticky bits are never set.
  const auto perm = static_cast<mode_t>(opts.mode & 0777);
  if (RetryEintr([&] { return fchmod(fd, perm); }) != 0) {
    const int err = errno;
    return Fail(
        Error::Wrap("chmod " + opts.noun, Error::Path("chmod", tmp, err)));
  }
  if (opts.ownership) {
    if (auto st = chownFd(fd, tmp, *opts.ownership); !st) {
      return Fail(Error::Wrap("chown " + opts.noun, st.error()));
    }
  }
  if (auto st = temp->fd.Close(); !st) {
    return Fail(Error::Wrap("close " + opts.noun,
                            Error::Path("close", tmp, st.error().sys_errno())));
  }
  return p;
}

Status PreparedFile::Commit() {
  const std::string tmp = joinPath(dir_path_, temp_);
  if (RetryEintr([&] {
        return renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str());
      }) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("rename " + noun_ + " -> " + path_,
                            Error::Path("rename", tmp + " " + path_, err)));
  }
  temp_.clear();
  // Without this the rename may still be lost in a crash, leaving the old
  // file (or none) after the caller was told the new one is in place. Its
  // failure is not the write's: the new file is already visible.
  if (defer_sync_ != nullptr) {
    defer_sync_->owe(dir_path_, dir_.get());
  } else {
    (void)fsyncFd(dir_.get());
  }
  return {};
}

Result<std::optional<AccessUpdate>> UpdateAccessAt(
    int dir, const std::string& name, const std::string& path, uint32_t mode,
    std::optional<Ownership> ownership) {
  // O_PATH: looking at the file opens nothing that could have side effects
  // (a FIFO, a device), and O_NOFOLLOW keeps a link from leading elsewhere.
  UniqueFd fd(RetryEintr([&] {
    return openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(Error::Path("stat", path, errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const Ownership own = ownership.value_or(Ownership{});
  if (!idsInRange(own)) return Fail(Error::Path("chown", path, EINVAL));
  const auto want = static_cast<mode_t>(mode & 0777);
  const uid_t uid = own.UID == -1 ? st.st_uid : static_cast<uid_t>(own.UID);
  const gid_t gid = own.GID == -1 ? st.st_gid : static_cast<gid_t>(own.GID);
  const bool new_owner = uid != st.st_uid || gid != st.st_gid;
  if (!new_owner && (st.st_mode & 07777) == want) return std::nullopt;
  if (new_owner) {
    // Narrowed first, so that the new owner and group never hold, even
    // for a moment, what the old mode gave beyond the new one.
    if (auto narrowed = chmodPathFd(fd.get(), path, st.st_mode & want);
        !narrowed) {
      return Fail(narrowed.error());
    }
    if (RetryEintr([&] {
          return fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH);
        }) != 0) {
      return Fail(Error::Path("chown", path, errno));
    }
  }
  if (auto set = chmodPathFd(fd.get(), path, want); !set) {
    return Fail(set.error());
  }
  return AccessUpdate{path, want, uid, gid};
}

}  // namespace corvane::fsatomic
