#include "internal/fsatomic/write.hpp"

#include <openssl/evp.h>

#include "internal/fsatomic/fileutil.hpp"

namespace corvane::fsatomic {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) !=
      1) {
    return "";  // never equal to a real digest, so content counts as changed
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

Result<WriteResult> WriteFileAtomic(const std::string& path,
                                    std::string_view data, uint32_t mode,
                                    std::optional<Ownership> ownership) {
  const std::string digest = SHA256Hex(data);
  // Unchanged content is left alone, mode and owner included, so a poll
  // that finds nothing new touches no file. The read follows a symbolic
  // link; any read failure just means the file has to be written.
  if (auto current = ReadFile(path);
      current && !digest.empty() && SHA256Hex(*current) == digest) {
    return WriteResult{false, digest};
  }

  const std::string dir = DirName(path);
  if (auto made = MkdirAll(dir, 0755); !made) {
    return Fail(Error::Wrap("mkdir " + dir, made.error()));
  }
  ReplaceOptions opts{.temp_prefix = ".tmp-corvane-",
                      .noun = "temp",
                      .create_context = "create temp in " + dir,
                      .mode = mode,
                      .ownership = ownership,
                      .defer_dir_sync = true};
  // A symbolic link at `path` is replaced by the rename itself; the file it
  // pointed to keeps its old content.
  if (auto replaced = ReplaceFile(path, dir, data, opts); !replaced) {
    return Fail(replaced.error());
  }
  return WriteResult{true, digest};
}

}  // namespace corvane::fsatomic
