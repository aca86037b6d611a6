// A deployment as a transaction over the files of one or more entries:
// staged, then (when it must be undoable) the previous generation kept
// recoverable, then committed, then finished or rolled back.
//
//   Stage        every file whose content differs is written to a
//                temporary file beside it, synced, given mode and owner;
//                a file that matches is left alone (its access set).
//   KeepPrevious each file about to be replaced is hard-linked under its
//                reserved name (fsatomic/generation.hpp); a file that does
//                not exist is noted "absent". Record() is then what the
//                caller saves durably before Commit, so that a restart can
//                finish the transaction (Restore).
//   Commit       the renames, in the order the files were planned.
//   Finish       the reserved links go: the new generation stays.
//   Rollback     the previous generation is put back (absent files
//                removed) and the reserved links go.
//
// Without KeepPrevious a Deployment is exactly an atomic write of several
// files (fsatomic::WriteFilesAtomic, with its before_replace hook and its
// count of replaced files): nothing is linked and nothing can be rolled
// back. The layout decides which files an entry has and their bytes
// (layout.hpp); this unit knows nothing of certificates. Main thread only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {

class Deployment {
 public:
  // Stages `files` (fsatomic::StageFiles). The directory syncs the renames
  // and links owe go to `syncs`; directories made, access set and (by
  // Commit) the files replaced to `notes`, which must outlive the
  // Deployment when given. Errors: the writer's; nothing has changed then
  // but the access of matching files, and no temporary file is left.
  static Result<Deployment> Stage(
      const std::vector<fsatomic::PlannedFile>& files,
      fsatomic::DirSyncs& syncs, fsatomic::WriteNotes* notes = nullptr);

  Deployment(Deployment&&) noexcept;
  Deployment& operator=(Deployment&&) noexcept;
  ~Deployment();

  // Whether any file is to be replaced.
  bool Changed() const;
  // Whether file `i` (in planned order) is to be replaced.
  bool Changed(size_t i) const;

  // Links the previous generation of every file to be replaced under its
  // reserved name. Error: "keep previous PATH: ..."; the links made so far
  // are removed again.
  Status KeepPrevious();

  // The files that Restore needs to undo this deployment, and that OnDisk
  // needs to tell whether it was committed:
  // [{"path": PATH, "absent": BOOL, "sha256": HEX}, ...] for every file to
  // be replaced, with the digest of its new content (never the bytes).
  nlohmann::json Record() const;

  // Calls `before_replace` (when given; also when no file is to be
  // replaced), then renames the staged files onto their targets in order,
  // counting them in the notes given to Stage (fsatomic::CommitStaged).
  // Errors: before_replace's, with no target changed; or the rename's, with
  // the files before it replaced and the others not (Rollback undoes both).
  Status Commit(const std::function<Status()>& before_replace = nullptr);

  // Removes the reserved links: the new files stay. Errors are combined;
  // a link that could not be removed is left for a later Finish.
  Status Finish();

  // Puts the previous generation back (Restore of Record()), also after a
  // Commit that stopped half-way or never happened.
  Status Rollback();

  // Undoes the deployment that `record` (Record()) describes, from the
  // paths alone: for a restart that finds it unfinished. Every file is
  // tried; the errors are combined ("restore PATH: ..."). Repeating it is
  // harmless.
  static Status Restore(const nlohmann::json& record);
  // Finish of the deployment `record` describes, from the paths alone.
  static Status Discard(const nlohmann::json& record);
  // Whether Restore of `record` would bring the whole previous generation
  // back: every file that existed before still has its reserved link (a
  // Finish that dropped them leaves nothing to put back).
  static bool Restorable(const nlohmann::json& record);

  // Which generation the files of the deployment `record` describes are,
  // as the disk shows it now.
  enum class Generation {
    kPrevious,  // no file was replaced yet
    kNew,       // every file is the one the deployment wrote
    kMixed,     // anything else, or what cannot be told
  };
  // A file counts as the new one only when it is not its previous
  // generation (fsatomic::IsPrevious) and is a regular file whose digest is
  // the recorded one: a record without digests (written by an older
  // version), a file someone else changed, or one that cannot be read
  // makes the whole kMixed, so that only what is proven is kept.
  static Generation OnDisk(const nlohmann::json& record);

 private:
  Deployment() = default;

  std::vector<fsatomic::StagedFile> staged_;
  // Per staged file: no file was there before (KeepPrevious).
  std::vector<bool> absent_;
  fsatomic::WriteNotes* notes_ = nullptr;
};

}  // namespace corvane::agent
