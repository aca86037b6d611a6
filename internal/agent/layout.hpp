// Certificate file layout: turns the PEM texts of a certificate (certificate,
// chain, private key) into the files of an entry, either one bundle file
// (path.full) or a certificate-plus-chain file and a key file (path.cert,
// path.key), each with the entry's mode and ownership, or the entry's
// outputs, each with its own content, format, mode and ownership
// (outputs.hpp), and hands them to the atomic writer as one replacement.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/ownership.hpp"
#include "internal/api/client.hpp"
#include "internal/base/error.hpp"
#include "internal/base/format.hpp"
#include "internal/config/config.hpp"
#include "internal/fsatomic/write.hpp"

namespace corvane::agent {

// A PEM text as the agent writes it: trimmed at both ends (TrimSpace, so
// Unicode spaces too); line endings inside the block stay as the service
// sent them. A view into `pem`, not a copy: for a key, every copy is one
// more place the secret has to be wiped from.
inline std::string_view normalizePEM(std::string_view pem) {
  return TrimSpace(pem);
}

// The parts in order, each trimmed and followed by exactly one line feed;
// empty parts are left out entirely. Empty when every part is empty.
std::string joinPEM(const std::vector<std::string_view>& parts);

// The files of the entry's layout: path.full, or path.cert and path.key,
// or the outputs' paths in their order.
std::vector<std::string> entryFiles(const config::SSLConfig& entry);

// A file of an entry with the access it is to have, as configured (owner
// and group unresolved; an output's unset ones are the entry's).
struct FileAccess {
  std::string path;
  uint32_t mode = 0600;
  std::string owner;
  std::string group;
};
// The files of entryFiles, each with its access.
std::vector<FileAccess> entryAccess(const config::SSLConfig& entry);

// Where a deployed entry's leaf certificate and its key can be read as
// PEM: path.full for both, path.cert and path.key, or the first PEM output
// that starts with the leaf (cert, fullchain, bundle) and the first PEM
// output that holds the key (key, bundle). None when the outputs have no
// such pair (a DER or PKCS#12 only entry): its deployed material is not
// looked at then.
struct PemFiles {
  std::string cert;
  std::string key;  // may equal cert
};
std::optional<PemFiles> pemFiles(const config::SSLConfig& entry);

// The first file of the entry's layout that does not exist (one stat each,
// following a symbolic link, nothing opened or read), if any. A file that
// cannot be looked at for another reason (a directory on the way the agent
// may not search) counts as present: only a file known to be gone must
// not be vouched for.
std::optional<std::string> missingFile(const config::SSLConfig& entry);

// The files of an entry for `detail`, with their bytes, mode and owner, in
// the order they are to be replaced (bundle; or certificate, then key).
// Owns the bytes the planned files point into and wipes them when it goes.
class EntryFiles {
 public:
  EntryFiles() = default;
  EntryFiles(EntryFiles&&) = default;
  EntryFiles& operator=(EntryFiles&&) = default;
  ~EntryFiles();

  const std::vector<fsatomic::PlannedFile>& files() const { return files_; }

  // Plans `text` for `path`; the EntryFiles keeps (and wipes) the text.
  // `same` as fsatomic::PlannedFile's.
  void Add(const std::string& path, std::string text, uint32_t mode,
           fsatomic::Ownership ownership,
           std::function<bool(std::string_view)> same = nullptr);
  // Keeps `text` (and wipes it) as long as the EntryFiles lives: for what
  // a `same` needs.
  // The text stays where it is (its address too) until then.
  const std::string& Keep(std::string text);

 private:
  // Each text reserved once at its final size: no reallocation leaves a
  // copy of a key behind. A list of its own, so the views stay valid.
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<fsatomic::PlannedFile> files_;
};

// How the planned files of an entry reach the disk, and whether any of
// them changed: StageAndCommit's contract.
using FileWriter = std::function<Result<bool>(
    const std::vector<fsatomic::PlannedFile>&, fsatomic::DirSyncs&,
    fsatomic::WriteNotes*, const std::function<Status(bool replacing)>&)>;

// Every file is staged completely (Deployment::Stage), then the targets are
// replaced; `before_replace`, when given, runs in between, told whether any
// file is to be replaced. Returns whether any file changed. Errors: the
// stage's, before_replace's or the commit's, unchanged.
Result<bool> StageAndCommit(
    const std::vector<fsatomic::PlannedFile>& files, fsatomic::DirSyncs& syncs,
    fsatomic::WriteNotes* notes,
    const std::function<Status(bool replacing)>& before_replace);

// What writeFiles writes, without writing it. Ownership is resolved here,
// per output for an entry with outputs, whose bytes are built here too
// (outputs.hpp; a pkcs12 output's password file is read here, as a token
// file is read, and its password wiped once used).
// Errors: the resolver's, "output PATH: ..." (the material cannot be put
// in that output's form, or "output PATH: password_file: ..."), or
// "path.cert and path.key are required when path.full is not set".
Result<EntryFiles> planFiles(Accounts& accounts, const config::SSLConfig& entry,
                             const api::CertDetail& detail);

// Writes the entry's files from `detail` and returns whether any file
// changed. Ownership is resolved first; its failure writes nothing. In the
// split layout both files are prepared completely before the certificate
// file and then the key file are renamed into place, so a failure before
// the renames leaves both old files; only a failed rename of the key file
// can leave a new certificate file beside the old key, and as the state is
// not updated then, the next cycle rewrites whatever is still outdated.
// The directory of each replaced file is owed a sync in `syncs`, for the
// save of the state that records the serial. A file whose content already
// matches keeps its inode but is given the entry's mode and owner where
// they differ. Directories made, access set and the number of files
// replaced are noted in `notes` (when given), on failure too.
// `before_replace`, when given, runs once the files are prepared and before
// the first is replaced (WriteFilesAtomic), told whether any file is to be
// replaced; its failure leaves every file.
// Error: the resolver's, the writer's or before_replace's error unchanged,
// or "path.cert and path.key are required when path.full is not set".
// `writer` does the writing (none: StageAndCommit).
Result<bool> writeFiles(
    Accounts& accounts, const config::SSLConfig& entry,
    const api::CertDetail& detail, fsatomic::DirSyncs& syncs,
    fsatomic::WriteNotes* notes = nullptr,
    const std::function<Status(bool replacing)>& before_replace = nullptr,
    const FileWriter& writer = nullptr);

}  // namespace corvane::agent
