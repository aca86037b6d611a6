#include "internal/state/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/fileio.hpp"
#include "internal/base/format.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/state/replace.hpp"

namespace corvane::state {
namespace {

using json = nlohmann::json;
using SerialMap = std::map<std::string, std::string>;

constexpr std::string_view kKey = "serial_by_name";

// Besides what JSON requires, <, > and & are escaped so the file can be
// pasted into HTML safely.
void appendJSONString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, EscapeHTML::kYes);
}

// The member named `key`, or failing an exact match one whose name differs
// only in letter case; nullptr when there is none.
const json* findMember(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reads leniently: unknown members are ignored, and null at the top or for
// the map gives an empty map. Anything after the one JSON value, other than
// white space, is an error.
Result<SerialMap> decode(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // Position and reason, never the bytes read: the file may not be what
    // the agent wrote (a planted link once put the start of a root-only
    // file into the log this way).
    return Fail(JSONErrorWithoutInput(e.what()));
  }
  if (doc.is_null()) return SerialMap{};
  if (!doc.is_object()) {
    return Fail("cannot decode " + std::string(doc.type_name()) +
                " into the state object");
  }
  const json* serials = findMember(doc, kKey);
  if (serials == nullptr || serials->is_null()) return SerialMap{};
  if (!serials->is_object()) {
    return Fail(std::string(kKey) + ": cannot decode " + serials->type_name() +
                " into a map of serials");
  }
  SerialMap out;
  for (const auto& [name, serial] : serials->items()) {
    if (!serial.is_string()) {
      return Fail(std::string(kKey) + ": serial of " + Quote(name) + " is " +
                  serial.type_name() + ", want a string");
    }
    out[name] = serial.get<std::string>();
  }
  return out;
}

}  // namespace

namespace {

// The state file's text. A missing file (or directory) gives "", with
// `missing` set.
Result<std::string> readStateFile(const std::string& path, bool& missing,
                                  LoadFailure& why) {
  why = LoadFailure::kUnreadable;
  missing = false;
  auto dir = fsatomic::OpenDirSafely(fsatomic::DirName(path), std::nullopt);
  auto fd =
      dir ? OpenForRead(dir->get(), fsatomic::BaseName(path), O_NOFOLLOW, path)
          : Result<UniqueFd>(Fail(dir.error()));
  if (!fd) {
    missing = fd.error().sys_errno() == ENOENT;
    if (missing) return std::string();
    return Fail(fd.error());
  }
  struct stat st;
  const bool regular = fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
  auto text = ReadOpenRegularFile(fd->get(), path, kMaxStateBytes);
  // A regular file that failed without a system error was over the cap.
  if (!text && regular && text.error().sys_errno() == 0) {
    why = LoadFailure::kBadContent;
  }
  return text;
}

}  // namespace

Result<State> State::Load(const std::string& path, LoadFailure* why) {
  LoadFailure failure = LoadFailure::kUnreadable;
  if (why == nullptr) why = &failure;
  bool missing = false;
  auto text = readStateFile(path, missing, *why);
  if (!text) return Fail(Error::Wrap("read state file " + path, text.error()));
  if (missing) return New();
  auto serials = decode(*text);
  if (!serials) {
    *why = LoadFailure::kBadContent;
    return Fail(Error::Wrap("decode state file " + path, serials.error()));
  }
  State s;
  s.SerialByName = std::move(*serials);
  return s;
}

std::optional<std::string> State::Get(const std::string& name) const {
  if (auto it = SerialByName.find(name); it != SerialByName.end()) {
    return it->second;
  }
  return std::nullopt;
}

void State::Set(const std::string& name, const std::string& serial) {
  SerialByName[name] = serial;
}

// std::map keeps the names in ascending byte order (std::string compares
// its bytes as unsigned char), which is the order the file wants.
std::string State::Encode() const {
  std::string out = "{\n  \"";
  out += kKey;
  out += "\": {";
  const char* sep = "\n";
  for (const auto& [name, serial] : SerialByName) {
    out += sep;
    out += "    ";
    appendJSONString(out, name);
    out += ": ";
    appendJSONString(out, serial);
    sep = ",\n";
  }
  if (!SerialByName.empty()) out += "\n  ";
  out += "}\n}\n";
  return out;
}

// Always rewrites the file, even when nothing changed, and keeps the
// process's owner and group.
Status State::Save(const std::string& path, fsatomic::DirSyncs& files) const {
  // Over the cap the next start could not read it back.
  const std::string data = Encode();
  if (data.size() > kMaxStateBytes) {
    return Fail(
        Error::Wrap("marshal state",
                    Error(std::to_string(data.size()) + " bytes, more than " +
                          std::to_string(kMaxStateBytes))));
  }
  // The files must be durable before a record of them can be.
  files.SyncAll();
  return ReplaceFile(path, data, "state");
}

}  // namespace corvane::state
