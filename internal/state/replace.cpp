/*
 * Two helpers shared by the state module: one joins a file name to the state file's directory, the
 * other opens a target's directory and passes its descriptor on to fsatomic, which prepares and
 * commits the new content.
 */
#include "internal/state/replace.hpp"

#include "internal/fsatomic/fileutil.hpp"

namespace corvane::state {

std::string BesideState(const std::string& state_path, std::string_view name) {
  const std::string dir = fsatomic::DirName(state_path);
  if (dir == ".") return std::string(name);
  // The root directory becomes an empty prefix, so "/state.json" gives "/ledger.json" rather than
  // "//ledger.json".
  return (dir == "/" ? std::string() : dir) + "/" + std::string(name);
}

Status ReplaceFile(const std::string& path, std::string_view data,
                   const std::string& noun) {
  const std::string dir = fsatomic::DirName(path);
  auto dirfd = fsatomic::OpenDirSafely(dir, 0755);
  if (!dirfd) {
    if (dirfd.error().kind() == fsatomic::kUnsafePathKind)
      return Fail(dirfd.error());
    return Fail(Error::Wrap("mkdir " + noun + " dir " + dir, dirfd.error()));
  }
  // For the noun "state" the prefix is ".tmp-state-" and the creation error starts with "create
  // temp state".
  const fsatomic::ReplaceOptions opts{.temp_prefix = ".tmp-" + noun + "-",
                                      .noun = "temp " + noun,
                                      .create_context = "create temp " + noun,
                                      .mode = 0644,
                                      .ownership = std::nullopt};
  auto prepared = fsatomic::PrepareFile(std::move(*dirfd), path, data, opts);
  if (!prepared) return Fail(prepared.error());
  return prepared->Commit();
}

}  // namespace corvane::state
