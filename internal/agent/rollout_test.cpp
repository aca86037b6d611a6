// The roll-out decision with injected time: the host's share of the window,
// the first-seen clock kept in the ledger, the hours, and every reason that
// deploys at once. Deployed files are real, made with openssl.
#include "internal/agent/rollout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/cert_service.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::CertService;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr char kHostA[] = "0123456789abcdef0123456789abcdef";
constexpr char kHostB[] = "fedcba9876543210fedcba9876543210";

// Remembers each record as its message and its attributes' texts.
struct Seen {
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
};
class Recorder : public logging::Handler {
 public:
  explicit Recorder(std::shared_ptr<std::vector<Seen>> out)
      : out_(std::move(out)) {}
  bool Enabled(logging::Level) const override { return true; }
  Status Handle(const logging::Record& r) override {
    Seen s{r.message, {}};
    for (const auto& a : r.attrs) {
      const auto* text = std::get_if<std::string>(&a.value);
      s.attrs.emplace_back(a.key, text ? *text : "?");
    }
    out_->push_back(std::move(s));
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(
      std::vector<logging::Attr>) const override {
    return std::make_shared<Recorder>(out_);
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override {
    return std::make_shared<Recorder>(out_);
  }

 private:
  std::shared_ptr<std::vector<Seen>> out_;
};

TEST(HostShare, StablePerHostAndNameAndSpreadOverTheWindow) {
  const nanoseconds window = 60s;
  const nanoseconds a = HostShare(kHostA, "web", window);
  EXPECT_EQ(HostShare(kHostA, "web", window), a);
  EXPECT_NE(HostShare(kHostB, "web", window), a);
  EXPECT_NE(HostShare(kHostA, "mail", window), a);
  EXPECT_EQ(HostShare(kHostA, "web", 0s), 0s);
  // 1000 hosts: none outside [0, window), each tenth of the window holds
  // about a tenth of them (a uniform spread gives 100 +- 30 with room).
  int tenths[10] = {};
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds s = HostShare("host-" + std::to_string(i), "web", window);
    ASSERT_GE(s, 0s);
    ASSERT_LT(s, window);
    ++tenths[s * 10 / window];
  }
  for (int n : tenths) {
    EXPECT_GT(n, 60);
    EXPECT_LT(n, 140);
  }
}

TEST(ReadMachineIdentity, TakesSystemdsIdOrFallsBackToTheHostName) {
  TempDir dir;
  const std::string path = dir.Join("machine-id");
  WriteFile(path, "0123456789ABCDEF0123456789abcdef\n");
  MachineIdentity id = ReadMachineIdentity(path);
  EXPECT_EQ(id.id, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(id.fallback);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const std::string& bad : {std::string("uninitialized\n"),
                                 std::string(5000, 'a'), std::string()}) {
    WriteFile(path, bad);
    id = ReadMachineIdentity(path);
    EXPECT_EQ(id.id, host);
    EXPECT_TRUE(id.fallback);
  }
  for (const std::string& other : {dir.Join("missing"), dir.path()}) {
    id = ReadMachineIdentity(other);
    EXPECT_EQ(id.id, host);
    ASSERT_TRUE(id.fallback);
  }
}

// A host with one entry "web" deployed at serial 01, its gate, its ledger
// and the records it logged. The machine id is HostA's.
struct Host {
  TempDir dir;
  std::shared_ptr<std::vector<Seen>> seen =
      std::make_shared<std::vector<Seen>>();
  logging::Logger log{std::make_shared<Recorder>(seen)};
  std::string id_path = dir.Join("machine-id");
  config::Config cfg;
  state::Ledger ledger;
  std::optional<RolloutGate> gate;
  RolloutClock::time_point t0 = RolloutClock::now();

  explicit Host(const std::string& window, const std::string& hours = "") {
    WriteFile(id_path, std::string(kHostA) + "\n");
    cfg.Server.BaseURL = "http://127.0.0.1:1";
    cfg.SSL.emplace_back().Name = "web";
    cfg.SSL[0].Path.Full = dir.Join("web.pem");
    auto w = config::ParseDuration(window);
    cfg.Rollout.Window = *w;
    cfg.Rollout.Hours = hours;
    // The test leaves last two days: not urgent unless a case says so.
    cfg.Rollout.UrgentBefore = config::Duration::Seconds(3600);
    cfg.applyDefaults();
    EXPECT_TRUE(cfg.validate());
    WriteFile(cfg.SSL[0].Path.Full, CertService::Bundle("web", "01"));
    restart();
  }
  void restart() {
    gate.emplace(log, id_path);
    gate->Reconfigure(cfg);
  }
  bool may(const std::string& serial, RolloutClock::time_point at,
           CycleUrgency urgency = CycleUrgency::kNone, bool recorded = true) {
    return gate->MayDeploy(cfg, 0, serial, recorded, ledger, urgency, at);
  }
  nanoseconds share() const {
    return HostShare(kHostA, "web", nanoseconds(cfg.Rollout.Window.ns));
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Seen& s : *seen) out.push_back(s.message);
    return out;
  }
};

TEST(RolloutGate, WaitsForTheHostsShareAndKeepsTheClockAcrossRestarts) {
  Host h("1h");
  // The first-seen time is kept to the millisecond.
  const auto turn =
      std::chrono::floor<std::chrono::milliseconds>(h.t0) + h.share();
  ASSERT_GT(h.share(), 1s);  // HostA's share of an hour
  EXPECT_FALSE(h.may("02", h.t0));
  EXPECT_FALSE(h.may("02", h.t0 + h.share() / 2));
  ASSERT_EQ(h.seen->size(), 1u);  // once per serial and start
  EXPECT_EQ((*h.seen)[0].message, "deployment scheduled");
  EXPECT_EQ(
      (*h.seen)[0].attrs,
      (std::vector<std::pair<std::string, std::string>>{
          {"name", "web"},
          {"serial", "02"},
          {"at", logging::FormatTime(
                     std::chrono::floor<std::chrono::milliseconds>(turn))}}));
  ASSERT_EQ(h.gate->waiting().size(), 1u);
  EXPECT_EQ(h.gate->NextTurn(), turn);
  EXPECT_TRUE(h.ledger.Dirty());

  // A restart: the first-seen time comes from the ledger, the record once
  // more.
  h.restart();
  EXPECT_FALSE(h.may("02", turn - 1ms));
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"deployment scheduled",
                                                    "deployment scheduled"}));
  EXPECT_TRUE(h.may("02", turn));
  EXPECT_TRUE(h.gate->waiting().empty());

  // Another serial starts its own clock; a first deployment never waits.
  EXPECT_FALSE(h.may("03", turn));
  EXPECT_EQ(h.gate->NextTurn(),
            std::chrono::floor<std::chrono::milliseconds>(turn) + h.share());
  EXPECT_TRUE(h.may("04", turn, CycleUrgency::kNone, /*recorded=*/false));
  EXPECT_TRUE(h.gate->waiting().empty());
  EXPECT_EQ(h.ledger.Get("web", "rollout"), nullptr);
}

// The serial goes away before the host's turn: the pending clock is
// forgotten, and the same serial offered again later starts afresh.
TEST(RolloutGate, AWithdrawnSerialIsForgotten) {
  Host h("1h");
  EXPECT_FALSE(h.may("02", h.t0));
  h.gate->InStep("web", h.ledger);
  EXPECT_TRUE(h.gate->waiting().empty());
  EXPECT_EQ(h.ledger.Get("web", "rollout"), nullptr);
  const auto later = h.t0 + h.share() + 1s;
  EXPECT_FALSE(h.may("02", later));
  EXPECT_EQ(h.gate->NextTurn(),
            std::chrono::floor<std::chrono::milliseconds>(later) + h.share());
}

TEST(RolloutGate, OffDeploysAtOnceAndLeavesTheLedgerAlone) {
  Host h("0s");
  EXPECT_FALSE(h.cfg.Rollout.Active());
  EXPECT_TRUE(h.may("02", h.t0));
  EXPECT_FALSE(h.ledger.Dirty());
  EXPECT_TRUE(h.seen->empty());
}

TEST(DeployAt, TheShareThenTheNextOpening) {
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> saved =
      tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC0", 1);
  tzset();
  const auto parsed = config::ParseHours("* 02:00-03:00");
  ASSERT_TRUE(parsed);
  const std::optional<config::Hours> hours = *parsed;
  // 2026-12-14 01:00 UTC.
  const auto seen = RolloutClock::from_time_t(1797210000);
  const auto open = RolloutClock::from_time_t(1797213600);  // 02:00
  EXPECT_EQ(DeployAt(seen, 30min, std::nullopt, seen), seen + 30min);
  EXPECT_EQ(DeployAt(seen, 30min, hours, seen), open);
  EXPECT_EQ(DeployAt(seen, 90min, hours, seen), seen + 90min);  // in hours
  // Past the share and inside the opening: now.
  EXPECT_EQ(DeployAt(seen, 0s, hours, open + 10min), open + 10min);
  // The share ends after the opening: the next day's.
  EXPECT_EQ(DeployAt(seen, 150min, hours, seen), open + 24h);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Each reason beats the window (an hour here) on the first cycle that sees
// the new serial, with INFO "urgent deployment".
TEST(RolloutGate, UrgencyDeploysAtOnce) {
  struct Case {
    const char* reason;
    std::function<void(Host&)> arrange;
    nanoseconds later = 0s;  // the clock moved this far
    CycleUrgency urgency = CycleUrgency::kNone;
  } cases[] = {
      {"files_missing",
       [](Host& h) { std::remove(h.cfg.SSL[0].Path.Full.c_str()); }},
      {"expired", [](Host&) {}, 72h},  // the test leaves last two days
      {"material_check",
       [](Host& h) {
         WriteFile(h.cfg.SSL[0].Path.Full,
                   CertService::CertFile("web", "01") +
                       CertService::Leaf("web", "01-other").key);
       }},
      {"expires_soon",  // 2 days left
       [](Host& h) {
         h.cfg.Rollout.UrgentBefore = config::Duration::Seconds(72 * 3600);
       }},
      {"reload", [](Host&) {}, 0s, CycleUrgency::kReload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Host h("1h");
    c.arrange(h);
    EXPECT_TRUE(h.may("02", h.t0 + c.later, c.urgency));
    ASSERT_EQ(h.seen->size(), 1u);
    EXPECT_EQ((*h.seen)[0].message, "urgent deployment");
    EXPECT_EQ((*h.seen)[0].attrs,
              (std::vector<std::pair<std::string, std::string>>{
                  {"name", "web"}, {"serial", "02"}, {"reason", c.reason}}));
  }
  // Nothing urgent: a certificate with more left than urgent_before, and
  // a first deployment is no urgency but is not held either.
  Host h("1h");
  EXPECT_FALSE(h.may("02", h.t0));
  EXPECT_EQ(h.messages(), std::vector<std::string>{"deployment scheduled"});
}

}  // namespace
}  // namespace corvane::agent
