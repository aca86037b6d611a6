// The cycle's decisions, one entry at a time, with real parts: a loopback
// certificate service handing out certificates made with openssl, real
// files and a real state file. Between two syncOne calls a test sees what
// the cycle has recorded in memory and on disk so far.
#include "internal/agent/cycle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/cert_service.hpp"
#include "internal/testsupport/tempdir.hpp"

namespace corvane::agent {
namespace {

using json = nlohmann::json;
using testsupport::CertService;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// What the Agent keeps across cycles, over a loopback service and a
// temporary directory. The configuration is built in code.
struct Host {
  TempDir dir;
  CertService certs{CertService::Scheme::kHttp};
  config::Config cfg;
  logging::Logger log;  // records are dropped
  std::optional<api::Client> client;
  std::string state_path = dir.Join("state.json");
  state::State st;
  state::State disk;
  state::Ledger ledger;
  Accounts accounts;
  std::optional<Observer> obs;
  Reporter report{log, ledger};

  // Entries named `names`, each with the bundle file DIR/i/NAME.pem, and the
  // serials `recorded` in memory and in the state file (blocked, when
  // `blocked_state`, by a directory in its place). The file of a recorded
  // entry exists (only its existence is looked at).
  void Configure(const std::vector<std::string>& names,
                 const std::map<std::string, std::string>& recorded,
                 bool blocked_state = false) {
    cfg.Server.BaseURL = certs.URL();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string full =
          dir.Join(std::to_string(i) + "/" + names[i] + ".pem");
      cfg.SSL.emplace_back().Name = names[i];
      cfg.SSL.back().Path.Full = full;
      if (recorded.contains(names[i])) WriteFile(full, "deployed before\n");
    }
    cfg.applyDefaults();
    ASSERT_TRUE(cfg.validate());
    auto c = api::Client::New(cfg.Server.BaseURL, cfg.Server.Timeout);
    ASSERT_TRUE(c) << c.error().message();
    client.emplace(std::move(*c));
    st.SerialByName = recorded;
    disk = st;
    if (blocked_state) {
      WriteFile(state_path + "/in-the-way", "x");
    } else {
      WriteFile(state_path, st.Encode());
    }
    obs.emplace(cfg, log, st, ledger);
  }
  const std::string& file(size_t i) const { return cfg.SSL[i].Path.Full; }
  // Whether entry `i`'s file holds what the service hands out for it at
  // `serial`.
  bool Holds(size_t i, const std::string& serial) const {
    return std::filesystem::exists(file(i)) &&
           ReadFile(file(i)) == CertService::Bundle(cfg.SSL[i].Name, serial);
  }

  // What the service hands out for `name` at `serial`, the check passing,
  // or with the key of another certificate.
  void Serve(const std::string& name, const std::string& serial,
             bool wrong_key = false) {
    const auto& leaf = CertService::Leaf(name, serial);
    const std::string key =
        wrong_key ? CertService::Leaf(name, serial + "-other").key : leaf.key;
    certs.Serve(name, serial,
                {leaf.cert, testsupport::SharedTestCA().cert(), key});
  }

  CycleParts Parts() {
    return {.cfg = cfg,
            .log = log,
            .client = *client,
            .accounts = accounts,
            .obs = *obs,
            .report = report,
            .state_path = state_path,
            .st = st,
            .disk = disk,
            .ledger = ledger};
  }
  json OnDisk() const { return json::parse(ReadFile(state_path)); }
};

struct Outcome {
  bool changed = false;
  std::string err = "";  // the error's beginning; empty: no error
};

void expectOutcome(const SyncResult& got, const Outcome& want) {
  EXPECT_EQ(got.changed, want.changed);
  if (want.err.empty()) {
    EXPECT_FALSE(got.err) << got.err->message();
  } else {
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err->message().starts_with(want.err)) << got.err->message();
  }
}

// Two entries deploy the certificate named "web": one summary and one
// detail serve both, a failure of what they share is returned for the
// first only, and the serial is recorded with the last of them, only when
// both have their files. A recorded serial vouches for the files of both:
// when one is gone, both are deployed again.
TEST(Cycle, EntriesSharingANameShareOneDownloadAndOneRecord) {
  enum class Fault {
    kNone,
    kFirstFile,
    kSecondFile,
    kSummary,
    kMaterial,
    kSecondGone
  };
  struct Case {
    const char* name;
    Fault fault;
    std::map<std::string, std::string> recorded;
    Outcome first, second;
    std::optional<std::string> recorded_after_first, recorded_after_second;
    size_t details;  // detail requests in the cycle
    bool first_file_written, second_file_written;
  } cases[] = {
      {"both written",
       Fault::kNone,
       {},
       {},
       {.changed = true},
       std::nullopt,
       "S1",
       1,
       true,
       true},
      {"the first file cannot be written",
       Fault::kFirstFile,
       {},
       {.err = "mkdir "},
       {},
       std::nullopt,
       std::nullopt,
       1,
       false,
       true},
      {"the second file cannot be written",
       Fault::kSecondFile,
       {},
       {},
       {.err = "mkdir "},
       std::nullopt,
       std::nullopt,
       1,
       true,
       false},
      {"the summary fails",
       Fault::kSummary,
       {},
       {.err = "GET "},
       {},
       std::nullopt,
       std::nullopt,
       0,
       false,
       false},
      {"the material does not verify",
       Fault::kMaterial,
       {},
       {.err = "verify certificate (serial S1): private key does not match"},
       {},
       std::nullopt,
       std::nullopt,
       1,
       false,
       false},
      {"the serial is recorded already",
       Fault::kNone,
       {{"web", "S1"}},
       {},
       {},
       "S1",
       "S1",
       0,
       false,
       false},
      {"the serial is recorded but the second file is gone",
       Fault::kSecondGone,
       {{"web", "S1"}},
       {},
       {.changed = true},
       std::nullopt,
       "S1",
       1,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.Configure({"web", "web"}, c.recorded);
    host.Serve("web", "S1", c.fault == Fault::kMaterial);
    if (c.fault == Fault::kSummary) {
      host.certs.Respond("/api/v1/cert/web", 500, "\"down\"");
    }
    // A file where the entry's directory would be.
    if (c.fault == Fault::kFirstFile) WriteFile(host.dir.Join("0"), "x");
    if (c.fault == Fault::kSecondFile) WriteFile(host.dir.Join("1"), "x");
    if (c.fault == Fault::kSecondGone) std::filesystem::remove(host.file(1));
    Cycle cycle(host.Parts());
    Context ctx;

    expectOutcome(cycle.syncOne(ctx, 0), c.first);
    EXPECT_EQ(host.st.Get("web"), c.recorded_after_first);
    expectOutcome(cycle.syncOne(ctx, 1), c.second);
    EXPECT_EQ(host.st.Get("web"), c.recorded_after_second);

    EXPECT_EQ(host.certs.http().CountRequests("/api/v1/cert/web"), 1u);
    EXPECT_EQ(host.certs.http().CountRequests("/api/v1/cert/web/S1"),
              c.details);
    const bool written[] = {c.first_file_written, c.second_file_written};
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(host.file(i));
      EXPECT_EQ(host.Holds(i, "S1"), written[i]);
    }
  }
}

// Before the first file of a cycle changes, one save takes off the disk the
// record of that entry and of every entry the cycle has yet to reach; the
// entries before it keep theirs, and later entries save nothing of their
// own. The cycle's final save records the new serials.
TEST(Cycle, RecordsLeaveTheDiskOnceBeforeTheFirstFileChanges) {
  Host host;
  host.Configure({"a", "web", "c"}, {{"a", "A1"}, {"web", "S1"}, {"c", "C1"}});
  host.Serve("a", "A1");
  host.Serve("web", "S2");
  host.Serve("c", "C2");
  const json before = host.OnDisk();
  Cycle cycle(host.Parts());
  Context ctx;

  expectOutcome(cycle.syncOne(ctx, 0), {});
  EXPECT_EQ(host.OnDisk(), before);
  expectOutcome(cycle.syncOne(ctx, 1), {.changed = true});
  EXPECT_EQ(host.OnDisk(), json::parse(R"({"serial_by_name":{"a":"A1"}})"));
  EXPECT_EQ(host.st.Get("web"), "S2");
  EXPECT_EQ(host.st.Get("c"), "C1");  // memory loses a record only on write
  expectOutcome(cycle.syncOne(ctx, 2), {.changed = true});
  EXPECT_EQ(host.OnDisk(), json::parse(R"({"serial_by_name":{"a":"A1"}})"));
  EXPECT_EQ(ReadFile(host.file(2)), CertService::Bundle("c", "C2"));

  auto next = cycle.stateToSave(/*changed=*/true);
  ASSERT_TRUE(next);
  ASSERT_TRUE(cycle.saveState(*next));
  EXPECT_EQ(host.OnDisk(), json::parse(R"({"serial_by_name":
      {"a":"A1","web":"S2","c":"C2"}})"));
  EXPECT_EQ(host.disk.SerialByName, host.st.SerialByName);
}

// While the state file cannot be replaced, an entry whose record it holds
// keeps its files (the record would vouch for new files it does not
// describe); an entry it does not record is written, and the next entry
// tries the withdrawal again.
TEST(Cycle, AFailedWithdrawalStopsOnlyTheEntriesTheFileStillRecords) {
  const std::string cannot_save = "rename temp state -> ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> recorded;
    Outcome web, c;
    bool web_written, c_written;
  } cases[] = {
      {"both recorded",
       {{"web", "S1"}, {"c", "C1"}},
       {.err = cannot_save},
       {.err = cannot_save},
       false,
       false},
      {"only the later one recorded",
       {{"c", "C1"}},
       {.changed = true},
       {.err = cannot_save},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.Configure({"web", "c"}, c.recorded, /*blocked_state=*/true);
    host.Serve("web", "S2");
    host.Serve("c", "C2");
    Cycle cycle(host.Parts());
    Context ctx;

    expectOutcome(cycle.syncOne(ctx, 0), c.web);
    expectOutcome(cycle.syncOne(ctx, 1), c.c);
    EXPECT_EQ(host.Holds(0, "S2"), c.web_written);
    EXPECT_EQ(host.Holds(1, "C2"), c.c_written);
    EXPECT_EQ(host.disk.SerialByName, c.recorded);
  }
}

// A record is withdrawn once the entry's files are prepared, just before
// the first rename: a write that fails before leaves it alone. When a
// rename fails before any file was replaced, the old files are all still
// there: the record goes back into memory and, at the end of the cycle, to
// the file, with the records of the entries withdrawn beside it. After a
// split write whose certificate file was replaced, it stays withdrawn.
TEST(Cycle, AWriteThatReplacedNoFileLeavesTheRecord) {
  enum class Fault { kUnknownOwner, kBundleNotRenamed, kKeyNotRenamed };
  const json both = json::parse(R"({"serial_by_name":{"web":"S1","c":"C1"}})");
  const json none = json::parse(R"({"serial_by_name":{}})");
  struct Case {
    const char* name;
    Fault fault;
    std::string err;
    std::optional<std::string> recorded;  // web's, after the cycle
    json on_disk;                         // before the cycle's end
    std::optional<json> saved;            // at its end; none: no save
  } cases[] = {
      {"unknown owner", Fault::kUnknownOwner, "lookup user ", "S1", both,
       std::nullopt},
      {"a directory in the bundle's place", Fault::kBundleNotRenamed,
       "rename temp -> ", "S1", none, both},
      {"split files whose key cannot be renamed", Fault::kKeyNotRenamed,
       "rename temp -> ", std::nullopt, none,
       json::parse(R"({"serial_by_name":{"c":"C1"}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.Configure({"web", "c"}, {{"web", "S1"}, {"c", "C1"}});
    host.Serve("web", "S2");
    host.Serve("c", "C1");
    config::SSLConfig& web = host.cfg.SSL[0];
    // A directory holding a file cannot be renamed over.
    if (c.fault == Fault::kUnknownOwner) {
      web.Access.Owner = "corvane-no-such-user";
    } else if (c.fault == Fault::kBundleNotRenamed) {
      std::filesystem::remove(web.Path.Full);
      WriteFile(web.Path.Full + "/in-the-way", "x");
    } else {
      web.Path = {.Full = "",
                  .Cert = host.dir.Join("0/web.crt"),
                  .Key = host.dir.Join("0/web.key")};
      WriteFile(web.Path.Cert, "deployed before\n");
      WriteFile(web.Path.Key + "/in-the-way", "x");
    }
    Cycle cycle(host.Parts());
    Context ctx;

    expectOutcome(cycle.syncOne(ctx, 0), {.err = c.err});
    EXPECT_EQ(host.st.Get("web"), c.recorded);
    expectOutcome(cycle.syncOne(ctx, 1), {});
    EXPECT_EQ(host.OnDisk(), c.on_disk);
    auto next = cycle.stateToSave(/*changed=*/false);
    ASSERT_EQ(next.has_value(), c.saved.has_value());
    if (!next) continue;
    ASSERT_TRUE(cycle.saveState(*next));
    EXPECT_EQ(host.OnDisk(), *c.saved);
    EXPECT_FALSE(cycle.stateToSave(false));  // nothing more to save
  }
}

}  // namespace
}  // namespace corvane::agent
