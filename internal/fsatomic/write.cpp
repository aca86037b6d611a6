#include "internal/fsatomic/write.hpp"

#include <openssl/evp.h>

#include <cerrno>

#include "internal/base/format.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/fileutil.hpp"

namespace corvane::fsatomic {
namespace {

// Certificate files are a few KiB; anything larger than this is not one
// of ours and simply counts as different.
constexpr size_t kMaxCompareBytes = 4 << 20;

// Whether `name` in `dir` holds exactly the content with `digest`. Only a
// regular file is opened and read (OpenForRead looks at the name with
// O_PATH first), without blocking and up to the cap: a FIFO, a device, a
// socket or a directory there counts as different without being opened,
// as does any file that cannot be read. A symbolic link is followed, so
// identical content at its target means no change. The old content (an old
// key) is wiped once compared. With `same`, that decides instead of the
// digest.
bool holds(int dir, const std::string& name, const std::string& path,
           const std::string& digest,
           const std::function<bool(std::string_view)>& same) {
  auto fd = OpenForRead(dir, name, 0, path);
  if (!fd) return false;
  auto current = ReadOpenRegularFile(fd->get(), path, kMaxCompareBytes);
  if (!current) return false;
  const WipeOnExit wipe(*current);
  if (same) return same(*current);
  return !digest.empty() && SHA256Hex(*current) == digest;
}

// The directory of `path`, created if missing (noted in `created`). An
// unsafe path is reported as it is; any other failure as the creation's.
Result<UniqueFd> openTargetDir(const std::string& path,
                               std::vector<std::string>* created) {
  const std::string dir = DirName(path);
  auto fd = OpenDirSafely(dir, 0755, created);
  if (fd) return fd;
  if (fd.error().kind() == kUnsafePathKind) return Fail(fd.error());
  return Fail(Error::Wrap("mkdir " + dir, fd.error()));
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) !=
      1) {
    return "";  // never equal to a real digest, so content counts as changed
  }
  return HexEncode({md, len});
}

bool Holds(const PlannedFile& f) {
  auto dir = OpenDirSafely(DirName(f.path), std::nullopt, nullptr);
  if (!dir) return false;
  return holds(dir->get(), BaseName(f.path), f.path, SHA256Hex(f.data), f.same);
}

Result<std::vector<StagedFile>> StageFiles(
    const std::vector<PlannedFile>& files, DirSyncs* deferred,
    WriteNotes* notes) {
  if (notes) notes->replaced = 0;
  std::vector<StagedFile> staged;
  for (const PlannedFile& f : files) {
    const std::string digest = SHA256Hex(f.data);
    auto dir = openTargetDir(f.path, notes ? &notes->created_dirs : nullptr);
    if (!dir) return Fail(dir.error());
    // Unchanged content is not rewritten, so a poll that finds nothing new
    // replaces no file; only an access that differs from the configured
    // one is set on it.
    if (holds(dir->get(), BaseName(f.path), f.path, digest, f.same)) {
      auto updated = UpdateAccessAt(dir->get(), BaseName(f.path), f.path,
                                    f.mode, f.ownership);
      if (!updated) return Fail(updated.error());
      if (*updated && notes) notes->access_updated.push_back(**updated);
      staged.push_back({{false, digest}, nullptr});
      continue;
    }
    const ReplaceOptions opts{
        .temp_prefix = ".tmp-corvane-",
        .noun = "temp",
        .create_context = "create temp in " + DirName(f.path),
        .mode = f.mode,
        .ownership = f.ownership,
        .defer_dir_sync = deferred};
    auto p = PrepareFile(std::move(*dir), f.path, f.data, opts);
    if (!p) return Fail(p.error());  // the files prepared so far are removed
    staged.push_back(
        {{true, digest}, std::make_unique<PreparedFile>(std::move(*p))});
  }
  return staged;
}

Status CommitStaged(std::vector<StagedFile>& staged, WriteNotes* notes,
                    const std::function<Status()>& before_replace) {
  if (before_replace) {
    if (auto st = before_replace(); !st) return st;
  }
  // Only now, with every file complete, do the targets change, in order. A
  // symbolic link at a target is replaced by the rename itself; the file it
  // pointed to keeps its old content.
  for (StagedFile& f : staged) {
    if (!f.prepared) continue;
    if (auto st = f.prepared->Commit(); !st) return st;
    if (notes) ++notes->replaced;
  }
  return {};
}

Result<std::vector<WriteResult>> WriteFilesAtomic(
    const std::vector<FileContent>& files, uint32_t mode,
    std::optional<Ownership> ownership, DirSyncs* deferred, WriteNotes* notes,
    const std::function<Status()>& before_replace) {
  std::vector<PlannedFile> planned;
  planned.reserve(files.size());
  for (const FileContent& f : files) {
    planned.push_back({f.path, f.data, mode, ownership, nullptr});
  }
  auto staged = StageFiles(planned, deferred, notes);
  if (!staged) return Fail(staged.error());
  if (auto st = CommitStaged(*staged, notes, before_replace); !st) {
    return Fail(st.error());
  }
  std::vector<WriteResult> results;
  results.reserve(staged->size());
  for (StagedFile& f : *staged) results.push_back(std::move(f.result));
  return results;
}

Result<WriteResult> WriteFileAtomic(const std::string& path,
                                    std::string_view data, uint32_t mode,
                                    std::optional<Ownership> ownership,
                                    DirSyncs* deferred, WriteNotes* notes) {
  auto written =
      WriteFilesAtomic({{path, data}}, mode, ownership, deferred, notes);
  if (!written) return Fail(written.error());
  return written->front();
}

Result<std::optional<AccessUpdate>> UpdateAccess(
    const std::string& path, uint32_t mode,
    std::optional<Ownership> ownership) {
  auto dir = OpenDirSafely(DirName(path), std::nullopt);
  if (!dir) {
    const int err = dir.error().sys_errno();
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return Fail(dir.error());
  }
  return UpdateAccessAt(dir->get(), BaseName(path), path, mode, ownership);
}

}  // namespace corvane::fsatomic
