// Fatal signals: the crash handler's report (through corvane-crashme, a
// test-only program that installs the handler and then faults for real),
// and the real agent sending a previous run's report at its next start to a
// loopback error-report receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/permissions.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using testsupport::Find;
using testsupport::LogRecord;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::Records;
using testsupport::TempDir;
using testsupport::WriteFile;

// A report as "key value" pairs; repeated keys (frame, image) keep every
// value in order.
std::multimap<std::string, std::string> reportFields(const std::string& text) {
  std::multimap<std::string, std::string> fields;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find(' ');
    fields.emplace(line.substr(0, sp),
                   sp == std::string::npos ? "" : line.substr(sp + 1));
  }
  return fields;
}

std::string field(const std::multimap<std::string, std::string>& f,
                  const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

bool hasValue(const std::multimap<std::string, std::string>& f,
              const std::string& key, const std::string& value) {
  auto [lo, hi] = f.equal_range(key);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == value) return true;
  }
  return false;
}

ProcessResult crashme(const std::string& report, const std::string& how) {
  return testsupport::RunProcess(
      {.program = CORVANE_CRASHME_BINARY, .args = {report, how}});
}

TEST(CrashHandler, FatalSignalsLeaveAReportAndStillEndTheProcess) {
  struct Case {
    std::string how;
    int sig;
    std::string name;
    bool fault;  // raised by the kernel for an instruction: si_addr is set
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", true},   {"bus", SIGBUS, "SIGBUS", true},
      {"ill", SIGILL, "SIGILL", true},      {"fpe", SIGFPE, "SIGFPE", true},
      {"abort", SIGABRT, "SIGABRT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    // The report's directory does not exist yet: installing creates it.
    const std::string report = dir.Join("state/corvane-crash.txt");
    const auto before = std::chrono::system_clock::now();
    const ProcessResult r = crashme(report, c.how);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(r.term_signal, c.sig) << r.out << r.err;
    EXPECT_EQ(r.out, "installed\n");
    ASSERT_TRUE(std::filesystem::exists(report));
    struct stat st {};
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = ReadFile(report);
    EXPECT_TRUE(text.starts_with("corvane crash report\nsignal " +
                                 std::to_string(c.sig) + " " + c.name +
                                 "\ncode "))
        << text;
    const auto f = reportFields(text);
    EXPECT_FALSE(field(f, "pid").empty());
    const double t = std::stod(field(f, "time"));
    EXPECT_GE(
        t,
        std::chrono::duration<double>(before.time_since_epoch()).count() - 1);
    EXPECT_LE(
        t, std::chrono::duration<double>(after.time_since_epoch()).count() + 1);
    EXPECT_EQ(f.count("address"), c.fault ? 1u : 0u);
    if (c.how == "segv") {
      EXPECT_EQ(field(f, "address"), "0x0");
    }
    // The backtrace runs through the signal frame into the crashed code.
    const std::string pc = field(f, "pc");
    ASSERT_FALSE(pc.empty()) << text;
    EXPECT_TRUE(hasValue(f, "frame", pc)) << text;
    // The executable is the first image.
    ASSERT_GE(f.count("image"), 2u) << text;
    EXPECT_TRUE(
        field(f, "image").ends_with(std::string(" ") + CORVANE_CRASHME_BINARY))
        << field(f, "image");
  }

  // Without a crash nothing is written.
  TempDir dir;
  const ProcessResult r = crashme(dir.Join("state/corvane-crash.txt"), "none");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.Join("state/corvane-crash.txt")));
}

// Whatever a user who can write the report's directory plants at the
// report's name, the crashing process neither hangs nor writes through it:
// the victim keeps its bytes and mode, and the report is a new file.
TEST(CrashHandler, PlantedFilesAtTheReportNameAreReplacedNotWrittenThrough) {
  const struct {
    const char* name;
    std::function<void(const std::string& report, const std::string& victim)>
        plant;
  } cases[] = {
      {"FIFO",
       [](const std::string& report, const std::string&) {
         ASSERT_EQ(mkfifo(report.c_str(), 0666), 0);
       }},
      {"hard link",
       [](const std::string& report, const std::string& victim) {
         ASSERT_EQ(link(victim.c_str(), report.c_str()), 0);
       }},
      {"symbolic link",
       [](const std::string& report, const std::string& victim) {
         ASSERT_EQ(symlink(victim.c_str(), report.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string victim = dir.Join("victim.key"),
                      report = dir.Join("corvane-crash.txt");
    WriteFile(victim, "SECRET KEY\n", 0600);
    c.plant(report, victim);
    const ProcessResult r = testsupport::RunProcess(
        {.program = CORVANE_CRASHME_BINARY, .args = {report, "segv"}},
        std::chrono::seconds(10));
    EXPECT_EQ(r.term_signal, SIGSEGV) << r.out << r.err;
    EXPECT_EQ(ReadFile(victim), "SECRET KEY\n");
    struct stat st {};
    ASSERT_EQ(lstat(report.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(ReadFile(report).starts_with("corvane crash report\n"));
  }
}

// The real agent through the harness, whose development environment puts
// the state file and the crash report in temp/ under the test's directory,
// against a certificate service with one entry and the error-report
// receiver.
class CrashReportE2E : public testsupport::E2E {
 protected:
  void SetUp() override {
    Serve("web", {"S1"});
    config_ =
        Config(Entry("web", dir.Join("web.pem")), {.poll_interval = "50ms"});
  }

  std::string reportPath() const { return dir.Join("temp/corvane-crash.txt"); }

  // The fatal events the receiver got so far.
  std::vector<json> fatalEvents() const {
    std::vector<json> events;
    for (const json& event : Events()) {
      if (event.value("level", "") == "fatal") events.push_back(event);
    }
    return events;
  }

  // Runs the agent once after a crash that left `report_text` and checks
  // what the next start makes of it; returns the event sent.
  json nextStartReports(const std::string& report_text,
                        const std::string& sig_name, int sig) {
    const ProcessResult r = RunOnce(config_);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(reportPath()));
    // The first record; the cycle's follow.
    const auto recs = Records(r.out);
    const LogRecord rec = recs.empty() ? LogRecord::object() : recs[0];
    record_ = rec;
    EXPECT_EQ(rec.value("msg", ""), "previous run crashed") << r.out;
    EXPECT_EQ(rec.value("level", ""), "ERROR");
    EXPECT_EQ(rec.value("signal", ""), sig_name);
    // The parsed fields, never the file's text.
    EXPECT_FALSE(rec.contains("report"));
    EXPECT_EQ(r.out.find("corvane crash report"), std::string::npos);
    const LogRecord rec_frames = rec.value("frames", LogRecord::array());
    EXPECT_FALSE(rec_frames.empty()) << r.out;
    if (!rec_frames.empty()) {
      EXPECT_EQ(rec_frames[0], field(reportFields(report_text), "pc"));
    }
    EXPECT_EQ(rec.value("address", ""),
              field(reportFields(report_text), "address"));

    const std::vector<json> events = fatalEvents();
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return json();
    const json& event = events[0];
    const json& ex = event["exception"]["values"][0];
    EXPECT_EQ(ex["type"], sig_name);
    EXPECT_TRUE(ex["value"].get<std::string>().starts_with(
        "fatal signal " + sig_name + " (" + std::to_string(sig) + ") at 20"))
        << ex["value"];
    EXPECT_EQ(ex["mechanism"]["type"], "signalhandler");
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    EXPECT_EQ(ex["mechanism"]["meta"]["signal"]["number"], sig);
    EXPECT_EQ(event["contexts"]["os"]["name"],
              "linux");  // the reporter's scope
    // Frames run oldest first; the innermost one is the interrupted
    // instruction, which the server must not step back.
    const json& frames = ex["stacktrace"]["frames"];
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      EXPECT_EQ(frames.back()["instruction_addr"],
                field(reportFields(report_text), "pc"));
    }
    EXPECT_EQ(ex["stacktrace"]["instruction_addr_adjustment"], "all_but_first");
    EXPECT_GE(event["debug_meta"]["images"].size(), 2u);

    // Reported once only.
    const ProcessResult again = RunOnce(config_);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(Find(Records(again.out), "previous run crashed").size(), 0u)
        << again.out;
    EXPECT_EQ(fatalEvents().size(), 1u);
    return event;
  }

  std::string config_;
  LogRecord record_;  // the "previous run crashed" of nextStartReports
};

TEST_F(CrashReportE2E, ReportOfACrashedProgramIsSentAtTheNextStart) {
  ASSERT_EQ(crashme(reportPath(), "segv").term_signal, SIGSEGV);
  const std::string text = ReadFile(reportPath());
  const json event = nextStartReports(text, "SIGSEGV", SIGSEGV);
  bool crashme_image = false;
  for (const json& img : event["debug_meta"]["images"]) {
    crashme_image |= img["code_file"] == CORVANE_CRASHME_BINARY;
  }
  EXPECT_TRUE(crashme_image) << event["debug_meta"].dump();
}

// The agent itself, told to die of SIGSEGV while it runs: the report has
// the agent's own stack, which the next start (the same executable) can
// name. Core dumps are allowed, but the agent holds keys and leaves none.
TEST_F(CrashReportE2E, AgentKilledBySIGSEGVReportsItsOwnStack) {
  testsupport::Child child;
  ProcessOptions opts = Options(config_, Mode::kContinuous);
  opts.wrapper = {"sh", "-c", "ulimit -c unlimited && exec \"$@\"", "sh"};
  ASSERT_TRUE(child.Start(opts));
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"state saved\""))
      << child.out() << child.err();
  child.Signal(SIGSEGV);
  const ProcessResult r = child.Wait();
  ASSERT_EQ(r.term_signal, SIGSEGV) << r.out << r.err;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
  }
  const std::string text = ReadFile(reportPath());
  const json event = nextStartReports(text, "SIGSEGV", SIGSEGV);
  std::vector<std::string> named;  // "0xADDR FUNCTION" of in-app frames
  for (const json& frame :
       event["exception"]["values"][0]["stacktrace"]["frames"]) {
    if (frame.value("in_app", false) && !frame.value("function", "").empty()) {
      named.push_back(frame.value("instruction_addr", "") + " " +
                      frame.value("function", ""));
    }
  }
  EXPECT_FALSE(named.empty()) << event["exception"].dump();
  // The log names them too, beside the addresses, frame for frame.
  const LogRecord stack = record_.value("stack", LogRecord::array());
  ASSERT_EQ(stack.size(), record_.value("frames", LogRecord::array()).size())
      << record_.dump();
  for (const std::string& frame : named) {
    EXPECT_TRUE(std::any_of(stack.begin(), stack.end(),
                            [&](const LogRecord& line) {
                              return line.get<std::string>().starts_with(frame);
                            }))
        << frame << " in " << stack.dump();
  }
}

// Whatever a user who can write the state directory leaves at the
// report's name: start-up goes on at once, one ERROR names the path, no
// byte of the file reaches the log or the error reporter, and the name is
// cleared so the next start does not meet it again.
TEST_F(CrashReportE2E, HostileReportsAreRefusedAndRemoved) {
  if (!testsupport::IsRoot())
    GTEST_SKIP() << "needs root to plant another user's file";
  const std::string victim = dir.Join("victim.key");
  WriteFile(victim, "-----BEGIN PRIVATE KEY-----\nSECRET\n", 0600);
  const struct {
    const char* name;
    std::function<void(const std::string& report)> plant;
    const char* err;  // the end of the record's err
  } cases[] = {
      {"directory",
       [](const std::string& p) { std::filesystem::create_directories(p); },
       "Is a directory"},
      {"FIFO",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
       "not a regular file (FIFO)"},
      {"link to a key",
       [&](const std::string& p) {
         ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"link to /dev/zero",
       [](const std::string& p) {
         ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"too large",
       [](const std::string& p) {
         WriteFile(p, "corvane crash report\n" + std::string(70000, 'x'));
       },
       "file larger than 65536 bytes"},
      {"another user's",
       [](const std::string& p) {
         WriteFile(p, "corvane crash report\nsignal 11 SIGSEGV\n");
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "not by the agent's uid 0"},  // the tests run as root
      {"not a report",
       [&](const std::string& p) { WriteFile(p, ReadFile(victim)); },
       "is not a crash report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.Join("temp"));
    c.plant(reportPath());
    const ProcessResult r = testsupport::RunProcess(
        Options(config_, Mode::kOnce), std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto recs = Records(r.out);
    const LogRecord rec = recs.empty() ? LogRecord::object() : recs[0];
    EXPECT_EQ(rec.value("msg", ""), "failed to read crash report") << r.out;
    EXPECT_EQ(rec.value("path", ""), "temp/corvane-crash.txt");
    EXPECT_TRUE(rec.value("err", "").ends_with(c.err)) << rec.dump();
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
    EXPECT_EQ(Find(recs, "updated certificate files").size(), 1u) << r.out;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(reportPath(), ec)));
    EXPECT_EQ(ReadFile(victim), "-----BEGIN PRIVATE KEY-----\nSECRET\n");
    // The next case starts from scratch, so that it deploys again.
    std::filesystem::remove(dir.Join("web.pem"));
    std::filesystem::remove(StatePath());
  }
  EXPECT_EQ(fatalEvents().size(), 0u);
}

}  // namespace
}  // namespace corvane
