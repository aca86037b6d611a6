/*
 * Checks the stack trace code against the running test process itself: it takes its own stack,
 * symbolizes it, and lists the images loaded in it. The captures start in captureHere, which
 * records the line of its captureStack call in g_capture_line, so the expected top frame is known
 * exactly. fromHex and readelfBuildId supply expected values, the latter by asking readelf about
 * the executable. The checks on function, file and line need a test binary with debug information.
 */
#include "internal/stacktrace/stacktrace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/base/format.hpp"

namespace corvane::stacktrace {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Turns each pair of hex digits into a byte, so "0102" gives {0x01, 0x02}. A lone last digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The first three groups are byte-swapped and the last two are not: 01 02 03 04 becomes 04030201
// and 05 06 becomes 0605, while 09 0a stays 090a. Bytes after the sixteenth (11 12 13 14 in the
// first case) do not show in the result.
TEST(Stacktrace, DebugIdIsTheBuildIdAsLittleEndianGuid) {
  struct Case {
    std::string build_id, debug_id;
  } cases[] = {
      {"0102030405060708090a0b0c0d0e0f1011121314",
       "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {"b8d3c1a0ffee0011223344556677889900aabbcc",
       "a0c1d3b8-eeff-1100-2233-445566778899"},
      {"0102030405060708", "04030201-0605-0807-0000-000000000000"},  // padded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build_id);
    std::vector<uint8_t> id = fromHex(c.build_id);
    EXPECT_EQ(debugIdFromBuildId(id), c.debug_id);
    // Encoding back to the input also proves that fromHex read the case correctly.
    EXPECT_EQ(HexEncode(id), c.build_id);
  }
}

int g_capture_line = 0;

// Kept out of line so that it has a frame of its own; inlined, the innermost address would belong
// to the calling test.
[[gnu::noinline]] std::vector<uintptr_t> captureHere() {
  // The captureStack call must stay on the very next line, or the lineno check fails.
  g_capture_line = __LINE__ + 1;
  std::vector<uintptr_t> addrs = captureStack(0);
  asm volatile("" ::: "memory");  // keep the call from becoming a tail call
  return addrs;
}

TEST(Stacktrace, FramesOldestFirstWithFunctionFileAndLine) {
  Json st = symbolize(captureHere());
  EXPECT_EQ(st["instruction_addr_adjustment"], "all");
  const Json& frames = st["frames"];
  ASSERT_GE(frames.size(), 3u);
  for (const Json& f : frames) {
    EXPECT_THAT(f["instruction_addr"].get<std::string>(),
                MatchesRegex("0x[0-9a-f]+"));
    EXPECT_THAT(f.value("function", ""), Not(HasSubstr("@")))
        << "symbol version kept";
  }
  const Json& top = frames.back();  // the capture site comes last
  EXPECT_THAT(top.value("function", ""), HasSubstr("captureHere"));
  // Named from the source tree, not from where it was built.
  EXPECT_EQ(top.value("filename", ""),
            "internal/stacktrace/stacktrace_test.cpp");
  EXPECT_EQ(top.value("abs_path", ""), top.value("filename", ""));
  EXPECT_EQ(top.value("lineno", 0), g_capture_line);
  EXPECT_EQ(top.value("in_app", false), true);
  // One frame further out is the test body, whose generated class name contains the test's name.
  EXPECT_THAT(frames[frames.size() - 2].value("function", ""),
              HasSubstr("FramesOldestFirst"));

  // Further out: the test runner's main in the executable, then libc and
  // the executable's own _start, neither of them the application's code.
  bool saw_main = false, saw_libc = false, saw_start = false;
  for (const Json& f : frames) {
    const std::string function = f.value("function", "");
    if (function == "main") saw_main = f.value("in_app", false);
    if (f.value("package", "").find("libc.so") != std::string::npos) {
      // The default of true makes a libc frame without "in_app" count as a miss, not as a pass.
      saw_libc = !f.value("in_app", true);
    }
    if (isStartFrame(function)) {
      SCOPED_TRACE(function);
      EXPECT_EQ(f.value("in_app", true), false);
      saw_start |= function == "_start";
    }
  }
  EXPECT_TRUE(saw_main);
  EXPECT_TRUE(saw_libc);
  EXPECT_TRUE(saw_start) << frames.dump(1);
}

TEST(Stacktrace, StartFramesAreTheCRuntimes) {
  const struct {
    std::string_view function;
    bool start;
  } cases[] = {
      {"_start", true},
      {"__libc_start_main", true},
      {"__libc_start_call_main", true},
      {"main", false},
      {"_start_cycle", false},
      {"corvane::agent::Agent::Start()", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_EQ(isStartFrame(c.function), c.start);
  }
}

// The GNU build id of `file` as readelf reports it.
std::string readelfBuildId(const std::string& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen(("readelf -n '" + file + "'").c_str(), "r"), pclose);
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  size_t at = out.find("Build ID: ");
  if (at == std::string::npos) return "";
  // Skips the ten characters of "Build ID: ", so that the result runs from the first digit to the
  // end of the line.
  at += 10;
  return out.substr(at, out.find('\n', at) - at);
}

TEST(Stacktrace, ImagesCarryBuildIdsAndCoverTheFrames) {
  Json images = debugImages();
  char exe[4096] = {};
  // readlink writes no NUL; the zeroed buffer and the byte held back keep `exe` a terminated
  // string.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);

  bool saw_exe = false;
  for (const Json& img : images) {
    SCOPED_TRACE(img.dump());
    EXPECT_EQ(img["type"], "elf");
    std::string code_id = img["code_id"];
    EXPECT_EQ(img["debug_id"], debugIdFromBuildId(fromHex(code_id)));
    EXPECT_THAT(img["image_addr"].get<std::string>(),
                MatchesRegex("0x[0-9a-f]+"));
    EXPECT_GT(img["image_size"].get<uint64_t>(), 0u);
    // One form for every file: the mapped path, links resolved, which is
    // also what the frames name as their package.
    const std::string file = img["code_file"];
    // An image without a file, such as the vDSO, has a bare name that realpath could not resolve.
    if (file.starts_with("/")) {
      std::unique_ptr<char, decltype(&std::free)> real(
          realpath(file.c_str(), nullptr), &std::free);
      ASSERT_NE(real, nullptr);
      EXPECT_EQ(file, real.get());
    }
    if (img["code_file"] == exe) {
      saw_exe = true;
      EXPECT_EQ(code_id, readelfBuildId(exe));
    }
  }
  EXPECT_TRUE(saw_exe) << images.dump(1);
  EXPECT_EQ(ExecutableBuildId(), readelfBuildId(exe));

  // Every frame of a trace lies inside one of the images, and names that
  // image's file, in the same form, as its package.
  Json trace = symbolize(captureHere());
  for (const Json& f : trace["frames"]) {
    uint64_t addr =
        std::stoull(f["instruction_addr"].get<std::string>(), nullptr, 16);
    const Json* covering = nullptr;
    for (const Json& img : images) {
      uint64_t lo =
          std::stoull(img["image_addr"].get<std::string>(), nullptr, 16);
      // Captured values are return addresses, one past their call, so the range excludes the start
      // and includes the end. With lo 0x1000 and size 0x200 it accepts 0x1001 to 0x1200.
      if (addr > lo && addr <= lo + img["image_size"].get<uint64_t>()) {
        covering = &img;
      }
    }
    ASSERT_NE(covering, nullptr) << f.dump();
    EXPECT_EQ(f.value("package", ""), (*covering)["code_file"]) << f.dump();
  }
}

}  // namespace
}  // namespace corvane::stacktrace
