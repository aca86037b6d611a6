/*
 * Keeps a JSON document of each entry's last success and last error, and loads and saves it as a
 * whole. CycleStarted comes first in a cycle, because Succeeded and Failed stamp entries with the
 * time it stores and consult the set of failed names it clears. Changes stay in memory until Save
 * writes them out. Entry and CycleAt check types as they read, since a loaded document is only
 * checked for an "entries" object.
 */
#include "internal/state/cycle_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "internal/base/fileio.hpp"
#include "internal/base/random.hpp"
#include "internal/base/redact.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/state/replace.hpp"

namespace corvane::state {
namespace {

using json = nlohmann::json;

constexpr int kVersion = 1;
constexpr size_t kMaxRecordBytes = 4 << 20;
constexpr size_t kMaxMessageBytes = 1024;

}  // namespace

std::string CycleRecord::PathFor(const std::string& state_path) {
  return BesideState(state_path, "status.json");
}

Result<CycleRecord> CycleRecord::Load(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return CycleRecord();
    return Fail(Error::Wrap("read status record " + path, text.error()));
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so takes
  // the same error path as a wrong shape.
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("entries") ||
      !doc["entries"].is_object()) {
    return Fail(Error::Wrap("decode status record " + path,
                            Error("not a status record")));
  }
  CycleRecord r;
  r.doc_ = std::move(doc);
  return r;
}

void CycleRecord::CycleStarted(int64_t now) {
  now_ = now;
  failed_.clear();
  doc_["version"] = kVersion;
  doc_["cycle_at"] = now;
  if (!doc_.contains("entries")) doc_["entries"] = json::object();
}

void CycleRecord::Succeeded(const std::string& name) {
  if (failed_.contains(name)) return;  // a namesake failed in this cycle
  // Only "ok_at" changes, so an error from an earlier cycle stays on record beside the newer
  // success.
  doc_["entries"][name]["ok_at"] = now_;
}

void CycleRecord::Failed(const std::string& name, std::string_view message) {
  failed_.insert(name);
  std::string text = Redact(message);
  // Cut after redaction, so that Redact sees the whole message. The cut may split a UTF-8
  // character; the replace handler in Save copes with that.
  if (text.size() > kMaxMessageBytes) text.resize(kMaxMessageBytes);
  json& e = doc_["entries"][name];
  e["err"] = std::move(text);
  e["err_at"] = now_;
}

// Goes by the later of the two times. With `before` 150, an entry with ok_at 100 goes, but one
// with ok_at 100 and err_at 200 stays. An entry with neither time counts as 0.
void CycleRecord::ForgetUnreportedSince(int64_t before) {
  json& entries = doc_["entries"];
  if (!entries.is_object()) return;
  for (auto it = entries.begin(); it != entries.end();) {
    const json& e = *it;
    int64_t last = 0;
    for (const char* key : {"ok_at", "err_at"}) {
      if (e.is_object() && e.contains(key) && e[key].is_number_integer()) {
        last = std::max(last, e[key].get<int64_t>());
      }
    }
    it = last < before ? entries.erase(it) : std::next(it);
  }
}

const json* CycleRecord::Entry(const std::string& name) const {
  auto entries = doc_.find("entries");
  if (entries == doc_.end() || !entries->is_object()) return nullptr;
  auto it = entries->find(name);
  // The pointer leads into this record's document, so it must not outlive the record or the entry.
  return it != entries->end() && it->is_object() ? &*it : nullptr;
}

int64_t CycleRecord::CycleAt() const {
  auto it = doc_.find("cycle_at");
  return it != doc_.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// A temporary file renamed onto the target, so that a reader sees the old
// record or the new one; neither the file nor the directory is synced (see
// the header).
Status CycleRecord::Save(const std::string& path) const {
  const std::string dir = fsatomic::DirName(path);
  auto dirfd = fsatomic::OpenDirSafely(dir, std::nullopt);
  if (!dirfd) {
    return Fail(Error::Wrap("open status record dir " + dir, dirfd.error()));
  }
  const std::string data =
      doc_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  const std::string temp =
      ".tmp-status-" + std::to_string(RandomBelow(1'000'000'000));
  const int fd = RetryEintr([&] {
    return ::openat(dirfd->get(), temp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  });
  if (fd < 0) {
    return Fail(Error::Wrap("write status record " + path,
                            Error::Path("open", temp, errno)));
  }
  UniqueFd file(fd);
  Status written = WriteAll(fd, data);
  // The umask may have taken bits from the mode given to openat; fchmod sets exactly 0644.
  if (written && ::fchmod(fd, 0644) != 0) written = Fail(Error::Errno(errno));
  // Closed before the rename, so that an error reported by close still leaves the old record in
  // place.
  if (written) written = file.Close();
  if (!written) {
    ::unlinkat(dirfd->get(), temp.c_str(), 0);
    return Fail(Error::Wrap("write status record " + path, written.error()));
  }
  const std::string name = fsatomic::BaseName(path);
  if (::renameat(dirfd->get(), temp.c_str(), dirfd->get(), name.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int err = errno;
    ::unlinkat(dirfd->get(), temp.c_str(), 0);
    return Fail(
        Error::Wrap("rename status record -> " + path, Error::Errno(err)));
  }
  return {};
}

}  // namespace corvane::state
