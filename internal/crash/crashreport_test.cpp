#include "internal/crash/crashreport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/stacktrace/stacktrace.hpp"

// The C runtime's entry point, linked into every executable.
extern "C" void _start();

namespace corvane::crash {
namespace {

std::string formatHex(uintptr_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(a));
  return buf;
}

constexpr char kReport[] =
    "corvane crash report\n"
    "signal 11 SIGSEGV\n"
    "code 1\n"
    "address 0x0\n"
    "pid 4242\n"
    "time 1700000000.250000000\n"
    "pc 0x1010\n"
    "frame 0x9000\n"
    "frame 0x9100\n"
    "frame 0x1010\n"
    "frame 0x2020\n"
    "image 0x1000 4096 abcd 00000000-0000-0000-0000-000000000000 "
    "/usr/bin/prog\n"
    "image 0x9000 8192  00000000-0000-0000-0000-000000000000 /lib/libc with "
    "space.so\n";

TEST(ParseCrashReport, ReadsEveryField) {
  const CrashReport r = ParseCrashReport(kReport);
  EXPECT_EQ(r.signal, 11);
  EXPECT_EQ(r.signal_name, "SIGSEGV");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(r.pid, 4242);
  ASSERT_TRUE(r.time.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                r.time->time_since_epoch())
                .count(),
            1700000000250);
  EXPECT_EQ(r.pc, 0x1010u);
  EXPECT_EQ(r.frames, (std::vector<uintptr_t>{0x9000, 0x9100, 0x1010, 0x2020}));
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].addr, 0x1000u);
  EXPECT_EQ(r.images[0].size, 4096u);
  EXPECT_EQ(r.images[0].code_id, "abcd");
  EXPECT_EQ(r.images[0].file, "/usr/bin/prog");
  EXPECT_EQ(r.images[1].code_id, "");  // no build id: an empty word
  EXPECT_EQ(r.images[1].file, "/lib/libc with space.so");
}

// The handler may die while writing: whatever was cut off is simply absent,
// and a line without its line feed is never half-read.
TEST(ParseCrashReport, ReportCutShort) {
  struct Case {
    std::string name;
    size_t keep;  // bytes of kReport kept
    size_t frames;
    bool has_time;
  };
  const std::string full = kReport;
  const Case cases[] = {
      {"empty", 0, 0, false},
      {"inside the time line", full.find("time ") + 12, 0, false},
      {"inside a frame address", full.find("frame 0x9100") + 9, 1, true},
      {"before the images", full.find("image "), 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CrashReport r = ParseCrashReport(full.substr(0, c.keep));
    EXPECT_EQ(r.frames.size(), c.frames);
    EXPECT_EQ(r.time.has_value(), c.has_time);
    EXPECT_TRUE(r.images.empty());
  }
  EXPECT_EQ(ParseCrashReport("signal x\nframe zz\nnonsense\n").signal, 0);
}

TEST(CrashedFrames, StartAtTheInterruptedInstruction) {
  CrashReport r = ParseCrashReport(kReport);
  EXPECT_EQ(CrashedFrames(r), (std::vector<uintptr_t>{0x1010, 0x2020}));
  r.pc = 0x5555;  // the unwinder never reached it
  EXPECT_EQ(CrashedFrames(r),
            (std::vector<uintptr_t>{0x5555, 0x9000, 0x9100, 0x1010, 0x2020}));
  r.pc = 0;
  EXPECT_EQ(CrashedFrames(r), r.frames);
}

TEST(CrashEventParts, DescribesTheSignal) {
  const Json parts = CrashEventParts(ParseCrashReport(kReport));
  EXPECT_EQ(parts["level"], "fatal");
  EXPECT_EQ(parts["timestamp"], 1700000000.25);  // seconds since the epoch
  const Json& ex = parts["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "SIGSEGV");
  EXPECT_EQ(ex["value"],
            "fatal signal SIGSEGV (11) at 2023-11-14T22:13:20.250000Z");
  EXPECT_EQ(ex["mechanism"]["meta"]["signal"],
            Json({{"number", 11}, {"name", "SIGSEGV"}, {"code", 1}}));
  // Oldest first; the addresses are the crashed run's, and the images tell
  // where they lay.
  const Json& frames = ex["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["instruction_addr"], "0x2020");
  EXPECT_EQ(frames[1]["instruction_addr"], "0x1010");
  EXPECT_EQ(frames[1]["package"], "/usr/bin/prog");
  EXPECT_EQ(frames[1]["in_app"], true);
  EXPECT_EQ(ex["stacktrace"]["instruction_addr_adjustment"], "all_but_first");
  ASSERT_EQ(parts["debug_meta"]["images"].size(), 2u);
  EXPECT_EQ(parts["debug_meta"]["images"][0]["image_addr"], "0x1000");

  // Nothing but the first line survived.
  const Json bare = CrashEventParts(ParseCrashReport("corvane crash report\n"));
  EXPECT_EQ(bare["exception"]["values"][0]["value"],
            "fatal signal unknown signal (0)");
  EXPECT_FALSE(bare.contains("timestamp"));
  EXPECT_FALSE(bare["exception"]["values"][0].contains("stacktrace"));
  // Without debug information there is nothing to add to the addresses.
  EXPECT_TRUE(DescribeFrames(parts).empty());
  EXPECT_TRUE(DescribeFrames(bare).empty());
}

[[gnu::noinline]] uintptr_t returnAddressHere() {
  auto a = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  asm volatile("" ::: "memory");
  return a;
}

// A crash in this very executable: frames are named through its debug
// information, and the C runtime's start-up code in it is not in_app.
TEST(CrashEventParts, StartFramesOfTheExecutableAreNotInApp) {
  const Json exe =
      stacktrace::debugImages().at(0);  // the executable comes first
  std::string report = "corvane crash report\nsignal 6 SIGABRT\n";
  report += "frame " + formatHex(returnAddressHere()) + "\n";
  // As a return address: symbolisation looks at the byte before it.
  report +=
      "frame " + formatHex(reinterpret_cast<uintptr_t>(&_start) + 1) + "\n";
  report += "image " + exe["image_addr"].get<std::string>() + " " +
            std::to_string(exe["image_size"].get<uint64_t>()) + " " +
            exe["code_id"].get<std::string>() + " " +
            exe["debug_id"].get<std::string>() + " " +
            exe["code_file"].get<std::string>() + "\n";
  const Json parts = CrashEventParts(ParseCrashReport(report));
  const Json& frames = parts["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u) << frames.dump(1);
  EXPECT_EQ(frames[0]["function"], "_start");
  EXPECT_EQ(frames[0]["in_app"], false);
  EXPECT_NE(frames[1].value("function", "").find("StartFramesOfTheExecutable"),
            std::string::npos);
  EXPECT_EQ(frames[1]["in_app"], true);
  for (const Json& f : frames) EXPECT_EQ(f["package"], exe["code_file"]);
  EXPECT_EQ(parts["debug_meta"]["images"][0]["code_file"], exe["code_file"]);
  // For the log: innermost first, address, function, file and line.
  const std::vector<std::string> stack = DescribeFrames(parts);
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0], frames[1]["instruction_addr"].get<std::string>() + " " +
                          frames[1]["function"].get<std::string>() +
                          " (internal/crash/crashreport_test.cpp:" +
                          std::to_string(frames[1]["lineno"].get<int>()) + ")");
  EXPECT_TRUE(stack[1].starts_with(
      frames[0]["instruction_addr"].get<std::string>() + " _start"))
      << stack[1];
}

}  // namespace
}  // namespace corvane::crash
