#include "internal/logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "internal/testsupport/tempdir.hpp"

namespace corvane::logging {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point At(int y, unsigned mo, unsigned d,
                            std::chrono::nanoseconds since_midnight) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + since_midnight;
}

// Sets TZ for one test and puts the previous value back afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A file in a temporary directory that handlers write to.
class LogFile {
 public:
  LogFile() : path_(dir_.Join("log")) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
  }
  ~LogFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const { return testsupport::ReadFile(path_); }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_;
};

// A handler that remembers the messages it was given.
class Recorder : public Handler {
 public:
  Recorder(Level min, bool fail) : min_(min), fail_(fail) {}
  bool Enabled(Level level) const override { return level >= min_; }
  Status Handle(const Record& record) override {
    seen.push_back(record.message);
    if (fail_) return Fail("recorder failed");
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<Recorder>(*this);
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::make_shared<Recorder>(*this);
  }
  std::vector<std::string> seen;

 private:
  Level min_;
  bool fail_;
};

TEST(AppendJSONString, EscapesOnlyWhatJSONNeeds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\b\f\x01\x1f\x00", 5),
       R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"del \x7f stays", "\"del \x7f stays\""},
      {"<a href=x> & </a>", R"("<a href=x> & </a>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"bad \xff end", R"("bad \ufffd end")"},
      {"trunc \xe2\x82", R"("trunc \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", R"("ls \u2028 ps \u2029")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LevelName, NamesAndOffsets) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-8, "DEBUG-4"}, {-4, "DEBUG"},  {-2, "DEBUG+2"},
               {0, "INFO"},     {2, "INFO+2"},  {4, "WARN"},
               {8, "ERROR"},    {10, "ERROR+2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.want);
  }
}

TEST(FormatTime, LocalZoneOffsetAndTrimmedFraction) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC", At(2024, 3, 1, 12h), "2024-03-01T12:00:00Z"},
      {"UTC", At(2024, 3, 1, 12h + 250ms), "2024-03-01T12:00:00.25Z"},
      {"UTC", At(2024, 3, 1, 12h + 1ns), "2024-03-01T12:00:00.000000001Z"},
      {"UTC", At(2024, 3, 1, 12h + 123456789ns),
       "2024-03-01T12:00:00.123456789Z"},
      {"UTC", At(1970, 1, 1, -500ms), "1969-12-31T23:59:59.5Z"},
      {"Asia/Kolkata", At(2024, 3, 1, 12h + 10ms),
       "2024-03-01T17:30:00.01+05:30"},
      {"America/St_Johns", At(2024, 1, 15, 12h), "2024-01-15T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

TEST(EncodeLine, KeyOrderAndEveryKindOfValue) {
  ScopedTZ tz("UTC");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Record r{At(2024, 3, 1, 12h + 500ms), Level::kWarn, "m \"q\"", {}};
  r.attrs = {
      {"s", "a<b>&c"},
      {"i", int64_t{-42}},
      {"d", 0.1},
      {"whole", 5.0},
      {"big", 1e21},
      {"small", 1e-7},
      {"b", true},
      {"err", Error("open \"x\": bad\nline")},
      {"j", nlohmann::json{{"k", {1, "two\xe2\x80\xa8"}}, {"n", nullptr}}},
      {"nan", nan},
      {"inf", -inf},
      {"jnan", nlohmann::json::array({1, nan})},
  };
  EXPECT_EQ(
      EncodeLine(r),
      R"({"time":"2024-03-01T12:00:00.5Z","level":"WARN","msg":"m \"q\"",)"
      R"("s":"a<b>&c","i":-42,"d":0.1,"whole":5,"big":1e+21,"small":1e-7,)"
      R"("b":true,"err":"open \"x\": bad\nline",)"
      R"("j":{"k":[1,"two\u2028"],"n":null},)"
      R"("nan":"!ERROR:json: unsupported value: NaN",)"
      R"("inf":"!ERROR:json: unsupported value: -Inf",)"
      R"("jnan":"!ERROR:json: unsupported value: NaN"})"
      "\n");
}

TEST(EncodeLine, DoublesReadBackExactly) {
  for (double d : {1.0 / 3, -2.5e-300, 123456789.125, 9.999999999999999e20,
                   std::nextafter(1.0, 2.0)}) {
    SCOPED_TRACE(d);
    const std::string line = EncodeLine({{}, Level::kInfo, "m", {{"d", d}}});
    EXPECT_EQ(nlohmann::json::parse(line)["d"].get<double>(), d);
  }
}

TEST(JSONHandler, DerivedHandlersNestGroupsAndShareTheFile) {
  ScopedTZ tz("UTC");
  LogFile file;
  auto base = std::make_shared<JSONHandler>(file.fd(), Level::kInfo);
  auto derived = base->WithAttrs({{"a", 1}})
                     ->WithGroup("g")
                     ->WithAttrs({{"b", 2}})
                     ->WithGroup("h");
  const Record r{At(2024, 3, 1, 0ns), Level::kInfo, "m", {{"c", 3}}};
  const Record bare{At(2024, 3, 1, 0ns), Level::kError, "n", {}};
  ASSERT_TRUE(derived->Handle(r));
  ASSERT_TRUE(derived->Handle(bare));
  ASSERT_TRUE(base->Handle(r));
  EXPECT_FALSE(derived->Enabled(Level::kDebug));
  constexpr const char* kPrefix = R"({"time":"2024-03-01T00:00:00Z",)";
  EXPECT_EQ(file.Text(),
            std::string(kPrefix) +
                R"("level":"INFO","msg":"m","a":1,"g":{"b":2,"h":{"c":3}}})"
                "\n" +
                kPrefix +
                R"("level":"ERROR","msg":"n","a":1,"g":{"b":2}})"
                "\n" +
                kPrefix +
                R"("level":"INFO","msg":"m","c":3})"
                "\n");
}

// On the journal's stream each line starts with its level's priority, for
// journald to take and strip; on any other descriptor nothing changes.
TEST(JSONHandler, PriorityPrefixOnlyOnTheJournalsStream) {
  ScopedTZ tz("UTC");
  LogFile journal, other;
  struct stat st {};
  ASSERT_EQ(fstat(journal.fd(), &st), 0);
  setenv("JOURNAL_STREAM",
         (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
         1);
  JSONHandler on_journal(journal.fd(), Level::kDebug);
  JSONHandler elsewhere(other.fd(), Level::kDebug);
  unsetenv("JOURNAL_STREAM");
  std::string plain;
  std::string prefixed;
  const std::pair<Level, const char*> levels[] = {{Level::kDebug, "<7>"},
                                                  {Level::kInfo, "<6>"},
                                                  {Level::kWarn, "<4>"},
                                                  {Level::kError, "<3>"}};
  for (const auto& [level, prefix] : levels) {
    const Record r{At(2024, 3, 1, 0ns), level, "m", {{"err", "a\nb"}}};
    ASSERT_TRUE(on_journal.Handle(r));
    ASSERT_TRUE(elsewhere.Handle(r));
    plain += EncodeLine(r);
    prefixed += prefix + EncodeLine(r);
  }
  EXPECT_EQ(other.Text(), plain);
  EXPECT_EQ(journal.Text(), prefixed);
}

TEST(JSONHandler, WriteFailureIsReturned) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  JSONHandler h(fd, Level::kInfo);
  auto st = h.Handle({system_clock::now(), Level::kInfo, "m", {}});
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write log line: No space left on device");
}

// A reader that stops reading costs one line its 3 seconds, later lines
// nothing; a reader that is gone, or a stop under way, costs nothing.
// Either way Handle returns.
TEST(JSONHandler, StalledOrClosedReaderDropsLines) {
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);  // as the agent has it
  struct Case {
    std::string name;
    bool closed, stopping;
    std::chrono::milliseconds min, max;  // the first line's wait
  } cases[] = {
      {"reader stalled", false, false, 2900ms, 4s},
      {"reader gone", true, false, 0ms, 500ms},
      {"reader stalled while stopping", false, true, 0ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    if (c.closed) close(p[0]);
    const int cancel = eventfd(c.stopping ? 1 : 0, EFD_CLOEXEC);
    SetCancelFd(cancel);
    JSONHandler h(p[1], Level::kInfo);
    const Record big{
        system_clock::now(), Level::kInfo, std::string(100'000, 'm'), {}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.Handle(big));  // more than the pipe holds
    const auto first = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(h.Handle(big));
    const auto second = std::chrono::steady_clock::now() - start - first;
    EXPECT_GE(first, c.min);
    EXPECT_LT(first, c.max);
    EXPECT_LT(second, 500ms);
    SetCancelFd(-1);
    close(cancel);
    if (!c.closed) close(p[0]);
    close(p[1]);
  }
  std::signal(SIGPIPE, old_pipe);
}

// Secrets in any part of a record are taken out before the line is built.
TEST(EncodeLine, RedactsKeysAndPasswords) {
  const Record r{{},
                 Level::kError,
                 "at https://u:pw@h/",
                 {{"err", Error("body=\"-----BEGIN PRIVATE KEY-----\\nMIIE")},
                  {"j", nlohmann::json{{"k",
                                        "-----BEGIN EC PRIVATE KEY-----\nAB\n"
                                        "-----END EC PRIVATE KEY-----\n"}}}}};
  const std::string line = EncodeLine(r);
  EXPECT_NE(line.find(R"("msg":"at https://u:xxxxx@h/")"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("err":"body=\"[private key redacted]")"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("j":{"k":"[private key redacted]\n"})"),
            std::string::npos)
      << line;
}

TEST(MultiHandler, EnabledWhenAnyMemberIs) {
  auto error_only = std::make_shared<Recorder>(Level::kError, false);
  auto debug = std::make_shared<Recorder>(Level::kDebug, false);
  EXPECT_FALSE(multiHandler({}).Enabled(Level::kError));
  EXPECT_FALSE(multiHandler({error_only}).Enabled(Level::kWarn));
  EXPECT_TRUE(multiHandler({error_only, debug}).Enabled(Level::kDebug));
}

TEST(MultiHandler, DebugRecordIsDroppedBeforeAnyMember) {
  auto info = std::make_shared<Recorder>(Level::kInfo, false);
  Logger logger(std::make_shared<multiHandler>(
      std::vector<std::shared_ptr<Handler>>{info}));
  logger.Debug("hidden");
  logger.Info("shown");
  EXPECT_EQ(info->seen, std::vector<std::string>{"shown"});
}

TEST(MultiHandler, FailingMemberDoesNotStopTheOthers) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto failing = std::make_shared<Recorder>(Level::kInfo, true);
  auto warn_only = std::make_shared<Recorder>(Level::kWarn, false);
  auto last = std::make_shared<Recorder>(Level::kInfo, false);
  multiHandler multi({std::make_shared<JSONHandler>(full, Level::kInfo),
                      failing, warn_only, last});
  const bool ok =
      multi.Handle({system_clock::now(), Level::kInfo, "m", {}}).has_value();
  close(full);
  EXPECT_TRUE(ok);
  EXPECT_EQ(failing->seen.size(), 1u);
  EXPECT_TRUE(warn_only->seen.empty());
  EXPECT_EQ(last->seen.size(), 1u);
}

TEST(Logger, NewWritesInfoAndAboveToStandardOutput) {
  LogFile file;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(file.fd(), STDOUT_FILENO);
  const Logger logger = New();
  logger.Debug("hidden");
  logger.Error("failed", {{"err", Error("boom")}});
  dup2(saved, STDOUT_FILENO);
  close(saved);
  const auto j = nlohmann::json::parse(file.Text());
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["msg"], "failed");
  EXPECT_EQ(j["err"], "boom");
}

TEST(Logger, DefaultIsProcessWide) {
  const Logger saved = Default();
  Default().Info("dropped by the initial logger");
  auto rec = std::make_shared<Recorder>(Level::kInfo, false);
  SetDefault(Logger(rec));
  Default().Info("kept");
  SetDefault(saved);
  EXPECT_EQ(rec->seen, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace corvane::logging
