#include "internal/agent/deploy.hpp"

#include <utility>

#include "internal/agent/heal.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/fsatomic/generation.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;

// Runs `step` for every file of `record`, combining the failures.
template <class Step>
Status eachRecorded(const json& record, Step step) {
  std::vector<Error> errs;
  if (!record.is_array()) return Fail("deployment record: not a list");
  for (const json& f : record) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) {
      errs.emplace_back("deployment record: file without a path");
      continue;
    }
    const bool absent = f.value("absent", false);
    if (Status done = step(f["path"].get<std::string>(), absent); !done) {
      errs.push_back(done.error());
    }
  }
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace

Deployment::Deployment(Deployment&&) noexcept = default;
Deployment& Deployment::operator=(Deployment&&) noexcept = default;
Deployment::~Deployment() = default;

Result<Deployment> Deployment::Stage(
    const std::vector<fsatomic::PlannedFile>& files, fsatomic::DirSyncs& syncs,
    fsatomic::WriteNotes* notes) {
  auto staged = fsatomic::StageFiles(files, &syncs, notes);
  if (!staged) return Fail(staged.error());
  Deployment d;
  d.absent_.assign(staged->size(), false);
  d.staged_ = std::move(*staged);
  d.notes_ = notes;
  return d;
}

bool Deployment::Changed() const {
  for (const fsatomic::StagedFile& f : staged_) {
    if (f.result.changed) return true;
  }
  return false;
}

bool Deployment::Changed(size_t i) const {
  return i < staged_.size() && staged_[i].result.changed;
}

Status Deployment::KeepPrevious() {
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (!staged_[i].prepared) continue;
    auto kept = staged_[i].prepared->KeepPrevious();
    if (!kept) {
      (void)Finish();
      return Fail(kept.error());
    }
    absent_[i] = !*kept;
  }
  return {};
}

json Deployment::Record() const {
  json files = json::array();
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (!staged_[i].prepared) continue;
    files.push_back({{"path", staged_[i].prepared->path()},
                     {"absent", absent_[i]},
                     {"sha256", staged_[i].result.digest}});
  }
  return files;
}

Status Deployment::Commit(const std::function<Status()>& before_replace) {
  return fsatomic::CommitStaged(staged_, notes_, before_replace);
}

Status Deployment::Finish() { return Discard(Record()); }

Status Deployment::Rollback() { return Restore(Record()); }

Status Deployment::Restore(const json& record) {
  return eachRecorded(record, [](const std::string& path, bool absent) {
    return fsatomic::RestorePrevious(path, absent);
  });
}

Status Deployment::Discard(const json& record) {
  return eachRecorded(record, [](const std::string& path, bool) {
    return fsatomic::DropPrevious(path);
  });
}

bool Deployment::Restorable(const json& record) {
  const auto kept = [](const std::string& path, bool absent) -> Status {
    if (absent || fsatomic::HasPrevious(path)) return {};
    return Fail("no previous generation of " + path);
  };
  return eachRecorded(record, kept).has_value();
}

Deployment::Generation Deployment::OnDisk(const json& record) {
  size_t previous = 0, fresh = 0;
  if (!record.is_array() || record.empty()) return Generation::kMixed;
  for (const json& f : record) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) {
      return Generation::kMixed;
    }
    const std::string path = f["path"].get<std::string>();
    auto kept = fsatomic::IsPrevious(path, f.value("absent", false));
    if (!kept) return Generation::kMixed;
    if (*kept) {
      ++previous;
      continue;
    }
    auto digest = f.find("sha256");
    auto now = LookAtFile(path);
    if (digest == f.end() || !digest->is_string() || !now ||
        (*now)["sha256"] != *digest) {
      return Generation::kMixed;
    }
    ++fresh;
  }
  if (previous == record.size()) return Generation::kPrevious;
  return fresh == record.size() ? Generation::kNew : Generation::kMixed;
}

}  // namespace corvane::agent
