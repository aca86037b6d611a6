// The poll cycle in process against the loopback HTTPS certificate service
// of the test harness, handing out real certificates made with openssl, a
// stand-in systemctl first on PATH and real files: what is deployed, when
// it is recorded and which units are acted on.
#include "internal/agent/deploy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_helper.hpp"
#include "internal/certcheck/leaf.hpp"
#include "internal/fsatomic/fileutil.hpp"
#include "internal/fsatomic/generation.hpp"
#include "internal/fsatomic/write.hpp"
#include "internal/testsupport/cert_service.hpp"
#include "internal/testsupport/certs.hpp"
#include "internal/testsupport/fake_systemctl.hpp"
#include "internal/testsupport/http_server.hpp"
#include "internal/testsupport/log_records.hpp"
#include "internal/testsupport/permissions.hpp"
#include "internal/testsupport/process.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;
using record = testsupport::LogRecord;
using testsupport::CertPair;
using testsupport::FakeSystemctl;
using testsupport::Find;
using testsupport::HttpServer;
using testsupport::Messages;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The transaction alone, on real files: what a rollback, a finish and a
// restart's restore leave behind, whatever step the transaction reached.
struct FileView {
  std::string data;
  ino_t inode = 0;
  mode_t mode = 0;
  bool link = false;
};

FileView look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  FileView v{"", st.st_ino, st.st_mode & 07777, S_ISLNK(st.st_mode)};
  if (!v.link) v.data = ReadFile(path);
  return v;
}

bool operator==(const FileView& a, const FileView& b) {
  return a.data == b.data && a.inode == b.inode && a.mode == b.mode &&
         a.link == b.link;
}

TEST(Deployment, EveryWayOutLeavesOneGenerationAndNoReservedLink) {
  // How far the transaction got, and how it ends.
  enum class Reached { kKept, kCommitted };
  enum class End { kRollback, kRestoreAfterCrash, kFinish };
  const struct Case {
    const char* name;
    Reached reached;
    End end;
  } cases[] = {
      {"rolled back before the renames", Reached::kKept, End::kRollback},
      {"rolled back after the renames", Reached::kCommitted, End::kRollback},
      {"killed before the renames", Reached::kKept, End::kRestoreAfterCrash},
      {"killed after the renames", Reached::kCommitted,
       End::kRestoreAfterCrash},
      {"finished", Reached::kCommitted, End::kFinish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A file with its own mode, a symbolic link, a file that does not
    // exist yet, and one whose content already matches.
    const std::string cert = dir.Join("tls/web.crt"),
                      key = dir.Join("tls/web.key"),
                      linked = dir.Join("tls/link.pem"),
                      same = dir.Join("tls/same.pem");
    WriteFile(cert, "old cert\n", 0640);
    WriteFile(same, "same\n", 0600);
    WriteFile(dir.Join("elsewhere.pem"), "elsewhere\n");
    ASSERT_EQ(::symlink("../elsewhere.pem", linked.c_str()), 0);
    const FileView cert0 = look(cert), link0 = look(linked), same0 = look(same);
    json undo;
    {
      fsatomic::DirSyncs syncs;
      auto d = Deployment::Stage({{cert, "new cert\n", 0600, std::nullopt},
                                  {key, "new key\n", 0600, std::nullopt},
                                  {linked, "new bundle\n", 0600, std::nullopt},
                                  {same, "same\n", 0600, std::nullopt}},
                                 syncs);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_TRUE(d->Changed(0) && d->Changed(1) && d->Changed(2));
      EXPECT_FALSE(d->Changed(3));
      ASSERT_TRUE(d->KeepPrevious());
      undo = d->Record();
      EXPECT_EQ(undo,
                (json{{{"path", cert},
                       {"absent", false},
                       {"sha256", fsatomic::SHA256Hex("new cert\n")}},
                      {{"path", key},
                       {"absent", true},
                       {"sha256", fsatomic::SHA256Hex("new key\n")}},
                      {{"path", linked},
                       {"absent", false},
                       {"sha256", fsatomic::SHA256Hex("new bundle\n")}}}));
      if (c.reached == Reached::kCommitted) {
        ASSERT_TRUE(d->Commit());
        EXPECT_EQ(ReadFile(cert), "new cert\n");
        EXPECT_EQ(ReadFile(key), "new key\n");
      }
      EXPECT_TRUE(fsatomic::HasPrevious(cert));
      if (c.end == End::kRollback) {
        ASSERT_TRUE(d->Rollback());
      } else if (c.end == End::kFinish) {
        ASSERT_TRUE(d->Finish());
      }
      // kRestoreAfterCrash: the object goes as a killed process's would
      // (its temporary files aside), links and all.
    }
    if (c.end == End::kRestoreAfterCrash) {
      ASSERT_TRUE(Deployment::Restore(undo));
      ASSERT_TRUE(Deployment::Restore(undo)) << "a second restore";
    }
    if (c.end == End::kFinish) {
      EXPECT_EQ(ReadFile(cert), "new cert\n");
      EXPECT_EQ(ReadFile(key), "new key\n");
      EXPECT_EQ(ReadFile(linked), "new bundle\n");
      EXPECT_EQ(ReadFile(dir.Join("elsewhere.pem")), "elsewhere\n");
    } else {
      EXPECT_TRUE(look(cert) == cert0) << ReadFile(cert);
      EXPECT_TRUE(look(linked) == link0);
      EXPECT_FALSE(std::filesystem::exists(key));
    }
    EXPECT_TRUE(look(same) == same0);
    EXPECT_EQ(testsupport::ListWithPrefix(dir.Join("tls"), "."),
              std::vector<std::string>{})
        << "no reserved link and no temporary file";
  }
}

// What a restart finds of a transaction, told from the disk alone: only a
// commit whose every file is the one written counts as new.
TEST(Deployment, OnDiskTellsWhichGenerationIsInPlace) {
  using Generation = Deployment::Generation;
  const struct Case {
    const char* name;
    bool commit;
    // What happened to the files after that, as a kill or a person leaves
    // them; none: nothing.
    std::function<void(const std::string& cert, const std::string& key,
                       json& undo)>
        then;
    Generation want;
  } cases[] = {
      {"killed before the first rename", false, nullptr, Generation::kPrevious},
      {"killed after the last rename", true, nullptr, Generation::kNew},
      {"killed between the renames", true,
       [](const std::string& cert, const std::string&, json&) {
         // The certificate not renamed yet: its name still the old inode.
         const std::string prev =
             fsatomic::DirName(cert) + "/" +
             fsatomic::PreviousName(fsatomic::BaseName(cert));
         ASSERT_EQ(::link(prev.c_str(), (cert + ".x").c_str()), 0);
         ASSERT_EQ(::rename((cert + ".x").c_str(), cert.c_str()), 0);
       },
       Generation::kMixed},
      {"a file the agent did not write", true,
       [](const std::string&, const std::string& key, json&) {
         WriteFile(key, "someone else's\n", 0600);
       },
       Generation::kMixed},
      {"a record without digests", true,
       [](const std::string&, const std::string&, json& undo) {
         for (json& f : undo) f.erase("sha256");
       },
       Generation::kMixed},
      {"links already dropped", true,
       [](const std::string&, const std::string&, json& undo) {
         ASSERT_TRUE(Deployment::Discard(undo));
       },
       Generation::kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cert = dir.Join("web.crt"), key = dir.Join("web.key");
    WriteFile(cert, "old cert\n", 0600);
    json undo;
    {
      fsatomic::DirSyncs syncs;
      auto d = Deployment::Stage({{cert, "new cert\n", 0600, std::nullopt},
                                  {key, "new key\n", 0600, std::nullopt}},
                                 syncs);
      ASSERT_TRUE(d && d->KeepPrevious());
      undo = d->Record();
      if (c.commit) {
        ASSERT_TRUE(d->Commit());
      }
    }
    if (c.then) c.then(cert, key, undo);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Deployment::OnDisk(undo), c.want);
  }
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", systemctl.PathValue().c_str(), 1);
    log_fd_ = ::open(dir.Join("log").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    ::close(log_fd_);
  }

  // The service's answers for `name`: `serial` active, with these texts
  // (or `p` and the CA as its chain) as detail.
  void serve(const std::string& name, const std::string& serial,
             const std::string& cert, const std::string& chain,
             const std::string& key) {
    service.Serve(name, serial, {cert, chain, key});
  }
  void serve(const std::string& name, const std::string& serial,
             const CertPair& p) {
    serve(name, serial, p.cert, ca.cert(), p.key);
  }

  // An Agent for a configuration of `ssl` (YAML list items, indented by
  // two) and `top` (more top-level keys).
  std::unique_ptr<Agent> agent(const std::string& ssl,
                               const std::string& top = "") {
    const std::string path = dir.Join("corvane.yaml");
    WriteFile(path, "server: {base_url: " + service.URL() +
                        ", ca_file: " + service.CAFile() + ", timeout: 5s}\n" +
                        top + "ssl:\n" + ssl);
    auto cfg = config::Load(path);
    EXPECT_TRUE(cfg) << cfg.error().message();
    if (!cfg) return nullptr;
    logging::Logger log(
        std::make_shared<logging::JSONHandler>(log_fd_, logging::Level::kInfo));
    return Agent::New(*cfg, log, statePath());
  }

  std::string statePath() const { return dir.Join("state.json"); }
  std::string stateText() const {
    return std::filesystem::exists(statePath()) ? ReadFile(statePath()) : "";
  }
  std::optional<std::string> recorded(const std::string& name) const {
    const std::string text = stateText();
    if (text.empty()) return std::nullopt;
    const json j = json::parse(text);
    if (!j["serial_by_name"].contains(name)) return std::nullopt;
    return j["serial_by_name"][name].get<std::string>();
  }

  // The records logged since the last call.
  std::vector<record> newRecords() {
    const std::string all = ReadFile(dir.Join("log"));
    const std::vector<record> recs =
        testsupport::Records(std::string_view(all).substr(log_seen_));
    log_seen_ = all.size();
    return recs;
  }

  TempDir dir;
  testsupport::CertService service;
  HttpServer& certs = service.http();
  FakeSystemctl systemctl{dir};
  testsupport::TestCA& ca = testsupport::SharedTestCA();

 private:
  std::string saved_path_;
  int log_fd_ = -1;
  size_t log_seen_ = 0;
};

TEST_F(DeployTest, BrokenMaterialChangesNothingAndIsDeployedOnceFixed) {
  const CertPair old_pair = ca.Issue("web"), good = ca.Issue("web"),
                 other = ca.Issue("web");
  const CertPair expired = ca.Issue("web", "20200101000000Z");
  const std::string cut = good.cert.substr(0, good.cert.size() / 2);
  const std::string garbage =
      "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END PRIVATE KEY-----";
  const std::string roots = dir.Join("roots.pem");
  struct Case {
    const char* name;
    std::string cert, key;
    std::string want;  // the error, or its beginning when it ends in ": "
    // The entry's trust_file holds this (none when empty); once the
    // material is mended it holds the CA.
    std::string trusted = "";
  } cases[] = {
      {"mismatched pair", good.cert, other.key,
       "verify certificate (serial S2): private key does not match the "
       "certificate"},
      {"expired", expired.cert, expired.key,
       "verify certificate (serial S2): certificate expired at "
       "2020-01-01T00:00:00Z"},
      {"cut-off certificate", cut, good.key,
       "verify certificate (serial S2): parse certificate: "},
      {"garbage key", good.cert, garbage,
       "verify certificate (serial S2): parse private key: "},
      {"empty key", good.cert, "",
       "verify certificate (serial S2): no private key found"},
      {"good material, not of the entry's own roots", good.cert, good.key,
       "verify certificate (serial S2): not trusted by " + roots + ": ",
       other.cert},
  };
  const std::string crt = dir.Join("tls/web.crt"),
                    key = dir.Join("tls/web.key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(crt, old_pair.cert);
    WriteFile(key, old_pair.key);
    WriteFile(statePath(), R"({"serial_by_name":{"web":"S1"}})");
    const std::string state_before = stateText();
    std::string trust;
    if (!c.trusted.empty()) {
      WriteFile(roots, c.trusted);
      trust = "    trust_file: " + roots + "\n";
    }
    auto a = agent("  - name: web\n    path: {cert: " + crt + ", key: " + key +
                   "}\n    service: [{name: web.service}]\n" + trust);
    ASSERT_TRUE(a);
    serve("web", "S2", c.cert, ca.cert(), c.key);
    newRecords();

    Context ctx;
    auto cycle = a->PollOnce(ctx);
    ASSERT_FALSE(cycle);
    const std::string want = "ssl \"web\": " + c.want;
    EXPECT_TRUE(c.want.ends_with(": ")
                    ? cycle.error().message().starts_with(want)
                    : cycle.error().message() == want)
        << cycle.error().message();
    EXPECT_EQ(ReadFile(crt), old_pair.cert);
    EXPECT_EQ(ReadFile(key), old_pair.key);
    EXPECT_EQ(stateText(), state_before);
    EXPECT_EQ(AgentTestPeer::Recorded(*a).Get("web"), "S1");
    EXPECT_TRUE(systemctl.Calls().empty());
    EXPECT_EQ(Messages(newRecords()), std::vector<std::string>{"error"});

    // The service mends the material under the same serial; a trust file
    // gets the CA, read again by the next deployment.
    serve("web", "S2", good);
    if (!c.trusted.empty()) WriteFile(roots, ca.cert());
    ASSERT_TRUE(a->PollOnce(ctx));
    EXPECT_EQ(ReadFile(crt), good.cert + ca.cert());
    EXPECT_EQ(ReadFile(key), good.key);
    EXPECT_EQ(recorded("web"), "S2");
    EXPECT_EQ(systemctl.Calls(),
              std::vector<std::string>{"reload web.service"});
    WriteFile(dir.Join("systemctl.calls"), "");
  }
}

TEST_F(DeployTest, VerificationCanBeTurnedOff) {
  const std::string bundle = dir.Join("web.pem");
  auto a = agent(
      "  - name: web\n    verify: false\n    path: {full: " + bundle + "}\n");
  ASSERT_TRUE(a);
  serve("web", "S1",
        "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----", "", "");
  Context ctx;
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(ReadFile(bundle),
            "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(recorded("web"), "S1");
}

TEST_F(DeployTest, EntriesSharingANameAreDeployedTogether) {
  const CertPair p = ca.Issue("web");
  const std::string crt = dir.Join("nginx/web.crt"),
                    key = dir.Join("nginx/web.key");
  const std::string bundle = dir.Join("haproxy/web.pem");
  // haproxy/ is a file at first: the bundle cannot be written.
  WriteFile(dir.Join("haproxy"), "in the way");
  const std::string metrics = dir.Join("metrics.prom");
  auto a = agent("  - name: web\n    path: {cert: " + crt + ", key: " + key +
                     "}\n    service: [{name: nginx.service}]\n"
                     "  - name: web\n    path: {full: " +
                     bundle + "}\n    service: [{name: haproxy.service}]\n",
                 "metrics_file: " + metrics + "\n");
  ASSERT_TRUE(a);
  // The expiry the observer knows of is that of the leaf deployed.
  const std::string not_after =
      "corvane_entry_certificate_not_after_timestamp_seconds{name=\"web\"} ";
  serve("web", "S1", p);
  Context ctx;

  auto first = a->PollOnce(ctx);
  ASSERT_FALSE(first);
  EXPECT_EQ(ReadFile(crt), p.cert + ca.cert());
  EXPECT_EQ(recorded("web"), std::nullopt);
  EXPECT_EQ(ReadFile(metrics).find(not_after), std::string::npos);
  EXPECT_EQ(systemctl.Calls(),
            std::vector<std::string>{"reload nginx.service"});

  std::filesystem::remove(dir.Join("haproxy"));
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(ReadFile(bundle), p.cert + ca.cert() + p.key);
  EXPECT_EQ(recorded("web"), "S1");
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"reload nginx.service",
                                      "reload haproxy.service"}));
  // One summary and one detail per cycle for both entries.
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web"), 2u);
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 2u);
  auto leaf = certcheck::ParseLeaf(p.cert);
  ASSERT_TRUE(leaf);
  EXPECT_NE(ReadFile(metrics).find(not_after + std::to_string(leaf->not_after) +
                                   "\n"),
            std::string::npos)
      << ReadFile(metrics);
}

// A recorded serial vouches for the entry's files, so the state file stops
// recording it before the first of them changes: a write that fails half-way
// (or a process killed during it) never leaves the old serial on disk beside
// new files. One save withdraws the entry and the entries the cycle has yet
// to reach; while that save fails, the files stay as they are.
TEST_F(DeployTest, RecordIsWithdrawnOnDiskBeforeTheFilesChange) {
  const CertPair a1 = ca.Issue("a"), old_pair = ca.Issue("web"),
                 fresh = ca.Issue("web"), c1 = ca.Issue("c");
  const std::string crt = dir.Join("tls/web.crt"),
                    key = dir.Join("tls/web.key");
  WriteFile(dir.Join("a.pem"), a1.cert + ca.cert() + a1.key);
  WriteFile(crt, old_pair.cert + ca.cert());
  WriteFile(key, old_pair.key);
  WriteFile(dir.Join("c.pem"), c1.cert + ca.cert() + c1.key);
  const std::string recorded_before =
      R"({"serial_by_name":{"a":"A1","web":"S1","c":"C1"}})";
  WriteFile(statePath(), recorded_before);
  serve("a", "A1", a1);
  serve("web", "S2", fresh);
  serve("c", "C1", c1);
  auto ag =
      agent("  - name: a\n    path: {full: " + dir.Join("a.pem") +
            "}\n  - name: web\n    path: {cert: " + crt + ", key: " + key +
            "}\n    service: [{name: web.service}]\n"
            "  - name: c\n    path: {full: " +
            dir.Join("c.pem") + "}\n");
  ASSERT_TRUE(ag);
  Context ctx;

  // The state file cannot be replaced: the withdrawal fails, so does the
  // entry, and its files keep the certificate the record vouches for.
  std::filesystem::remove(statePath());
  WriteFile(statePath() + "/in-the-way", "x");
  auto cycle = ag->PollOnce(ctx);
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().message().starts_with(
      "ssl \"web\": rename temp state -> " + statePath() + ": "))
      << cycle.error().message();
  EXPECT_EQ(ReadFile(crt), old_pair.cert + ca.cert());
  EXPECT_EQ(ReadFile(key), old_pair.key);
  EXPECT_TRUE(systemctl.Calls().empty());

  // The state file can be replaced, but the key file cannot (a directory
  // holds its place): the certificate file is replaced, and by then the
  // state file no longer records "web", nor "c" that comes after it. "c"
  // is not written in the cycle, so its record goes back to the file at the
  // end; "web"'s stays withdrawn, its certificate file being new.
  std::filesystem::remove_all(statePath());
  WriteFile(statePath(), recorded_before);
  std::filesystem::remove(key);
  WriteFile(key + "/in-the-way", "x");
  cycle = ag->PollOnce(ctx);
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().message().starts_with(
      "ssl \"web\": rename temp -> " + key + ": "))
      << cycle.error().message();
  EXPECT_EQ(ReadFile(crt), fresh.cert + ca.cert());
  EXPECT_EQ(json::parse(stateText()),
            json::parse(R"({"serial_by_name":{"a":"A1","c":"C1"}})"));
  EXPECT_EQ(AgentTestPeer::Recorded(*ag).Get("web"), std::nullopt);
  EXPECT_TRUE(systemctl.Calls().empty());

  // Once the key file can be written, the new serial is recorded with it.
  std::filesystem::remove_all(key);
  ASSERT_TRUE(ag->PollOnce(ctx));
  EXPECT_EQ(ReadFile(key), fresh.key);
  EXPECT_EQ(
      json::parse(stateText()),
      json::parse(R"({"serial_by_name":{"a":"A1","web":"S2","c":"C1"}})"));
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload web.service"});
}

TEST_F(DeployTest, RecordedSerialWithAMissingFileIsDeployedAgain) {
  const CertPair p = ca.Issue("web");
  const std::string first = dir.Join("a.pem"), second = dir.Join("b.pem");
  WriteFile(first, p.cert + ca.cert() + p.key);
  WriteFile(statePath(), R"({"serial_by_name":{"web":"S1"}})");
  serve("web", "S1", p);
  // A second entry for the certificate, whose file does not exist yet.
  auto a = agent("  - name: web\n    path: {full: " + first + "}\n" +
                 "  - name: web\n    path: {full: " + second +
                 "}\n    service: [{name: b.service}]\n");
  ASSERT_TRUE(a);
  Context ctx;
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(ReadFile(second), p.cert + ca.cert() + p.key);
  EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{"reload b.service"});
  EXPECT_EQ(recorded("web"), "S1");

  // A file deleted while the agent runs is noticed by the next cycle and
  // deployed again, its units told; with every file there, a cycle asks
  // for no detail.
  std::filesystem::remove(second);
  newRecords();
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(ReadFile(second), p.cert + ca.cert() + p.key);
  const std::vector<record> recs = newRecords();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["msg"], "certificate file missing");
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["name"], "web");
  EXPECT_EQ(recs[0]["path"], second);
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"reload b.service", "reload b.service"}));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 2u);
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S1"), 2u);
  EXPECT_EQ(recorded("web"), "S1");
}

TEST_F(DeployTest, ServiceActionsPerEntryOrOncePerCycle) {
  struct Case {
    const char* mode;
    std::vector<std::string> calls;
  } cases[] = {
      {"per_entry",
       {"reload shared.service", "reload other.service",
        "restart shared.service"}},
      {"per_cycle", {"restart shared.service", "reload other.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir files;
    WriteFile(dir.Join("systemctl.calls"), "");
    std::filesystem::remove(statePath());
    serve("a", "A1", ca.Issue("a"));
    serve("b", "B1", ca.Issue("b"));
    auto ag =
        agent("  - name: a\n    path: {full: " + files.Join("a.pem") +
                  "}\n    service: [{name: shared.service, action: reload}]\n"
                  "  - name: b\n    path: {full: " +
                  files.Join("b.pem") +
                  "}\n    service: [{name: other.service, action: reload},"
                  " {name: shared.service, action: restart}]\n",
              std::string("service_actions: ") + c.mode + "\n");
    ASSERT_TRUE(ag);
    newRecords();
    Context ctx;
    ASSERT_TRUE(ag->PollOnce(ctx));
    EXPECT_EQ(systemctl.Calls(), c.calls);
    if (std::string(c.mode) == "per_cycle") {
      // Every file is in place before the first unit is acted on.
      EXPECT_EQ(Messages(newRecords()),
                (std::vector<std::string>{
                    "updated certificate files", "updated certificate files",
                    "service action", "service action", "state saved"}));
    }
  }
}

TEST_F(DeployTest, PerCycleFailureIsReportedOnceAndOtherUnitsStillAct) {
  serve("a", "A1", ca.Issue("a"));
  serve("b", "B1", ca.Issue("b"));
  systemctl.FailOn("restart shared.service");
  auto ag = agent(
      "  - name: a\n    path: {full: " + dir.Join("a.pem") +
          "}\n    service: [{name: shared.service, action: restart}]\n"
          "  - name: b\n    path: {full: " +
          dir.Join("b.pem") +
          "}\n    service: [{name: shared.service}, {name: other.service}]\n",
      "service_actions: per_cycle\nmetrics_file: " + dir.Join("m.prom") + "\n");
  ASSERT_TRUE(ag);
  newRecords();
  Context ctx;
  auto cycle = ag->PollOnce(ctx);
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().message().starts_with(
      "systemctl [restart shared.service] failed: "))
      << cycle.error().message();
  EXPECT_EQ(systemctl.Calls(),
            (std::vector<std::string>{"restart shared.service",
                                      "reload other.service"}));
  const std::vector<record> errors = Find(newRecords(), "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["service"], "shared.service");
  EXPECT_EQ(errors[0]["action"], "restart");
  // The serials stay recorded: the action is not repeated.
  EXPECT_EQ(recorded("a"), "A1");
  EXPECT_EQ(recorded("b"), "B1");
  // Both entries asked for the unit that failed: on the next cycle, which
  // has nothing to do, both still count as failing.
  ASSERT_TRUE(ag->PollOnce(ctx));
  EXPECT_EQ(systemctl.Calls().size(), 2u);
  const std::string metrics = ReadFile(dir.Join("m.prom"));
  for (const char* name : {"a", "b"}) {
    EXPECT_NE(metrics.find("corvane_entry_last_cycle_success{name=\"" +
                           std::string(name) + "\"} 0\n"),
              std::string::npos)
        << metrics;
  }
}

TEST_F(DeployTest, ServedCertificateCheckAfterTheAction) {
  const CertPair old_pair = ca.Issue("web"), fresh = ca.Issue("web");
  auto old_leaf = certcheck::ParseLeaf(old_pair.cert),
       new_leaf = certcheck::ParseLeaf(fresh.cert);
  ASSERT_TRUE(old_leaf && new_leaf);
  struct Case {
    const char* name;
    CertPair presented;
    std::string want_err;  // empty: the check passes; "check ": its start
    bool listening = true;
  } cases[] = {
      {"server picked up the new certificate", fresh, ""},
      {"server kept the old one", old_pair,
       "service \"web.service\" still serves serial " + old_leaf->serial_hex +
           ", want " + new_leaf->serial_hex},
      {"nothing listens", fresh, "check ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    WriteFile(files.Join("served.pem"), c.presented.cert);
    WriteFile(files.Join("served.key"), c.presented.key);
    std::optional<HttpServer> server;
    server.emplace(
        HttpServer::Tls{files.Join("served.pem"), files.Join("served.key")});
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    if (!c.listening) server.reset();
    serve("web", "S2", fresh);
    auto ag = agent("  - name: web\n    path: {full: " + files.Join("web.pem") +
                    "}\n    service: [{name: web.service, action: reload, "
                    "check: '" +
                    address + "'}]\n");
    ASSERT_TRUE(ag);
    newRecords();
    Context ctx;
    auto cycle = ag->PollOnce(ctx);
    const std::vector<record> recs = newRecords();
    if (c.want_err.empty()) {
      ASSERT_TRUE(cycle) << cycle.error().message();
      ASSERT_GE(recs.size(), 3u);
      EXPECT_EQ(recs[2]["msg"], "service serves the new certificate");
      EXPECT_EQ(recs[2]["service"], "web.service");
      EXPECT_EQ(recs[2]["serial"], "S2");
      continue;
    }
    ASSERT_FALSE(cycle);
    // A connection error names the address checked.
    const std::string want =
        c.want_err == "check " ? "check " + address + ": " : c.want_err;
    EXPECT_TRUE(cycle.error().message().starts_with("ssl \"web\": " + want))
        << cycle.error().message();
    // Captured as a failed check, not a failed action (the reload did what
    // it was asked): with service and check, then with the entry's name.
    const std::vector<record> errors = Find(recs, "error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0]["err"].get<std::string>().starts_with(want));
    EXPECT_EQ(testsupport::AttrKeys(errors[0]),
              (std::vector<std::string>{"err", "service", "check"}));
    EXPECT_EQ(errors[0]["service"], "web.service");
    EXPECT_EQ(errors[0]["check"], address);
    EXPECT_EQ(errors[1]["name"], "web");
  }
}

// A try_ action leaves a unit the operator stopped alone and says so with
// its state, and acts on one that runs once it has settled (a unit still
// activating is asked again first); with service_timeout an action
// that hangs is killed and fails with the limit, also in the default mode.
TEST_F(DeployTest, TryActionsAndTheServiceTimeout) {
  const CertPair fresh = ca.Issue("web");
  systemctl.SetState("stopped.service", "inactive", "dead", "success");
  // Still starting at the first look: acted on once it runs.
  systemctl.SetState("starting.service", "activating", "start", "success",
                     FakeSystemctl::For::kOnce);
  systemctl.HangOn("reload hung.service");
  auto a = agent("  - name: web\n    path: {full: " + dir.Join("web.pem") +
                     "}\n    service: [{name: stopped.service, action: "
                     "try_restart}, {name: starting.service, action: "
                     "try_reload_or_restart}, {name: hung.service, action: "
                     "reload}]\n",
                 "service_timeout: 300ms\n");
  ASSERT_TRUE(a);
  serve("web", "S2", fresh);
  newRecords();
  Context ctx;
  const auto begin = std::chrono::steady_clock::now();
  auto cycle = a->PollOnce(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - begin,
            testsupport::Scaled(std::chrono::seconds(10)));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(),
            "ssl \"web\": systemctl [reload hung.service] failed: timed out "
            "after 300ms (output=\"\")");
  EXPECT_EQ(
      systemctl.Calls(),
      (std::vector<std::string>{
          "show -p ActiveState,SubState,Result stopped.service",
          "show -p ActiveState,SubState,Result starting.service",
          "show -p ActiveState,SubState,Result starting.service",
          "try-reload-or-restart starting.service", "reload hung.service"}));
  const std::vector<record> recs = newRecords();
  const std::vector<record> skipped = Find(recs, "service action skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(testsupport::AttrKeys(skipped[0]),
            (std::vector<std::string>{"service", "action", "state"}));
  EXPECT_EQ(skipped[0]["service"], "stopped.service");
  EXPECT_EQ(skipped[0]["action"], "try_restart");
  EXPECT_EQ(skipped[0]["state"],
            "ActiveState=inactive SubState=dead Result=success");
  systemctl.Release();
}

// With on_failure: rollback, each failure point after the renames (the
// consumer test, the action, the unit's state, the served certificate)
// puts the previous files back byte for byte with their inode, mode and
// owner, acts on the unit again when it was touched, keeps the state file
// naming the previous serial and tells of it once; the serial is then held
// back, and a new one deploys.
TEST_F(DeployTest, RollbackAtEveryFailurePoint) {
  const CertPair old_pair = ca.Issue("web"), fresh = ca.Issue("web"),
                 later = ca.Issue("web");
  auto old_leaf = certcheck::ParseLeaf(old_pair.cert),
       new_leaf = certcheck::ParseLeaf(fresh.cert);
  ASSERT_TRUE(old_leaf && new_leaf);
  systemctl.AddCommand("nginx");
  const std::string reload = "reload web.service",
                    show = "show -p ActiveState,SubState,Result web.service";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool check;  // the unit serves the old certificate at a check address
    std::string want_err;
    std::vector<std::string> calls;
  } cases[] = {
      {"test fails",
       [&] { systemctl.FailOnce("nginx -t"); },
       false,
       "test of service \"web.service\": nginx [-t] failed: exit status 1 "
       "(output=\"Job for  failed.\\n\")",
       {"nginx -t"}},
      {"reload fails",
       [&] {
         systemctl.FailOnce(reload);
         systemctl.SetState("web.service", "active", "running", "exit-code",
                            FakeSystemctl::For::kSecondOnly);
       },
       false,
       "systemctl [reload web.service] failed: exit status 1 "
       "(output=\"Job for web.service failed.\\n\"); ActiveState=active "
       "SubState=running Result=exit-code",
       {"nginx -t", show, reload, show, show, reload, show}},
      {"unit not active",
       [&] {
         systemctl.SetState("web.service", "failed", "failed",
                            "start-limit-hit", FakeSystemctl::For::kSecondOnly);
       },
       false,
       "service \"web.service\" is not active (ActiveState=failed "
       "SubState=failed Result=start-limit-hit)",
       {"nginx -t", show, reload, show, show, reload, show}},
      // Acted on once more before it is judged.
      {"served certificate wrong",
       [] {},
       true,
       "service \"web.service\" still serves serial " + old_leaf->serial_hex +
           ", want " + new_leaf->serial_hex,
       {"nginx -t", show, reload, show, show, reload, show, show, reload,
        show}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    const std::string crt = files.Join("web.crt"), key = files.Join("web.key");
    WriteFile(crt, old_pair.cert + ca.cert(), 0644);
    WriteFile(key, old_pair.key, 0600);
    WriteFile(files.Join("served.pem"), old_pair.cert);
    WriteFile(files.Join("served.key"), old_pair.key);
    HttpServer server(
        HttpServer::Tls{files.Join("served.pem"), files.Join("served.key")});
    const std::string check =
        c.check ? ", check: '127.0.0.1:" + std::to_string(server.port()) + "'"
                : "";
    WriteFile(statePath(), R"({"serial_by_name":{"web":"S1"}})");
    std::filesystem::remove(dir.Join("ledger.json"));
    WriteFile(dir.Join("systemctl.calls"), "");
    const std::string metrics = files.Join("metrics.prom");
    auto a = agent(
        "  - name: web\n    on_failure: rollback\n"
        "    path: {cert: " +
            crt + ", key: " + key +
            "}\n    access: {permissions: '0600'}\n"
            "    service: [{name: web.service, action: reload, "
            "test: [nginx, -t]" +
            check + "}]\n",
        "metrics_file: " + metrics + "\n");
    ASSERT_TRUE(a);
    // After the start, which gives the files the configured mode.
    const FileView crt0 = look(crt), key0 = look(key);
    serve("web", "S2", fresh);
    c.arrange();
    newRecords();
    Context ctx;
    auto cycle = a->PollOnce(ctx);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().message(), "ssl \"web\": " + c.want_err);
    EXPECT_TRUE(look(crt) == crt0) << ReadFile(crt);
    EXPECT_TRUE(look(key) == key0);
    EXPECT_EQ(testsupport::ListWithPrefix(files.path(), "."),
              std::vector<std::string>{});
    EXPECT_EQ(systemctl.Calls(), c.calls);
    // The record withdrawn before the renames names the files put back.
    EXPECT_EQ(recorded("web"), "S1");
    const std::vector<record> recs = newRecords();
    // Captured once, as the entry's failure.
    const std::vector<record> errors = Find(recs, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["name"], "web");
    EXPECT_EQ(errors[0]["err"], c.want_err);
    const std::vector<record> rolled = Find(recs, "deployment rolled back");
    ASSERT_EQ(rolled.size(), 1u);
    EXPECT_EQ(rolled[0]["level"], "ERROR");
    EXPECT_EQ(testsupport::AttrKeys(rolled[0]),
              (std::vector<std::string>{"name", "serial", "err"}));
    EXPECT_EQ(rolled[0]["serial"], "S2");
    EXPECT_EQ(rolled[0]["err"], c.want_err);
    const std::string prom = ReadFile(metrics);
    EXPECT_NE(prom.find("corvane_entry_rollbacks_total{name=\"web\"} 1\n"),
              std::string::npos);
    EXPECT_NE(prom.find("corvane_entry_failed_serial_info{name=\"web\",serial="
                        "\"S2\"} 1\n"),
              std::string::npos);

    // The failed serial is held back: no download, no file, no unit; told
    // once.
    WriteFile(dir.Join("systemctl.calls"), "");
    const size_t details = certs.CountRequests("/api/v1/cert/web/S2");
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(a->PollOnce(ctx));
      EXPECT_EQ(Messages(newRecords()),
                i == 0 ? std::vector<std::string>{"deployment held back"}
                       : std::vector<std::string>{});
    }
    EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S2"), details);
    EXPECT_TRUE(systemctl.Calls().empty());
    EXPECT_TRUE(look(crt) == crt0);

    // A new serial is deployed, and the entry is in step again.
    if (c.check) continue;  // the served certificate stays the old one
    serve("web", "S3", later);
    ASSERT_TRUE(a->PollOnce(ctx));
    EXPECT_EQ(ReadFile(crt), later.cert + ca.cert());
    EXPECT_EQ(recorded("web"), "S3");
    EXPECT_EQ(ReadFile(metrics).find("corvane_entry_failed_serial_info{"),
              std::string::npos);
    EXPECT_EQ(testsupport::ListWithPrefix(files.path(), ".corvane-prev-"),
              std::vector<std::string>{});
  }
}

// With service_actions: per_cycle the guarded entries that share a unit
// are one transaction: their files all go in, then the unit is acted on
// once and proven; a refusal puts back the files of every one of them,
// while an entry on another unit, and one with on_failure keep whose
// action the shared unit's serves, keep theirs. With retry the files stay
// and each entry owes its actions.
TEST_F(DeployTest, PerCycleTransactionSpansTheEntriesSharingAUnit) {
  const std::string shared = "restart shared.service",
                    other = "reload other.service";
  struct Case {
    const char* name;
    std::string policy;  // of the entries a and b
    bool refused;
    std::vector<std::string> actions;
  } cases[] = {
      {"passes", "rollback", false, {shared, other}},
      // Acted on once more after the files went back, before the next
      // group; the keep entry's action is that one.
      {"refused", "rollback", true, {shared, shared, other}},
      // Nothing goes back: the keep entry's own action follows.
      {"refused with retry", "retry", true, {shared, other, shared}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    std::map<std::string, CertPair> before, after;
    for (const char* name : {"a", "b", "c", "k"}) {
      before.emplace(name, ca.Issue(name));
      after.emplace(name, ca.Issue(name));
      WriteFile(files.Join(std::string(name) + ".pem"),
                before.at(name).cert + before.at(name).key, 0640);
      serve(name, std::string(name) + "2", after.at(name));
    }
    WriteFile(statePath(),
              R"({"serial_by_name":{"a":"a1","b":"b1","c":"c1","k":"k1"}})");
    std::filesystem::remove(dir.Join("ledger.json"));
    WriteFile(dir.Join("systemctl.calls"), "");
    const auto entry = [&](const std::string& name, const std::string& policy,
                           const std::string& services) {
      return "  - name: " + name + "\n    on_failure: " + policy +
             "\n    verify: false\n    path: {full: " +
             files.Join(name + ".pem") +
             "}\n    access: {permissions: '0640'}\n    service: [" + services +
             "]\n";
    };
    auto ag = agent(
        entry("a", c.policy, "{name: shared.service, action: reload}") +
            entry("k", "keep", "{name: shared.service, action: restart}") +
            entry("c", "rollback", "{name: other.service, action: reload}") +
            entry("b", c.policy,
                  "{name: shared.service, action: reload_or_restart}"),
        "service_actions: per_cycle\n");
    ASSERT_TRUE(ag);
    std::map<std::string, FileView> kept;
    for (const char* name : {"a", "b"}) {
      kept[name] = look(files.Join(std::string(name) + ".pem"));
    }
    if (c.refused) systemctl.FailOnce(shared);
    newRecords();
    Context ctx;
    auto cycle = ag->PollOnce(ctx);
    EXPECT_EQ(systemctl.Actions(), c.actions);
    EXPECT_EQ(testsupport::ListWithPrefix(files.path(), "."),
              std::vector<std::string>{});
    const std::vector<record> recs = newRecords();
    // Every file is in place before the first unit is acted on.
    const std::vector<std::string> messages = Messages(recs);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
              std::vector<std::string>(4, "updated certificate files"));
    for (const char* name : {"c", "k"}) {
      EXPECT_EQ(ReadFile(files.Join(std::string(name) + ".pem")),
                after.at(name).cert + ca.cert() + after.at(name).key);
      EXPECT_EQ(recorded(name), std::string(name) + "2");
    }
    const std::vector<record> rolled = Find(recs, "deployment rolled back");
    if (!c.refused) {
      ASSERT_TRUE(cycle) << cycle.error().message();
      EXPECT_TRUE(rolled.empty());
      for (const char* name : {"a", "b"}) {
        EXPECT_EQ(recorded(name), std::string(name) + "2");
      }
      continue;
    }
    const std::string refusal =
        "systemctl [restart shared.service] failed: exit status 1 "
        "(output=\"Job for shared.service failed.\\n\"); ActiveState=active "
        "SubState=running Result=success";
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().message(),
              "ssl \"a\": " + refusal + "\nssl \"b\": " + refusal);
    const std::vector<record> errors = Find(recs, "error");
    ASSERT_EQ(errors.size(), 2u);
    if (c.policy == "retry") {
      EXPECT_TRUE(rolled.empty());
      const json ledger = json::parse(ReadFile(dir.Join("ledger.json")));
      for (const char* name : {"a", "b"}) {
        EXPECT_EQ(ReadFile(files.Join(std::string(name) + ".pem")),
                  after.at(name).cert + ca.cert() + after.at(name).key);
        EXPECT_EQ(recorded(name), std::nullopt);
        EXPECT_EQ(ledger["entries"][name]["retry"]["serial"],
                  std::string(name) + "2");
        EXPECT_EQ(ledger["entries"][name]["retry"]["reason"], refusal);
      }
      continue;
    }
    ASSERT_EQ(rolled.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const std::string name = i == 0 ? "a" : "b";
      EXPECT_EQ(rolled[i]["name"], name);
      EXPECT_EQ(rolled[i]["serial"], name + "2");
      EXPECT_EQ(rolled[i]["err"], refusal);
      EXPECT_EQ(errors[i]["name"], name);
      EXPECT_TRUE(look(files.Join(name + ".pem")) == kept[name]) << name;
      // The files put back are the ones the old record vouched for.
      EXPECT_EQ(recorded(name), name + "1");
    }
    // Both serials are held back.
    WriteFile(dir.Join("systemctl.calls"), "");
    EXPECT_FALSE(ag->PollOnce(ctx));
    EXPECT_EQ(Messages(newRecords()),
              std::vector<std::string>(2, "deployment held back"));
    EXPECT_TRUE(systemctl.Calls().empty());
  }
}

// With on_failure: retry a unit that fails its proof keeps the new files,
// and the serial is recorded only once a later try passes: the next cycle
// first, then after poll_interval doubling (meanwhile the entry is left
// alone, failing quietly, unless a cycle is forced), also after a restart;
// a new serial supersedes what is owed.
TEST_F(DeployTest, RetryKeepsTheFilesUntilTheActionsPass) {
  const CertPair old_pair = ca.Issue("web"), fresh = ca.Issue("web"),
                 third = ca.Issue("web"), fourth = ca.Issue("web");
  const std::string crt = dir.Join("tls/web.crt"),
                    key = dir.Join("tls/web.key");
  WriteFile(crt, old_pair.cert + ca.cert(), 0600);
  WriteFile(key, old_pair.key, 0600);
  WriteFile(statePath(), R"({"serial_by_name":{"web":"S1"}})");
  const std::string ssl =
      "  - name: web\n    on_failure: retry\n"
      "    path: {cert: " +
      crt + ", key: " + key +
      "}\n    service: [{name: web.service, "
      "action: reload}]\n";
  auto a = agent(ssl, "poll_interval: 1h\n");
  ASSERT_TRUE(a);
  const auto owed = [&] {
    const json ledger = json::parse(ReadFile(dir.Join("ledger.json")));
    return ledger["entries"]["web"].value("retry", json(nullptr));
  };
  const std::string not_active =
      "service \"web.service\" is not active (ActiveState=failed "
      "SubState=failed Result=exit-code)";
  const auto failing = [&] {
    systemctl.SetState("web.service", "failed", "failed", "exit-code");
  };
  const auto mended = [&] {
    systemctl.SetState("web.service", "active", "running", "success");
  };
  Context ctx;

  // Two tries fail: the first cycle's and the next one's.
  failing();
  serve("web", "S2", fresh);
  newRecords();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto cycle = a->PollOnce(ctx);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().message(), "ssl \"web\": " + not_active);
    EXPECT_EQ(ReadFile(crt), fresh.cert + ca.cert());
    EXPECT_EQ(ReadFile(key), fresh.key);
    EXPECT_EQ(recorded("web"), std::nullopt);
    EXPECT_EQ(systemctl.Actions().size(), static_cast<size_t>(attempt));
    const std::vector<record> recs = newRecords();
    const std::vector<record> errors = Find(recs, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["name"], "web");
    EXPECT_TRUE(Find(recs, "deployment rolled back").empty());
    const json retry = owed();
    EXPECT_EQ(retry["serial"], "S2");
    EXPECT_EQ(retry["tries"], attempt);
    EXPECT_EQ(retry["backoff"], attempt == 1 ? 0 : 3600);
    EXPECT_EQ(retry["reason"], not_active);
  }
  // The back-off runs: no download, no unit, no record, still failing.
  const size_t details = certs.CountRequests("/api/v1/cert/web/S2");
  auto waiting = a->PollOnce(ctx);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().message().starts_with(
      "ssl \"web\": service actions for serial S2 failed; next try at "))
      << waiting.error().message();
  EXPECT_EQ(certs.CountRequests("/api/v1/cert/web/S2"), details);
  EXPECT_EQ(systemctl.Actions().size(), 2u);
  EXPECT_TRUE(newRecords().empty());
  // Unless the operator forces a cycle.
  ASSERT_FALSE(a->PollOnce(ctx, CycleUrgency::kForce));
  EXPECT_EQ(systemctl.Actions().size(), 3u);
  EXPECT_EQ(owed()["tries"], 3);

  // Its time has come when the agent starts again: the unit is mended,
  // the owed action runs and the serial is recorded.
  json ledger = json::parse(ReadFile(dir.Join("ledger.json")));
  ledger["entries"]["web"]["retry"]["until"] = 0;
  WriteFile(dir.Join("ledger.json"), ledger.dump());
  mended();
  a = agent(ssl, "poll_interval: 1h\n");
  ASSERT_TRUE(a);
  newRecords();
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(systemctl.Actions().size(), 4u);
  EXPECT_EQ(recorded("web"), "S2");
  EXPECT_TRUE(owed().is_null());
  const std::vector<record> run = Find(newRecords(), "owed action run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(testsupport::AttrKeys(run[0]),
            (std::vector<std::string>{"service", "action"}));
  EXPECT_EQ(run[0]["service"], "web.service");
  EXPECT_EQ(run[0]["action"], "reload");

  // S3 fails and waits; S4 is deployed at once, with its own action.
  failing();
  serve("web", "S3", third);
  ASSERT_FALSE(a->PollOnce(ctx));
  ASSERT_FALSE(a->PollOnce(ctx));
  EXPECT_EQ(owed()["serial"], "S3");
  EXPECT_EQ(owed()["backoff"], 3600);
  mended();
  serve("web", "S4", fourth);
  newRecords();
  ASSERT_TRUE(a->PollOnce(ctx));
  EXPECT_EQ(ReadFile(crt), fourth.cert + ca.cert());
  EXPECT_EQ(recorded("web"), "S4");
  EXPECT_TRUE(owed().is_null());
  EXPECT_EQ(systemctl.Actions().size(), 7u);
  EXPECT_TRUE(Find(newRecords(), "owed action run").empty());
}
// A proven deployment keeps the previous generation's links until the state
// file and the ledger that say it is done are saved: when the state cannot
// be saved, the next start still finds the transaction with its links and
// finishes it (here rolled forward), instead of new files with nothing to
// put back and no serial.
TEST_F(DeployTest, ReservedLinksOutliveTheTransactionUntilItsOutcomeIsSaved) {
  const CertPair old_pair = ca.Issue("web"), fresh = ca.Issue("web");
  TempDir files;
  const std::string crt = files.Join("web.crt"), key = files.Join("web.key");
  WriteFile(crt, old_pair.cert + ca.cert(), 0644);
  WriteFile(key, old_pair.key, 0600);
  WriteFile(statePath(), R"({"serial_by_name":{"web":"S1"}})");
  const std::string ssl =
      "  - name: web\n    on_failure: rollback\n"
      "    path: {cert: " +
      crt + ", key: " + key +
      "}\n    service: [{name: web.service, action: "
      "reload}]\n";
  auto a = agent(ssl);
  ASSERT_TRUE(a);
  serve("web", "S2", fresh);
  systemctl.HangOn("reload web.service");
  Context ctx;
  std::optional<Status> cycle;
  std::thread run([&] { cycle = a->PollOnce(ctx); });
  const auto until = std::chrono::steady_clock::now() +
                     testsupport::Scaled(std::chrono::seconds(20));
  const auto reloading = [&] {
    const std::vector<std::string> calls = systemctl.Calls();
    return std::ranges::find(calls, "reload web.service") != calls.end();
  };
  while (!reloading() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The state file cannot be replaced any more.
  std::filesystem::remove(statePath());
  std::filesystem::create_directories(statePath() + "/in-the-way");
  systemctl.Release();
  run.join();
  ASSERT_TRUE(cycle.has_value());
  EXPECT_FALSE(*cycle);
  EXPECT_EQ(ReadFile(crt), fresh.cert + ca.cert());
  EXPECT_EQ(testsupport::ListWithPrefix(files.path(), ".corvane-prev-").size(),
            2u);

  std::filesystem::remove_all(statePath());
  a.reset();
  newRecords();
  a = agent(ssl);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->PollOnce(ctx));
  const std::vector<record> done =
      Find(newRecords(), "deployment finished at start");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "rolled forward");
  EXPECT_EQ(recorded("web"), "S2");
  EXPECT_EQ(ReadFile(crt), fresh.cert + ca.cert());
  EXPECT_EQ(testsupport::ListWithPrefix(files.path(), ".corvane-prev-"),
            std::vector<std::string>{});
}
}  // namespace
}  // namespace corvane::agent
