/*
 * Builds a health report per configured name from the state file, the ledger, the cycle record and
 * the deployed files, then renders it and maps it to an exit code. ReadStatus loads the records
 * once; for each entry it has the files looked at, the certificate and key read, and the records
 * copied into an EntryStatus. judge comes last, as it weighs the fields the earlier steps filled.
 * Its list of problems is the one measure of health: the text, the JSON and StatusExit all go by
 * whether it is empty.
 */
#include "internal/inspect/status.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agent/layout.hpp"
#include "internal/agent/sections.hpp"
#include "internal/base/fileio.hpp"
#include "internal/base/redact.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/certcheck/subject.hpp"
#include "internal/certcheck/verify.hpp"
#include "internal/state/cycle_record.hpp"
#include "internal/state/ledger.hpp"
#include "internal/state/state.hpp"

namespace corvane::inspect {
namespace {

using json = nlohmann::json;

// The limit, 1 MiB, handed to each read of a certificate or key file.
constexpr size_t kMaxPemBytes = 1 << 20;
constexpr int64_t kDay = 86400;

std::string octal(uint32_t mode) {
  char buf[16];
  // The mask drops the file type bits, so a regular file's st_mode of 0100640 is written as
  // "0640".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Floor division: a certificate that expired an hour ago has -1 days left.
int64_t daysLeft(int64_t not_after, int64_t now) {
  const int64_t d = not_after - now;
  // Integer division truncates toward zero, so -3600 / 86400 would be 0. Rounding the magnitude up
  // first gives (3600 + 86399) / 86400 = 1, negated to -1. A positive remainder is simply cut:
  // 90000 seconds are 1 day.
  return d >= 0 ? d / kDay : -((-d + kDay - 1) / kDay);
}

FileStatus lookAt(const std::string& path) {
  FileStatus f;
  f.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // stat follows symbolic links, so a link whose target is gone counts as missing too. Other
    // failures, such as a directory this user may not search, leave `missing` false, and judge
    // does not count them as a missing file.
    f.missing = errno == ENOENT;
    f.err = Error::Path("stat", path, errno).message();
    return f;
  }
  f.present = true;
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  return f;
}

// The leaf of the certificate file and whether the key file's key belongs
// to it. The key is read only to be compared, and wiped.
void readMaterial(const config::SSLConfig& cfg, EntryStatus& e) {
  const auto files = agent::pemFiles(cfg);
  if (!files) return;  // only DER or PKCS#12 outputs: nothing read
  // The same path for both means that certificate and key share one file, which is read once and
  // then passed on as both.
  const bool bundle = files->cert == files->key;
  const std::string& cert_path = files->cert;
  auto cert = ReadRegularFile(cert_path, kMaxPemBytes);
  if (!cert) {
    e.cert_err = cert.error().message();
    // Kept apart from other read errors so that judge does not hold a refused permission against
    // the entry.
    e.cert_denied = cert.error().sys_errno() == EACCES;
    return;
  }
  WipeOnExit wipe_cert(*cert);  // a bundle holds the key too
  auto leaf = certcheck::ParseLeaf(*cert);
  if (!leaf) {
    e.cert_err = cert_path + ": " + leaf.error().message();
    return;
  }
  e.serial = leaf->serial_hex;
  e.not_after = leaf->not_after;
  if (auto subject = certcheck::SubjectOf(*cert)) e.subject = *subject;
  // Declared ahead of its wiper and outside the block below: destruction runs in reverse order, so
  // the wiper goes first, while the string still exists, on each return from here on.
  std::string key_file;
  WipeOnExit wipe_key(key_file);
  if (!bundle) {
    auto key = ReadRegularFile(files->key, kMaxPemBytes);
    if (!key) {
      e.key_err = key.error().message();
      return;
    }
    key_file = std::move(*key);
  }
  // Checked as of the certificate's own last day, so that its times pass:
  // expiry is told of below, not here.
  auto match = certcheck::VerifyMaterial({*cert, "", bundle ? *cert : key_file},
                                         leaf->not_after);
  // A mismatch is recognised by its exact message. Should VerifyMaterial word it differently, a
  // wrong key would land in key_err, key_matches would stay unset and judge would no longer report
  // it.
  if (match) {
    e.key_matches = true;
  } else if (match.error().message() ==
             "private key does not match the certificate") {
    e.key_matches = false;
  } else {
    e.key_err = match.error().message();
  }
}

void readRecords(const config::SSLConfig& cfg, const state::CycleRecord& rec,
                 const state::Ledger& ledger, EntryStatus& e) {
  // An entry without a record keeps the defaults, times of 0 and an empty error, which the text
  // form shows as "never" and no error line.
  if (const json* r = rec.Entry(cfg.Name)) {
    e.last_success = agent::section::IntField(r, "ok_at");
    e.last_error_at = agent::section::IntField(r, "err_at");
    if (auto it = r->find("err"); it != r->end() && it->is_string()) {
      e.last_error = it->get<std::string>();
    }
  }
  // value() throws on anything but an object, hence the test before it is used. The separator
  // alone makes `pending` non-empty, so a recorded failure is reported even when both of its
  // fields are blank.
  if (const json* f = ledger.Get(cfg.Name, agent::section::kFailing);
      f != nullptr && f->is_object()) {
    const std::string unit = f->value("service", "");
    const std::string err = f->value("err", "");
    e.pending = unit + ": " + err;
    e.pending_at = agent::section::IntField(f, "at");
  }
  if (const json* r = ledger.Get(cfg.Name, agent::section::kRetry);
      r != nullptr && r->is_object()) {
    // Without a string here retry_serial stays empty, and then neither judge nor the formatters
    // report owed actions, whatever `until` holds.
    if (auto it = r->find("serial"); it != r->end() && it->is_string()) {
      e.retry_serial = it->get<std::string>();
    }
    e.retry_at = agent::section::IntField(r, "until");
  }
}

void judge(const config::Config& cfg, int64_t now, EntryStatus& e) {
  if (e.recorded.empty()) e.problems.push_back("no serial recorded");
  for (const FileStatus& f : e.files) {
    if (f.missing) {
      e.problems.push_back("file missing: " + f.path);
    }
  }
  // A file this user may not read says nothing about the entry; a missing
  // one is told of above.
  if (!e.cert_err.empty() && !e.cert_denied && e.problems.empty()) {
    e.problems.push_back("certificate unreadable: " + e.cert_err);
  }
  // An unset optional does not compare equal to false, so a key that could not be checked is not
  // reported as a mismatch.
  if (e.key_matches == false) {
    e.problems.push_back("key does not match the certificate");
  }
  // Zero means that no leaf was parsed, so there is no date to judge.
  if (e.not_after != 0) {
    // Expiry is tested first, so a certificate gets at most one of the two messages. The setting
    // is in nanoseconds and the times in seconds: with 14 days configured, 1209599 seconds left is
    // reported and 1209600 is not.
    if (e.not_after <= now) {
      e.problems.push_back("certificate expired");
    } else if (cfg.ExpiryWarning.ns > 0 &&
               e.not_after - now < cfg.ExpiryWarning.ns / 1'000'000'000) {
      e.problems.push_back("certificate expires within expiry_warning");
    }
  }
  // Without the test for zero, an entry with no record at all would match, as 0 >= 0. When both
  // times are equal, the error counts.
  if (e.last_error_at != 0 && e.last_error_at >= e.last_success) {
    e.problems.push_back("last cycle failed");
  }
  if (!e.pending.empty()) e.problems.push_back("service action failed");
  if (!e.retry_serial.empty()) e.problems.push_back("service actions owed");
}

std::string when(int64_t t) {
  return t == 0 ? "never" : certcheck::FormatTime(t);
}

void formatText(const EntryStatus& e, int64_t now, std::string& out) {
  out += e.name + ": ";
  if (e.problems.empty()) {
    out += "ok\n";
  } else {
    out += "FAILING (";
    for (size_t i = 0; i < e.problems.size(); ++i) {
      out += (i ? "; " : "") + e.problems[i];
    }
    out += ")\n";
  }
  out +=
      "  recorded serial: " + (e.recorded.empty() ? "none" : e.recorded) + "\n";
  if (!e.cert_err.empty()) {
    out += "  certificate: cannot read: " + e.cert_err + "\n";
  } else {
    out += "  certificate: serial " + e.serial + ", subject " + e.subject +
           "\n  not after: " + certcheck::FormatTime(e.not_after) + " (" +
           std::to_string(daysLeft(e.not_after, now)) + " days left)\n";
    // The outer test asks whether the comparison gave an answer, the inner one what it was;
    // without an answer the reason in key_err is shown.
    out += "  key: " +
           (e.key_matches ? (*e.key_matches ? std::string("matches")
                                            : std::string("DOES NOT MATCH"))
                          : "cannot tell: " + e.key_err) +
           "\n";
  }
  for (const FileStatus& f : e.files) {
    out += "  file " + f.path + ": ";
    out += f.present
               ? "mode " + octal(f.mode) + ", owner " + std::to_string(f.uid) +
                     ", group " + std::to_string(f.gid)
               : f.err;
    out += "\n";
  }
  out += "  last success: " + when(e.last_success) + "\n";
  if (!e.last_error.empty()) {
    out += "  last error: " + when(e.last_error_at) + ": " +
           Redact(e.last_error) + "\n";
  }
  if (!e.pending.empty()) {
    out += "  failed service action: " + when(e.pending_at) + ": " +
           Redact(e.pending) + "\n";
  }
  if (!e.retry_serial.empty()) {
    out += "  actions owed for serial " + e.retry_serial + ", next try " +
           certcheck::FormatTime(e.retry_at) + "\n";
  }
}

// Gives null for a time that was not recorded, where the text form says "never".
json optionalTime(int64_t t) {
  return t == 0 ? json(nullptr) : json(certcheck::FormatTime(t));
}

json toJSON(const EntryStatus& e, int64_t now, int64_t last_cycle) {
  // An array from the start, so that an entry without files shows [] and not null.
  json files = json::array();
  for (const FileStatus& f : e.files) {
    json o = {{"path", f.path}, {"present", f.present}};
    if (f.present) {
      o["mode"] = octal(f.mode);
      o["uid"] = f.uid;
      o["gid"] = f.gid;
    } else {
      o["error"] = f.err;
    }
    files.push_back(std::move(o));
  }
  // What is not recorded is written as null instead of being left out, so a reader finds these
  // keys in each object. last_cycle belongs to the whole report and is repeated because each entry
  // is an object of its own.
  json o = {
      {"name", e.name},
      {"healthy", e.problems.empty()},
      {"problems", e.problems},
      {"recorded_serial",
       e.recorded.empty() ? json(nullptr) : json(e.recorded)},
      {"files", std::move(files)},
      {"last_success", optionalTime(e.last_success)},
      {"last_error", e.last_error.empty()
                         ? json(nullptr)
                         : json{{"message", Redact(e.last_error)},
                                {"at", optionalTime(e.last_error_at)}}},
      {"failed_action", e.pending.empty()
                            ? json(nullptr)
                            : json{{"message", Redact(e.pending)},
                                   {"at", optionalTime(e.pending_at)}}},
      {"owed_actions", e.retry_serial.empty()
                           ? json(nullptr)
                           : json{{"serial", e.retry_serial},
                                  {"next_try", optionalTime(e.retry_at)}}},
      {"last_cycle", optionalTime(last_cycle)}};
  // `certificate` holds either the details or a single `error`, depending on whether cert_err is
  // set.
  if (e.cert_err.empty()) {
    o["certificate"] = {{"serial", e.serial},
                        {"subject", e.subject},
                        {"not_after", certcheck::FormatTime(e.not_after)},
                        {"days_left", daysLeft(e.not_after, now)}};
  } else {
    o["certificate"] = {{"error", e.cert_err}};
  }
  o["key_matches"] = e.key_matches ? json(*e.key_matches) : json(nullptr);
  if (!e.key_err.empty()) o["key_error"] = e.key_err;
  return o;
}

}  // namespace

StatusReport ReadStatus(const config::Config& cfg,
                        const std::string& state_path,
                        const std::vector<std::string>& only, int64_t now) {
  StatusReport report;
  // The one load whose failure ends the report: it comes back with only `fatal` set, no entries
  // and no notes.
  auto st = state::State::Load(state_path);
  if (!st) {
    report.fatal = st.error().message();
    return report;
  }
  state::CycleRecord rec;
  // A cycle record or ledger that does not load costs a note, not the report: the entries are then
  // judged against an empty one.
  if (auto r =
          state::CycleRecord::Load(state::CycleRecord::PathFor(state_path))) {
    rec = std::move(*r);
  } else {
    report.notes.push_back(r.error().message());
  }
  state::Ledger ledger;
  if (auto l = state::Ledger::Load(state::Ledger::PathFor(state_path))) {
    ledger = std::move(*l);
  } else {
    report.notes.push_back(l.error().message());
  }
  report.last_cycle = rec.CycleAt();
  const std::set<std::string> wanted(only.begin(), only.end());
  std::set<std::string> done;
  for (const config::SSLConfig& c : cfg.SSL) {
    if (!wanted.empty() && !wanted.contains(c.Name)) continue;
    // Inserting a name seen before fails, so a repeated name is reported once, by its first entry
    // in the configuration.
    if (!done.insert(c.Name).second) continue;
    EntryStatus e;
    e.name = c.Name;
    e.recorded = st->Get(c.Name).value_or("");
    for (const std::string& path : agent::entryFiles(c)) {
      e.files.push_back(lookAt(path));
    }
    readMaterial(c, e);
    readRecords(c, rec, ledger, e);
    judge(cfg, now, e);
    report.entries.push_back(std::move(e));
  }
  return report;
}

std::string FormatStatus(const StatusReport& report, int64_t now, bool json) {
  std::string out;
  if (json) {
    for (const EntryStatus& e : report.entries) {
      // Newlines inside strings are escaped by dump, so each entry stays on one line; bytes that
      // are not valid UTF-8 are replaced instead of making it throw.
      out += toJSON(e, now, report.last_cycle)
                 .dump(-1, ' ', false, json::error_handler_t::replace) +
             "\n";
    }
    return out;
  }
  out += "last cycle: " + when(report.last_cycle) + "\n";
  for (const std::string& note : report.notes) {
    out += "cannot read: " + note + "\n";
  }
  for (const EntryStatus& e : report.entries) formatText(e, now, out);
  return out;
}

int StatusExit(const StatusReport& report) {
  // Tested first because a report with `fatal` set has no entries, and the loop alone would end in
  // 0.
  if (!report.fatal.empty()) return 2;
  for (const EntryStatus& e : report.entries) {
    if (!e.problems.empty()) return 1;
  }
  return 0;
}

}  // namespace corvane::inspect
