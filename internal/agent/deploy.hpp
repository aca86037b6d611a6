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
// files (fsatomic::WriteFilesAtomic): nothing is linked and nothing can be
// rolled back. The layout decides which files an entry has and their bytes
// (layout.hpp); this unit knows nothing of certificates. Main thread only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {

class Deployment {
 public:
  // Stages `files` (fsatomic::StageFiles). The directory syncs the renames
  // and links owe go to `syncs`; directories made and access set to
  // `notes`. Errors: the writer's; nothing has changed then but the access
  // of matching files, and no temporary file is left.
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

  // The files that Restore needs to undo this deployment:
  // [{"path": PATH, "absent": BOOL}, ...] for every file to be replaced.
  nlohmann::json Record() const;

  // Renames the staged files onto their targets in order. Error: the
  // rename's; the files before it are replaced, the others not (Rollback
  // undoes both).
  Status Commit();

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

 private:
  Deployment() = default;

  struct File {
    fsatomic::StagedFile staged;
    bool absent = false;  // no file was there before (KeepPrevious)
    bool kept = false;    // a reserved link was made
  };
  std::vector<File> files_;
};

}  // namespace corvane::agent
