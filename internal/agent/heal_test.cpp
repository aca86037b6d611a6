#include "internal/agent/heal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Only a regular file at the very path is looked at: a link (even to
// identical bytes), a FIFO (which must not block the cycle), a directory
// or nothing give no record, so that each counts as drift.
TEST(LookAtFile, OnlyARegularFileAtThePathIsRead) {
  TempDir dir;
  const std::string file = dir.Join("web.key");
  WriteFile(file, "key bytes\n", 0640);
  auto seen = LookAtFile(file);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["sha256"], fsatomic::SHA256Hex("key bytes\n"));
  EXPECT_EQ((*seen)["mode"], 0640);
  EXPECT_EQ((*seen)["uid"], static_cast<int64_t>(::geteuid()));

  const std::string link = dir.Join("link.key");
  std::filesystem::create_symlink(file, link);
  const std::string fifo = dir.Join("fifo.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.Join("dir.key"));
  for (const std::string& path :
       {link, fifo, dir.Join("dir.key"), dir.Join("gone.key"),
        dir.Join("no/such/dir.key")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(LookAtFile(path));
  }
}

// A file is written anew, whatever it holds, exactly when it drifted.
TEST(ForcingRewrite, OnlyDriftedFilesLoseTheirComparison) {
  std::vector<fsatomic::PlannedFile> files(2);
  files[0].path = "/a";
  files[1].path = "/b";
  files[1].data = "y";
  const auto forced = ForcingRewrite(files, {"/b"});
  EXPECT_FALSE(forced[0].same);
  ASSERT_TRUE(forced[1].same);
  EXPECT_FALSE(forced[1].same("y"));
}

}  // namespace
}  // namespace corvane::agent
