// Crash consistency of the agent: the real binary in continuous mode against
// the local certificate service (corvane-certsvc) while certificates rotate,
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

#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::Child;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr int kGenerations = 3;

enum class Layout { kBundle, kKeyFirst, kSplit };

struct Entry {
  std::string name;
  Layout layout;
};

const std::vector<Entry> kEntries = {{"web", Layout::kBundle},
                                     {"mail", Layout::kKeyFirst},
                                     {"api", Layout::kSplit},
                                     {"db", Layout::kSplit}};

std::string serialOf(int gen) { return "S" + std::to_string(gen + 1); }

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A PEM block of `lines` full lines whose text depends on `seed`, so that
// every generation and part differs in length and bytes.
std::string pem(const std::string& kind, const std::string& seed, int lines) {
  static constexpr char kB64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937 rng(seq);
  std::string out = "-----BEGIN " + kind + "-----\n";
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < 64; ++c) out += kB64[rng() % 64];
    out += '\n';
  }
  return out + "-----END " + kind + "-----";
}

struct Pems {
  std::string cert, chain, key;
};

// About 2 KB per certificate, as real ones are. Much larger answers would
// mostly measure the local service's transfer time, not the agent's writes.
Pems pemsOf(const Entry& e, int gen) {
  const std::string seed = e.name + serialOf(gen);
  return {pem("CERTIFICATE", seed + "c", 14 + 2 * gen),
          pem("CERTIFICATE", seed + "i", 10 + gen),
          pem("PRIVATE KEY", seed + "k", 6 + gen)};
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Entry& e : kEntries) {
      for (int gen = 0; gen < kGenerations; ++gen) addGeneration(e, gen);
      activate(e, 0);
    }
    ASSERT_TRUE(certsvc_.Start({.program = CORVANE_CERTSVC_BINARY,
                                .args = {"--dir", store(), "--port", "0"}}));
    ASSERT_TRUE(certsvc_.WaitForOutput("\n")) << certsvc_.err();
    const std::string line = certsvc_.out();
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    writeConfig(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  std::string store() const { return dir_.Join("store"); }
  std::string statePath() const { return dir_.Join("temp/state.json"); }

  // The files of an entry with what each generation makes them hold.
  std::map<std::string, std::vector<std::string>> filesOf(
      const Entry& e) const {
    std::map<std::string, std::vector<std::string>> files;
    const std::string base = dir_.Join("out/" + e.name);
    for (int gen = 0; gen < kGenerations; ++gen) {
      const Pems p = pemsOf(e, gen);
      switch (e.layout) {
        case Layout::kBundle:
          files[base + ".pem"].push_back(p.cert + "\n" + p.chain + "\n" +
                                         p.key + "\n");
          break;
        case Layout::kKeyFirst:
          files[base + ".pem"].push_back(p.key + "\n" + p.cert + "\n" +
                                         p.chain + "\n");
          break;
        case Layout::kSplit:
          files[base + ".crt"].push_back(p.cert + "\n" + p.chain + "\n");
          files[base + ".key"].push_back(p.key + "\n");
          break;
      }
    }
    return files;
  }

  void addGeneration(const Entry& e, int gen) {
    const std::string d = store() + "/" + e.name + "/" + serialOf(gen) + "/";
    const Pems p = pemsOf(e, gen);
    WriteFile(d + "cert.pem", p.cert);
    WriteFile(d + "chain.pem", p.chain);
    WriteFile(d + "key.pem", p.key, 0600);
  }

  // Rotates by rename, so that the service never reads a half-written file.
  void activate(const Entry& e, int gen) {
    const std::string d = store() + "/" + e.name + "/";
    WriteFile(d + ".active.tmp", serialOf(gen) + "\n");
    std::filesystem::rename(d + ".active.tmp", d + "active");
    active_[e.name] = gen;
  }

  void writeConfig(int port) {
    std::string yaml =
        "server:\n  base_url: http://127.0.0.1:" + std::to_string(port) +
        "\n  timeout: 5s\npoll_interval: 20ms\n"
        "sentry:\n  environment: development\nssl:\n";
    for (const Entry& e : kEntries) {
      const std::string base = dir_.Join("out/" + e.name);
      // The PEM texts are placeholders: the check of the material is off.
      yaml += "  - name: " + e.name + "\n    verify: false\n";
      if (e.layout == Layout::kSplit) {
        yaml += "    path: {cert: " + base + ".crt, key: " + base + ".key}\n";
      } else {
        yaml += "    path: {full: " + base + ".pem}\n";
      }
      if (e.layout == Layout::kKeyFirst) yaml += "    key_first: true\n";
    }
    WriteFile(config_, yaml);
  }

  // The agent, never under a memory checker: its own argv0 keeps the test
  // helper from wrapping it, and a killed checker would report nothing.
  ProcessOptions agentOptions(bool once) const {
    ProcessOptions o{
        .program = CORVANE_BINARY,
        .args = {"-config", config_},
        .argv0 = CORVANE_BINARY,
        .unset_env = {"SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_RELEASE"},
        .cwd = dir_.path()};
    if (once) o.args.push_back("-once");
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
    for (const Entry& e : kEntries) {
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
    if (!std::filesystem::exists(statePath())) return;
    const std::string text = ReadFile(statePath());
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
          std::none_of(kEntries.begin(), kEntries.end(),
                       [&](const Entry& e) { return e.name == name; })) {
        snap.problems.push_back("state file: unexpected entry " + name + "=" +
                                serial.dump());
        continue;
      }
      snap.recorded[name] = serial.get<std::string>();
    }
  }

  // Rotates each entry with probability 1/3 to another generation.
  void rotateSome() {
    for (const Entry& e : kEntries) {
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
      if (!std::filesystem::exists(dir_.Join(sub))) continue;
      for (const auto& f :
           std::filesystem::directory_iterator(dir_.Join(sub))) {
        n += f.path().filename().string().starts_with(".tmp-");
      }
    }
    return n;
  }

  TempDir dir_;
  const std::string config_ = dir_.Join("corvane.yaml");
  Child certsvc_;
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
  const ProcessResult deployed = testsupport::RunProcess(agentOptions(true));
  ASSERT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - first);
  while (kills < max_kills &&
         std::chrono::steady_clock::now() - start < budget) {
    rotateSome();
    Child agent;
    ASSERT_TRUE(agent.Start(agentOptions(false)));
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
        std::any_of(kEntries.begin(), kEntries.end(), [&](const Entry& e) {
          return std::filesystem::exists(filesOf(e).begin()->first) &&
                 snap.recorded.count(e.name) == 0;
        });
  }

  // A last, undisturbed run puts every entry on its active certificate.
  const ProcessResult r = testsupport::RunProcess(agentOptions(true));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Snapshot end = inspect();
  std::map<std::string, int> want_held;
  std::map<std::string, std::string> want_recorded;
  for (const Entry& e : kEntries) {
    want_held[e.name] = active_[e.name];
    want_recorded[e.name] = serialOf(active_[e.name]);
  }
  if (!end.problems.empty() || end.held != want_held ||
      end.recorded != want_recorded) {
    ++violations;
    ADD_FAILURE() << "after the final run the files and the state do not match "
                     "the active "
                     "generations; the state file holds "
                  << ReadFile(statePath()) << "the run logged\n"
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

// The sequence behind a stale record, made certain: the agent is killed
// after writing the files of a new serial but before the cycle's state save
// (the next entry's request hangs), and the service then goes back to the
// serial the state file had recorded. The rollback must be deployed.
TEST(CrashConsistencyRollback, KilledBeforeTheStateSaveThenRolledBack) {
  TempDir dir;
  testsupport::HttpServer certs;
  auto serve = [&certs](const std::string& name, const std::string& serial) {
    const std::string list =
        json::array({{{"serial", serial}, {"active", true}}}).dump();
    const std::string detail = json{
        {"active", true},
        {"cert", "CERT " + serial},
        {"key", "KEY " + serial}}.dump();
    certs.Handle("GET", "/api/v1/cert/" + name,
                 [list](const httplib::Request&, httplib::Response& res) {
                   res.set_content(list, "application/json");
                 });
    certs.Handle("GET", "/api/v1/cert/" + name + "/" + serial,
                 [detail](const httplib::Request&, httplib::Response& res) {
                   res.set_content(detail, "application/json");
                 });
  };
  const std::string web = dir.Join("web.pem");
  WriteFile(dir.Join("corvane.yaml"),
            "server: {base_url: \"" + certs.URL() +
                "\"}\npoll_interval: 1h\nsentry: {environment: development}\n"
                "ssl:\n  - {name: web, verify: false, path: {full: " +
                web +
                "}}\n"
                "  - {name: slow, verify: false, path: {full: " +
                dir.Join("slow.pem") + "}}\n");
  const ProcessOptions once{
      .program = CORVANE_BINARY,
      .args = {"-config", dir.Join("corvane.yaml"), "-once"},
      .unset_env = {"SENTRY_DSN"},
      .cwd = dir.path()};
  serve("web", "S1");
  serve("slow", "X1");
  ProcessResult r = testsupport::RunProcess(once);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(ReadFile(web), "CERT S1\nKEY S1\n");

  serve("web", "S2");
  certs.HandleStall("GET", "/api/v1/cert/slow");
  Child agent;
  ProcessOptions continuous = once;
  continuous.args.pop_back();
  ASSERT_TRUE(agent.Start(continuous));
  ASSERT_TRUE(
      certs.WaitForRequests("/api/v1/cert/slow", 2, testsupport::Scaled(20s)))
      << agent.out();
  ASSERT_EQ(ReadFile(web), "CERT S2\nKEY S2\n") << agent.out();
  agent.Signal(SIGKILL);
  EXPECT_EQ(agent.Wait().term_signal, SIGKILL);

  serve("web", "S1");
  serve("slow", "X1");
  r = testsupport::RunProcess(once);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(web), "CERT S1\nKEY S1\n") << r.out;
  EXPECT_EQ(json::parse(
                ReadFile(dir.Join("temp/state.json")))["serial_by_name"]["web"],
            "S1");
}

}  // namespace
}  // namespace corvane
