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

// Who the walk holds a directory to belong to when others can write it
// (uid_t(-1) is never a file's owner).
constexpr uid_t kOthers = static_cast<uid_t>(-1);

// A directory reached by the walk: an O_PATH descriptor (which needs only
// search permission on the way), its owner, and the path it is shown as.
// `holder` is who may change what the directory holds: its owner, or
// kOthers when a group or other write bit is set without the sticky bit (a
// write ACL entry shows there too: the group bits are then the ACL's mask,
// which bounds every named entry). `sticky` marks a directory others can
// write that is sticky, where they may add names but not rename or remove
// those of others.
struct Dir {
  UniqueFd fd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string shown;
  uid_t holder = 0;
  bool sticky = false;
};

Dir describe(UniqueFd fd, const struct stat& st, std::string shown) {
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = shared && (st.st_mode & S_ISVTX) != 0;
  return Dir{std::move(fd),
             st.st_uid,
             st.st_gid,
             std::move(shown),
             shared && !sticky ? kOthers : st.st_uid,
             sticky};
}

// Root and the agent itself may lead anywhere (an agent not running as root
// is only ever misled into what it may do anyway).
bool trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Whether an entry owned by `to` may be entered from a directory held by
// `holder`: a trusted holder's may lead anywhere, another user's only to
// what that user owns, and one that others can write only to root's or the
// agent's own entries.
bool unsafeTransition(uid_t holder, uid_t to) {
  if (trusted(holder)) return false;
  if (holder == kOthers) return !trusted(to);
  return holder != to;
}

std::string holderText(const Dir& d) {
  if (d.holder == kOthers) return "a directory others can write";
  return std::string(d.sticky ? "a sticky directory" : "a directory") +
         " owned by uid " + std::to_string(d.uid);
}

// "unsafe path SHOWN: WHAT owned by uid OWNER in HOLDER".
Error unsafeIn(const std::string& shown, std::string_view what, uid_t owner,
               const Dir& in) {
  return Error("unsafe path " + shown + ": " + std::string(what) +
                   " owned by uid " + std::to_string(owner) + " in " +
                   holderText(in),
               std::string(kUnsafePathKind));
}

// "unsafe path SHOWN: symbolic link owned by uid L leads to a directory
// owned by uid OWNER".
Error unsafeLead(const std::string& shown, uid_t link_owner, uid_t owner) {
  return Error("unsafe path " + shown + ": symbolic link owned by uid " +
                   std::to_string(link_owner) +
                   " leads to a directory owned by uid " +
                   std::to_string(owner),
               std::string(kUnsafePathKind));
}

// Where a walk starts: `from` is "/" or ".".
Result<Dir> openStart(const char* from, const std::string& shown) {
  UniqueFd fd(
      RetryEintr([&] { return open(from, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return Fail(Error::Path("open", from, errno));
  }
  return describe(std::move(fd), st, shown);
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
      if (unsafeTransition(cur.holder, st.st_uid)) {
        return Fail(unsafeIn(shown, "directory", st.st_uid, cur));
      }
      return describe(std::move(fd), st, shown);
    }
    return Fail(Error::Path("mkdir", shown, EEXIST));
  }

  // Creates `name` in `cur`. A directory made here is safe by construction
  // (opened without following links, and checked to be ours); inside
  // another user's directory it is handed to that user, who could have made
  // it anyway, so that later walks meet no transition to root there. In a
  // directory others can write it stays the agent's, the only owner a later
  // walk accepts there.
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
      return Fail(unsafeIn(shown, "directory", st.st_uid, cur));
    }
    if (cur.holder != kOthers && cur.uid != 0 && cur.uid != st.st_uid) {
      if (fchownat(fd.get(), "", cur.uid, cur.gid, AT_EMPTY_PATH) != 0) {
        return Fail(Error::Path("chown", shown, errno));
      }
      st.st_uid = cur.uid;
      st.st_gid = cur.gid;
    }
    return describe(std::move(fd), st, shown);
  }

  // A link is followed only where its owner could not have been anyone: in
  // a directory others can write never, in a sticky one (such as /tmp) as
  // the kernel's protected_symlinks would, that is when root, the agent or
  // the directory's owner made it. The kernel's own check does not apply
  // here, the walk reading links itself.
  Result<Dir> follow(Dir& cur, UniqueFd link, const struct stat& lst,
                     const std::string& shown) {
    const bool sticky_foreign =
        cur.sticky && !trusted(lst.st_uid) && lst.st_uid != cur.uid;
    if (cur.holder == kOthers || sticky_foreign ||
        unsafeTransition(cur.holder, lst.st_uid)) {
      return Fail(unsafeIn(shown, "symbolic link", lst.st_uid, cur));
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
    if (unsafeTransition(cur.holder, reached->uid)) {
      return Fail(unsafeLead(shown, lst.st_uid, reached->uid));
    }
    reached->shown = shown;
    return reached;
  }

  static Result<Dir> reopen(const Dir& d, const std::string& shown) {
    Dir copy{UniqueFd(fcntl(d.fd.get(), F_DUPFD_CLOEXEC, 0)),
             d.uid,
             d.gid,
             shown,
             d.holder,
             d.sticky};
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

namespace {

// The directory `dir`, walked under the rule above; made directories are
// noted in `created` when it is not null.
Result<Dir> walkTo(const std::string& dir, std::optional<mode_t> create_mode,
                   std::vector<std::string>* created) {
  const bool absolute = dir.starts_with('/');
  const char* from = absolute ? "/" : ".";
  auto start = openStart(from, from);
  if (!start) return Fail(start.error());
  // Relative paths are shown as given: "temp", not "./temp".
  if (!absolute) start->shown = "";
  Walker walker(create_mode, created);
  return walker.walk(std::move(*start), dir, Creation::kAllowed);
}

Result<TrustedFile> openTrusted(const std::string& path, TrustUse use,
                                int links) {
  auto dir = walkTo(DirName(path), std::nullopt, nullptr);
  if (!dir) return Fail(dir.error());
  // A program is run by its name, after this check: the directory must be
  // one where nobody else can put another file under that name meanwhile.
  if (use == TrustUse::kRun && !trusted(dir->holder)) {
    return Fail(path + " is in " + holderText(*dir));
  }
  const std::string name = BaseName(path);
  TrustedFile f;
  if (use == TrustUse::kRun) {
    // The link itself, looked at and read through one descriptor.
    UniqueFd at(RetryEintr([&] {
      return openat(dir->fd.get(), name.c_str(),
                    O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }));
    struct stat lst;
    if (at.valid() && fstat(at.get(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (!trusted(lst.st_uid)) {
        return Fail(path + " is a symbolic link owned by uid " +
                    std::to_string(lst.st_uid));
      }
      char buf[PATH_MAX];
      const ssize_t n = readlinkat(at.get(), "", buf, sizeof buf);
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf ||
          ++links > kMaxLinks) {
        return Fail(Error::Path("open", path, n < 0 ? errno : ELOOP));
      }
      const std::string target(buf, static_cast<size_t>(n));
      return openTrusted(
          target.starts_with('/') ? target : DirName(path) + "/" + target, use,
          links);
    }
  }
  auto fd = OpenForRead(dir->fd.get(), name, O_NOFOLLOW, path);
  if (!fd) return Fail(fd.error());
  f.fd = std::move(*fd);
  if (fstat(f.fd.get(), &f.st) != 0) {
    return Fail(Error::Path("stat", path, errno));
  }
  if (!S_ISREG(f.st.st_mode)) {
    return Fail(path + " is not a regular file (" +
                std::string(FileTypeName(f.st.st_mode)) + ")");
  }
  if (!trusted(f.st.st_uid)) {
    return Fail(path + " is owned by uid " + std::to_string(f.st.st_uid));
  }
  if ((f.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(path + " is writable by group or others (mode " +
                OctalMode(f.st.st_mode) + ")");
  }
  return f;
}

}  // namespace

Result<UniqueFd> OpenDirSafely(const std::string& dir,
                               std::optional<mode_t> create_mode,
                               std::vector<std::string>* created) {
  auto reached = walkTo(dir, create_mode, created);
  if (!reached) return Fail(reached.error());
  return syncable(std::move(reached->fd));
}

Result<TrustedFile> OpenTrustedFile(const std::string& path, TrustUse use) {
  return openTrusted(path, use, 0);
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
