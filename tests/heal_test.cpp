// End-to-end tests of drift healing (an entry's heal: true): files changed
// behind the agent's back are put back in the next cycle, from the
// recorded serial, and the entry's units are told; without heal an
// unchanged cycle reads no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/e2e.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::Find;
using testsupport::Messages;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::Records;
using testsupport::WriteFile;

constexpr uid_t kNobody = 65534;

struct Access {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool regular;
};

Access access(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, S_ISREG(st.st_mode)};
}

class Heal : public testsupport::E2E {
 protected:
  // One entry "web" with a fullchain (0644) and a key (0600) in DIR/tls,
  // heal as `heal` says, reloading nginx.service, with a metrics file.
  std::string HealConfig(bool heal) {
    return Config(
        "  - name: web\n" + std::string(heal ? "    heal: true\n" : "") +
            "    outputs:\n"
            "      - {path: " +
            fullchain +
            ", content: fullchain, mode: 0644}\n"
            "      - {path: " +
            key +
            ", content: key, mode: 0600}\n"
            "    service: [{name: nginx.service, action: reload}]\n",
        {.top = "metrics_file: " + dir.Join("metrics/corvane.prom") + "\n"});
  }
  // Both files as the first deployment of S1 left them.
  void ExpectDeployed() {
    EXPECT_EQ(ReadFile(fullchain), CertFile("web", "S1"));
    EXPECT_EQ(ReadFile(key), KeyFile("web", "S1"));
    const Access f = access(fullchain), k = access(key);
    EXPECT_TRUE(f.regular && k.regular);
    EXPECT_EQ(f.mode, 0644u);
    EXPECT_EQ(k.mode, 0600u);
    EXPECT_EQ(f.uid, 0u);
    EXPECT_EQ(k.uid, 0u);
  }
  size_t Details() const { return certs.CountRequests("/api/v1/cert/web/S1"); }

  std::string fullchain = dir.Join("tls/web.fullchain.pem");
  std::string key = dir.Join("tls/web.key");
};

// Puts `make`'s file in place of `path` with one rename, so that a cycle
// never sees it half done.
void replaceWith(const std::string& path,
                 const std::function<void(const std::string&)>& make) {
  const std::string tmp = path + ".drift";
  make(tmp);
  std::filesystem::rename(tmp, path);
}

// Waits until the file at `path` holds `text`.
[[nodiscard]] bool awaitText(const std::string& path, const std::string& text) {
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::Scaled(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path) &&
        ReadFile(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each kind of drift, made while the agent runs, is noticed at its next
// cycle: the recorded serial is downloaded once and deployed again, the
// unit is reloaded, and the cycles after that are quiet again. The ledger
// keeps digests, never a key.
TEST_F(Heal, DriftedFilesArePutBackInTheNextCycle) {
  Serve("web", {"S1"});
  testsupport::Child agent;
  ASSERT_TRUE(agent.Start(Options(HealConfig(true), Mode::kContinuous)));
  // The ledger is saved once the cycle is done.
  ASSERT_TRUE(awaitText(dir.Join("temp/ledger.json"), "\"deployed\""))
      << agent.out();
  ExpectDeployed();
  const std::string ledger = ReadFile(dir.Join("temp/ledger.json"));
  EXPECT_EQ(ledger.find("PRIVATE KEY"), std::string::npos) << ledger;
  const json deployed = json::parse(ledger)["entries"]["web"]["deployed"];
  ASSERT_TRUE(deployed.contains(key)) << ledger;
  EXPECT_EQ(deployed[key]["mode"], 0600);

  struct Case {
    const char* name;
    std::function<void()> drift;
    std::string drifted;  // the path named
    bool missing;         // also told as a missing file
  };
  const Case cases[] = {
      {"changed mode", [this] { ::chmod(key.c_str(), 0644); }, key, false},
      {"changed owner",
       [this] { ASSERT_EQ(::chown(fullchain.c_str(), kNobody, kNobody), 0); },
       fullchain, false},
      {"replaced by other content",
       [this] {
         replaceWith(fullchain, [](const std::string& tmp) {
           WriteFile(tmp, CertFile("web", "S1") + "\n", 0644);
         });
       },
       fullchain, false},
      {"a link to the same bytes elsewhere",
       [this] {
         const std::string elsewhere = dir.Join("elsewhere.key");
         WriteFile(elsewhere, KeyFile("web", "S1"), 0600);
         replaceWith(key, [&](const std::string& tmp) {
           std::filesystem::create_symlink(elsewhere, tmp);
         });
       },
       key, false},
      {"removed", [this] { std::filesystem::remove(key); }, key, true},
  };
  const std::string metrics = dir.Join("metrics/corvane.prom");
  size_t healed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t details = Details();
    const size_t actions = systemctl.Actions().size();
    c.drift();
    if (HasFatalFailure()) break;
    ++healed;
    ASSERT_TRUE(awaitText(metrics, "corvane_drift_healed_total{name=\"web\"} " +
                                       std::to_string(healed) + "\n"))
        << ReadFile(metrics) << agent.out();
    const auto recs = Records(agent.out());
    const auto told = Find(recs, "healed drifted files", "web");
    ASSERT_EQ(told.size(), healed) << agent.out();
    EXPECT_EQ(told.back()["paths"], json::array({c.drifted}));
    EXPECT_EQ(Find(recs, "certificate file missing").size(),
              c.missing ? 1u : 0u);
    EXPECT_EQ(Details(), details + 1);
    ASSERT_EQ(systemctl.Actions().size(), actions + 1);
    EXPECT_EQ(systemctl.Actions().back(), "reload nginx.service");
    ExpectDeployed();
  }
  // A few cycles more: nothing drifted, nothing downloaded.
  const size_t details = Details();
  std::this_thread::sleep_for(testsupport::Scaled(700ms));
  EXPECT_EQ(Details(), details);
  EXPECT_EQ(Find(Records(agent.out()), "healed drifted files").size(),
            std::size(cases));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exit_code, 0);
}

// The inotify events IN_ACCESS (a read) on files of `dir` while `run`
// runs, by file name.
std::vector<std::string> readsDuring(const std::string& dir,
                                     const std::function<void()>& run) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_ACCESS), 0);
  run();
  std::vector<std::string> names;
  alignas(struct inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return names;
}

// Without heal an unchanged cycle reads none of the entry's key file (the
// start-up look at the certificate's expiry reads only the certificate)
// and leaves a changed file alone; with heal it reads it.
TEST_F(Heal, WithoutHealAnUnchangedCycleReadsNoFile) {
  Serve("web", {"S1"});
  ProcessResult r = RunOnce(HealConfig(false));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string ledger = dir.Join("temp/ledger.json");
  if (std::filesystem::exists(ledger)) {
    EXPECT_FALSE(
        json::parse(ReadFile(ledger))["entries"]["web"].contains("deployed"));
  }
  // Other bytes in the key file (a changed mode would be set back at
  // start-up, which looks at the access of deployed files without reading
  // them).
  WriteFile(key, KeyFile("web", "S1") + "\n", 0600);
  const size_t actions = systemctl.Actions().size();

  const auto off =
      readsDuring(dir.Join("tls"), [&] { r = RunOnce(HealConfig(false)); });
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(off.begin(), off.end(), "web.key"), 0);
  EXPECT_EQ(ReadFile(key), KeyFile("web", "S1") + "\n");
  EXPECT_EQ(systemctl.Actions().size(), actions);

  // Heal newly on, with no record of the last deployment: the files are
  // deployed once through the ordinary comparison, which puts the key
  // back and reloads the unit, and what it left is recorded, without a
  // "healed" record.
  const auto on =
      readsDuring(dir.Join("tls"), [&] { r = RunOnce(HealConfig(true)); });
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_GT(std::count(on.begin(), on.end(), "web.key"), 0);
  EXPECT_EQ(Messages(Records(r.out)),
            (std::vector<std::string>{"updated certificate files",
                                      "service action", "state saved"}));
  EXPECT_EQ(systemctl.Actions().size(), actions + 1);
  ExpectDeployed();
  r = RunOnce(HealConfig(true));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace corvane
