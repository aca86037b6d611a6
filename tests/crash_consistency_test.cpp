// Crash consistency of the agent: the real binary in continuous mode against
// the harness's certificate service while certificates rotate,
// killed with SIGKILL at random moments and restarted, over and over. After
// every kill each certificate and key file must hold exactly what one of the
// generations puts there (never a mix, never a partial file, always with its
// final mode), and the state file must be absent or valid, recording for an
// entry only the serial its files hold (a record is trusted without reading
// the files). A final clean run must leave every entry with its active
// certificate and the state with the active serials. Temporary files a kill
// leaves behind are allowed.
//
// The run is bounded by CORVANE_CRASH_KILLS (default 300) kills and
// CORVANE_CRASH_SECONDS (default 30) seconds, whichever comes first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/e2e.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::CertService;
using testsupport::Child;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;

constexpr int kGenerations = 3;

enum class Layout { kBundle, kKeyFirst, kSplit };

struct TestEntry {
  std::string name;
  Layout layout;
  // on_failure: rollback, with a unit acted on and proven.
  bool guarded = false;
};

const std::vector<TestEntry> kEntries = {{"web", Layout::kBundle},
                                         {"mail", Layout::kKeyFirst},
                                         {"api", Layout::kSplit},
                                         {"db", Layout::kSplit}};

// Transactions: the unit of each is told through the stand-in systemctl.
const std::vector<TestEntry> kGuardedEntries = {{"tx", Layout::kSplit, true},
                                                {"txb", Layout::kBundle, true}};

std::string serialOf(int gen) { return "S" + std::to_string(gen + 1); }

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

class CrashConsistency : public testsupport::E2E {
 protected:
  // Plain HTTP: the kills are spread over the length of a run, and a TLS
  // handshake would take a good part of it away from the file writes
  // this test is after.
  explicit CrashConsistency(std::vector<TestEntry> entries = kEntries)
      : E2E(Scheme::kHttp), entries_(std::move(entries)) {}

  void SetUp() override {
    // Every generation is issued before the runs, so that no rotation
    // waits for openssl.
    for (const TestEntry& e : entries_) {
      for (int gen = 0; gen < kGenerations; ++gen) {
        CertService::Leaf(e.name, serialOf(gen));
      }
      activate(e, 0);
    }
    std::string ssl;
    for (const TestEntry& e : entries_) {
      const std::string base = dir.Join("out/" + e.name);
      const std::string more =
          e.guarded
              ? "    on_failure: rollback\n    service: [{name: " + e.name +
                    ".service, action: reload}]\n"
              : "";
      if (e.layout == Layout::kSplit) {
        ssl += "  - name: " + e.name + "\n    path: {cert: " + base +
               ".crt, key: " + base + ".key}\n" + more;
      } else {
        ssl += Entry(
            e.name, base + ".pem",
            (e.layout == Layout::kKeyFirst ? "    key_first: true\n" : "") +
                more);
      }
    }
    config_ = Config(ssl, {.poll_interval = "20ms"});
  }

  // The files of an entry with what each generation makes them hold.
  std::map<std::string, std::vector<std::string>> filesOf(
      const TestEntry& e) const {
    std::map<std::string, std::vector<std::string>> files;
    const std::string base = dir.Join("out/" + e.name);
    for (int gen = 0; gen < kGenerations; ++gen) {
      const std::string cert = CertFile(e.name, serialOf(gen)),
                        key = KeyFile(e.name, serialOf(gen));
      switch (e.layout) {
        case Layout::kBundle:
          files[base + ".pem"].push_back(cert + key);
          break;
        case Layout::kKeyFirst:
          files[base + ".pem"].push_back(key + cert);
          break;
        case Layout::kSplit:
          files[base + ".crt"].push_back(cert);
          files[base + ".key"].push_back(key);
          break;
      }
    }
    return files;
  }

  // Rotates the service to generation `gen` of the entry; a request sees
  // the old answers or the new ones, never a mix.
  void activate(const TestEntry& e, int gen) {
    Serve(e.name, {serialOf(gen)});
    active_[e.name] = gen;
  }

  // The agent, never under a memory checker: its own argv0 keeps the test
  // helper from wrapping it, and a killed checker would report nothing.
  ProcessOptions agentOptions(Mode mode) const {
    ProcessOptions o = Options(config_, mode);
    o.argv0 = CORVANE_BINARY;
    return o;
  }

  // What the files and the state file hold at one moment.
  struct Snapshot {
    std::vector<std::string> problems;
    std::map<std::string, int>
        held;  // entry: the generation all its files hold
    std::map<std::string, std::string> recorded;  // the state file's serials
  };

  // Checks every file the agent may have written.
  Snapshot inspect() {
    Snapshot snap;
    for (const TestEntry& e : entries_) {
      std::set<int> gens;
      bool all = true;
      for (const auto& [path, contents] : filesOf(e)) {
        const int gen = inspectFile(path, contents, snap.problems);
        all &= gen >= 0;
        gens.insert(gen);
      }
      if (all && gens.size() == 1) snap.held[e.name] = *gens.begin();
    }
    inspectState(snap);
    // A recorded serial is trusted without looking at the files, so it must
    // describe them: a stale one survives a later return to that serial.
    for (const auto& [name, serial] : snap.recorded) {
      auto held = snap.held.find(name);
      if (held == snap.held.end() || serialOf(held->second) != serial) {
        snap.problems.push_back("state file records " + name + "=" + serial +
                                " but its files hold " +
                                (held == snap.held.end()
                                     ? std::string("other or mixed generations")
                                     : serialOf(held->second)));
      }
    }
    return snap;
  }

  // The generation `path` holds, or -1 when it does not exist or is wrong.
  int inspectFile(const std::string& path,
                  const std::vector<std::string>& contents,
                  std::vector<std::string>& problems) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (written_.count(path) != 0) problems.push_back(path + ": vanished");
      return -1;
    }
    written_.insert(path);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
      problems.push_back(path + ": not a regular file with mode 0600");
    }
    const std::string data = ReadFile(path);
    const auto it = std::find(contents.begin(), contents.end(), data);
    if (it == contents.end()) {
      problems.push_back(path + ": " + std::to_string(data.size()) +
                         " bytes matching no generation");
      return -1;
    }
    return static_cast<int>(it - contents.begin());
  }

  // The state file is absent or {"serial_by_name": {entry: serial, ...}}.
  void inspectState(Snapshot& snap) const {
    if (!std::filesystem::exists(StatePath())) return;
    const std::string text = ReadFile(StatePath());
    const json st = json::parse(text, nullptr, false);
    if (st.is_discarded() || !st.is_object() || st.size() != 1 ||
        !st.contains("serial_by_name") || !st["serial_by_name"].is_object()) {
      snap.problems.push_back("state file: unexpected content " + text);
      return;
    }
    for (const auto& [name, serial] : st["serial_by_name"].items()) {
      bool known = false;
      for (int gen = 0; gen < kGenerations; ++gen)
        known |= serial == serialOf(gen);
      if (!known ||
          std::none_of(entries_.begin(), entries_.end(),
                       [&](const TestEntry& e) { return e.name == name; })) {
        snap.problems.push_back("state file: unexpected entry " + name + "=" +
                                serial.dump());
        continue;
      }
      snap.recorded[name] = serial.get<std::string>();
    }
  }

  // Rotates each entry with probability 1/3 to another generation.
  void rotateSome() {
    for (const TestEntry& e : entries_) {
      if (rng_() % 3 == 0) {
        activate(e, static_cast<int>(
                        (active_[e.name] + 1 + rng_() % (kGenerations - 1)) %
                        kGenerations));
        ++rotations_;
      }
    }
  }

  std::chrono::microseconds randomDelay(std::chrono::microseconds max) {
    return std::chrono::microseconds(rng_() % (max.count() + 1));
  }

  // Temporary files of the certificate writer and the state store.
  size_t leftoverTemps() const {
    size_t n = 0;
    for (const char* sub : {"out", "temp"}) {
      if (!std::filesystem::exists(dir.Join(sub))) continue;
      for (const auto& f : std::filesystem::directory_iterator(dir.Join(sub))) {
        n += f.path().filename().string().starts_with(".tmp-");
      }
    }
    return n;
  }

  const std::vector<TestEntry> entries_;
  std::string config_;
  std::map<std::string, int> active_;
  std::set<std::string> written_;
  // CORVANE_CRASH_SEED replays a failed run: every failure names its seed.
  const unsigned seed_ = static_cast<unsigned>(envInt(
      "CORVANE_CRASH_SEED", static_cast<int>(std::random_device{}() >> 1)));
  std::mt19937 rng_{seed_};
  int rotations_ = 0;
};

TEST_F(CrashConsistency, KilledAtRandomMomentsWhileCertificatesRotate) {
  SCOPED_TRACE("CORVANE_CRASH_SEED=" + std::to_string(seed_));
  const int max_kills = envInt("CORVANE_CRASH_KILLS", 300);
  const auto budget = std::chrono::seconds(envInt("CORVANE_CRASH_SECONDS", 30));
  const auto start = std::chrono::steady_clock::now();
  // What the kills hit: a write in progress (it leaves a temporary file),
  // or the gap between new files and the state save that records them.
  int kills = 0, late_kills = 0, mid_write = 0, unrecorded = 0, violations = 0;
  size_t temps = 0;
  // A first undisturbed run deploys everything; its length, start-up and a
  // cycle that writes every entry, is the span the kills are spread over.
  const auto first = std::chrono::steady_clock::now();
  const ProcessResult deployed =
      testsupport::RunProcess(agentOptions(Mode::kOnce));
  ASSERT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - first);
  while (kills < max_kills &&
         std::chrono::steady_clock::now() - start < budget) {
    rotateSome();
    Child agent;
    ASSERT_TRUE(agent.Start(agentOptions(Mode::kContinuous)));
    // A third of the runs is killed anywhere in start-up or the first
    // cycle, a third in the first cycle, and a third in a later cycle,
    // after rotating again under the running agent.
    const int mode = kills % 3;
    if (mode == 0) {
      std::this_thread::sleep_for(randomDelay(span));
    } else if (agent.WaitForOutput("\"msg\":\"starting corvane\"")) {
      ++late_kills;
      if (mode == 2) {
        std::this_thread::sleep_for(randomDelay(span / 2));
        rotateSome();
      }
      std::this_thread::sleep_for(randomDelay(span));
    }
    agent.Signal(SIGKILL);
    const ProcessResult r = agent.Wait();
    ++kills;
    Snapshot snap = inspect();
    if (r.term_signal != SIGKILL) {
      snap.problems.push_back("the agent ended on its own: status " +
                              std::to_string(r.exit_code) + "\n" + r.out +
                              r.err);
    }
    for (const std::string& p : snap.problems) {
      ADD_FAILURE() << "after kill " << kills << ": " << p;
    }
    violations += static_cast<int>(snap.problems.size());
    if (violations > 20) break;  // the failures above already tell the story
    const size_t now_temps = leftoverTemps();
    mid_write += now_temps > temps;
    temps = now_temps;
    unrecorded +=
        std::any_of(entries_.begin(), entries_.end(), [&](const TestEntry& e) {
          return std::filesystem::exists(filesOf(e).begin()->first) &&
                 snap.recorded.count(e.name) == 0;
        });
  }

  // A last, undisturbed run puts every entry on its active certificate.
  const ProcessResult r = testsupport::RunProcess(agentOptions(Mode::kOnce));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Snapshot end = inspect();
  std::map<std::string, int> want_held;
  std::map<std::string, std::string> want_recorded;
  for (const TestEntry& e : entries_) {
    want_held[e.name] = active_[e.name];
    want_recorded[e.name] = serialOf(active_[e.name]);
  }
  if (!end.problems.empty() || end.held != want_held ||
      end.recorded != want_recorded) {
    ++violations;
    ADD_FAILURE() << "after the final run the files and the state do not match "
                     "the active "
                     "generations; the state file holds "
                  << ReadFile(StatePath()) << "the run logged\n"
                  << r.out;
  }
  EXPECT_TRUE(end.problems.empty()) << ::testing::PrintToString(end.problems);
  EXPECT_EQ(end.held, want_held);
  EXPECT_EQ(end.recorded, want_recorded);

  RecordProperty("kills", kills);
  RecordProperty("violations", violations);
  RecordProperty("kills_mid_write", mid_write);
  RecordProperty("kills_before_state_save", unrecorded);
  std::cout << "crash consistency: " << kills << " kills (" << late_kills
            << " while running; " << mid_write << " mid-write, " << unrecorded
            << " before the state save), " << rotations_ << " rotations, "
            << violations << " violations, " << temps
            << " temporary files left\n";
  EXPECT_GE(kills, 1);
  EXPECT_EQ(violations, 0);
}

// The same for deployments that are transactions (on_failure: rollback, a
// unit reloaded and proven through the stand-in systemctl, which now and
// then refuses a reload), killed at random moments of their transactions.
// After every kill a one-shot run, which finishes what the kill left
// unfinished (rolled forward or back) and completes a cycle, must leave
// each entry's files of one generation, no reserved link, no transaction
// open in the ledger and a valid state file describing the files.
//
// Bounded like the test above, by default 40 kills or 15 seconds.
class CrashConsistencyGuarded : public CrashConsistency {
 protected:
  CrashConsistencyGuarded() : CrashConsistency(kGuardedEntries) {}

  // What a cycle that ran to its end must not leave behind.
  void inspectFinished(Snapshot& snap) const {
    for (const TestEntry& e : entries_) {
      if (snap.held.count(e.name) == 0) {
        snap.problems.push_back(e.name + ": files of several generations");
      }
    }
    for (const auto& f : std::filesystem::directory_iterator(dir.Join("out"))) {
      const std::string name = f.path().filename().string();
      if (name.starts_with(".corvane-prev-")) {
        snap.problems.push_back("reserved link left: " + name);
      }
    }
    const json ledger =
        json::parse(ReadFile(dir.Join("temp/ledger.json")), nullptr, false);
    if (ledger.is_discarded()) {
      snap.problems.push_back("ledger: not JSON");
      return;
    }
    const json entries = ledger.value("entries", json::object());
    for (const auto& [name, sections] : entries.items()) {
      if (sections.contains("deployment")) {
        snap.problems.push_back(name + ": transaction left open");
      }
    }
  }
};

TEST_F(CrashConsistencyGuarded, KilledAtRandomMomentsOfTransactions) {
  SCOPED_TRACE("CORVANE_CRASH_SEED=" + std::to_string(seed_));
  const int max_kills = envInt("CORVANE_CRASH_KILLS", 40);
  const auto budget = std::chrono::seconds(envInt("CORVANE_CRASH_SECONDS", 15));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult deployed =
      testsupport::RunProcess(agentOptions(Mode::kOnce));
  ASSERT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  // Kills inside a transaction: the run after it finishes one.
  int kills = 0, violations = 0, refused = 0, unfinished = 0, forward = 0;
  while (kills < max_kills &&
         std::chrono::steady_clock::now() - start < budget) {
    rotateSome();
    // A refused reload rolls the deployment back, and holds its serial.
    if (rng_() % 4 == 0) {
      systemctl.FailOnce("reload " + kGuardedEntries[rng_() % 2].name +
                         ".service");
      ++refused;
    }
    Child agent;
    ASSERT_TRUE(agent.Start(agentOptions(Mode::kContinuous)));
    if (kills % 2 == 1 && agent.WaitForOutput("\"msg\":\"starting corvane\"")) {
      std::this_thread::sleep_for(randomDelay(span / 2));
    } else {
      std::this_thread::sleep_for(randomDelay(span));
    }
    agent.Signal(SIGKILL);
    (void)agent.Wait();
    ++kills;
    // Each file whole, whatever the moment.
    Snapshot snap = inspect();
    const ProcessResult r = testsupport::RunProcess(agentOptions(Mode::kOnce));
    Snapshot after = inspect();
    inspectFinished(after);
    unfinished += r.out.find("\"msg\":\"deployment finished at start\"") !=
                  std::string::npos;
    // Kept only when every file was the new one and the unit proved it.
    forward +=
        r.out.find("\"outcome\":\"rolled forward\"") != std::string::npos;
    if (r.exit_code != 0 && r.exit_code != 1) {
      after.problems.push_back("the run after it ended with status " +
                               std::to_string(r.exit_code) + "\n" + r.out +
                               r.err);
    }
    for (const std::string& p : snap.problems) {
      ADD_FAILURE() << "after kill " << kills << ": " << p;
    }
    for (const std::string& p : after.problems) {
      ADD_FAILURE() << "after kill " << kills << " and a cycle: " << p << "\n"
                    << r.out;
    }
    violations +=
        static_cast<int>(snap.problems.size() + after.problems.size());
    if (violations > 20) break;
  }
  std::cout << "crash consistency of transactions: " << kills << " kills ("
            << unfinished << " inside a transaction, " << forward
            << " of them rolled forward), " << rotations_ << " rotations, "
            << refused << " refused reloads, " << violations << " violations\n";
  EXPECT_GE(kills, 1);
  EXPECT_EQ(violations, 0);
}

// The sequence behind a stale record, made certain: the agent is killed
// after writing the files of a new serial but before the cycle's state save
// (the next entry's request hangs), and the service then goes back to the
// serial the state file had recorded. The rollback must be deployed.
using CrashConsistencyRollback = testsupport::E2E;

TEST_F(CrashConsistencyRollback, KilledBeforeTheStateSaveThenRolledBack) {
  const std::string web = dir.Join("web.pem");
  const std::string cfg =
      Config(Entry("web", web) + Entry("slow", dir.Join("slow.pem")),
             {.poll_interval = "1h"});
  Serve("web", {"S1"});
  Serve("slow", {"X1"});
  ProcessResult r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(ReadFile(web), Bundle("web", "S1"));

  Serve("web", {"S2"});
  certs.HandleStall("GET", "/api/v1/cert/slow");
  Child agent;
  ASSERT_TRUE(agent.Start(Options(cfg, Mode::kContinuous)));
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/slow", 2, testsupport::Scaled(20s)))
      << agent.out();
  ASSERT_EQ(ReadFile(web), Bundle("web", "S2")) << agent.out();
  agent.Signal(SIGKILL);
  EXPECT_EQ(agent.Wait().term_signal, SIGKILL);

  Serve("web", {"S1"});
  Serve("slow", {"X1"});
  r = RunOnce(cfg);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(web), Bundle("web", "S1")) << r.out;
  EXPECT_EQ(State()["serial_by_name"]["web"], "S1");
}

}  // namespace
}  // namespace corvane
