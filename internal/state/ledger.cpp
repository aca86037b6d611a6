/*
 * Holds named sections of JSON for each entry in memory, backed by one file, and can move a file
 * out of the way under a new name. Load fills the map through decode, Put and Erase change it and
 * set dirty_ only on a real change, and Save writes the file only when dirty_ is set. A name whose
 * last section is erased disappears too. MoveAside is independent of a Ledger object and works on
 * a path alone.
 */
#include "internal/state/ledger.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/state/replace.hpp"

namespace corvane::state {
namespace {

using json = nlohmann::json;

// A few sections per entry: a few hundred KiB even for thousands of
// entries. The cap stops a wrong file from being read into memory whole.
constexpr size_t kMaxLedgerBytes = 4 << 20;
constexpr int kVersion = 1;

// Reports failure through `err`, which it leaves untouched on success, so the caller must pass a
// Status that starts out as success. Missing or null "entries" is an empty ledger, not an error.
std::map<std::string, json, std::less<>> decode(const std::string& text,
                                                Status& err) {
  std::map<std::string, json, std::less<>> out;
  // Without exceptions, so that no message of the decoder quotes the file.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    err = Fail("not a JSON document");
    return out;
  }
  if (!doc.is_object()) {
    err = Fail(std::string("top level is ") + doc.type_name() +
               ", want an object");
    return out;
  }
  auto entries = doc.find("entries");
  if (entries == doc.end() || entries->is_null()) return out;
  if (!entries->is_object()) {
    err = Fail("entries: not an object");
    return out;
  }
  for (auto& [name, record] : entries->items()) {
    if (!record.is_object()) continue;  // not ours to interpret
    out.emplace(name, std::move(record));
  }
  return out;
}

}  // namespace

std::string Ledger::PathFor(const std::string& state_path) {
  return BesideState(state_path, "ledger.json");
}

Result<Ledger> Ledger::Load(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxLedgerBytes);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return Ledger();
    return Fail(Error::Wrap("read ledger " + path, text.error()));
  }
  Status err;
  Ledger l;
  l.entries_ = decode(*text, err);
  if (!err) return Fail(Error::Wrap("decode ledger " + path, err.error()));
  return l;
}

// Returns a pointer into the map, or nullptr when the name or the section is absent. Erasing that
// section or name invalidates it.
const json* Ledger::Get(std::string_view name, std::string_view section) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  auto s = it->second.find(section);
  return s == it->second.end() ? nullptr : &*s;
}

void Ledger::Put(const std::string& name, const std::string& section,
                 json value) {
  // Null means absence: storing it removes the section.
  if (value.is_null()) return Erase(name, section);
  json& record = entries_[name];
  // A name new to the map starts as a null value and is made an object before the section lookup.
  if (!record.is_object()) record = json::object();
  auto it = record.find(section);
  // An equal value leaves dirty_ alone, which spares the next Save a needless rewrite.
  if (it != record.end() && *it == value) return;
  record[section] = std::move(value);
  dirty_ = true;
}

void Ledger::Erase(std::string_view name, std::string_view section) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  if (it->second.erase(std::string(section)) == 0) return;
  if (it->second.empty()) entries_.erase(it);
  dirty_ = true;
}

std::vector<std::string> Ledger::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, record] : entries_) out.push_back(name);
  return out;
}

std::string Ledger::Encode() const {
  json doc = json::object();
  doc["version"] = kVersion;
  json& entries = doc["entries"] = json::object();
  for (const auto& [name, record] : entries_) entries[name] = record;
  // Texts the agent stores come from outside (error messages, serials):
  // bytes that are not UTF-8 are replaced rather than failing the save.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// SyncAll comes before the replacement, so the new ledger is not put in place while those
// directory syncs are still pending. If the replacement fails, dirty_ stays set and the next Save
// tries again.
Status Ledger::Save(const std::string& path, fsatomic::DirSyncs& files) {
  if (!dirty_) return {};
  files.SyncAll();
  if (auto saved = ReplaceFile(path, Encode(), "ledger"); !saved) return saved;
  dirty_ = false;
  return {};
}

// Returns the new path, or an empty string when there is no file to move. For "/d/ledger.json" and
// `now` 0 the result is "/d/ledger.json.corrupt-19700101T000000Z"; if that name is taken, "-1" is
// appended, and so on up to "-99".
Result<std::string> MoveAside(const std::string& path, int64_t now) {
  const std::string context = "move aside " + path;
  auto dirfd = fsatomic::OpenDirSafely(fsatomic::DirName(path), std::nullopt);
  if (!dirfd) return Fail(Error::Wrap(context, dirfd.error()));
  const std::string name = fsatomic::BaseName(path);
  const time_t t = static_cast<time_t>(now);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // Never over an earlier copy: two bad files in one second keep both.
  for (int n = 0; n < 100; ++n) {
    std::string aside = name + ".corrupt-" + stamp;
    if (n > 0) aside += "-" + std::to_string(n);
    const int r = RetryEintr([&] {
      // RENAME_NOREPLACE makes the check for an existing target part of the rename itself, so no
      // other process can create the name in between.
      return ::renameat2(dirfd->get(), name.c_str(), dirfd->get(),
                         aside.c_str(), RENAME_NOREPLACE);
    });
    // Keeps the directory part just as the caller wrote it and swaps only the last component.
    if (r == 0) return path.substr(0, path.size() - name.size()) + aside;
    if (errno == ENOENT) return std::string();
    if (errno != EEXIST) {
      return Fail(Error::Wrap(context, Error::Errno(errno)));
    }
  }
  return Fail(Error::Wrap(context, Error::Errno(EEXIST)));
}

}  // namespace corvane::state
