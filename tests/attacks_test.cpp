// A hostile local user against the root agent's file writes: an account
// such as a web server's owns the directory of a configured certificate
// path (and the working directory, where the development environment keeps
// the state file) and races the agent with a tight loop while the service
// rotates the certificate at every poll. Whatever the user does, root must
// never chmod, chown, write or truncate a file the user could not touch
// already, never hang, and keep running.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/e2e.hpp"
#include "internal/testsupport/permissions.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using testsupport::CertService;
using testsupport::Child;
using testsupport::Find;
using testsupport::LogRecord;
using testsupport::ReadFile;
using testsupport::Records;
using testsupport::WriteFile;

constexpr auto kAttackTime = std::chrono::seconds(3);
// The attack goes on past kAttackTime until the agent has rotated this many
// times (a disk that stalls the agent's syncs for seconds, as a busy CI
// host's can, would otherwise leave the race spanning too few rotations to
// mean anything), but never past kAttackLimit.
constexpr size_t kMinRotations = 3;
constexpr auto kAttackLimit = std::chrono::seconds(60);
// The service's serials go up by one at every poll and start again for
// each case (each case has its own state file): a counter shared by the
// cases ran into this bound on a fast host, and the last case then saw one
// serial for the whole minute and no rotation.
constexpr int kMaxSerial = 100000;

// What the attacker works on.
struct Scene {
  std::string www;      // owned by the attacker, holds ssl/ and temp/
  std::string ssl;      // www/ssl, the certificate's directory
  std::string target;   // ssl/web.pem
  std::string victim;   // a root-only key the attacker wants
  std::string rootdir;  // a root directory the attacker wants written
  std::string fifo() const { return www + "/fifo"; }
};

// Every ".tmp-*" name in `dir` becomes a link to `victim`.
void swapTemps(const std::string& dir, const std::string& victim) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name).starts_with(".tmp-")) {
      unlinkat(dirfd(d), e->d_name, 0);
      symlinkat(victim.c_str(), dirfd(d), e->d_name);
    }
  }
  closedir(d);
}

// The certificate's directory, swapped for a link to a root directory for a
// moment.
void swapDirectory(const Scene& s) {
  rename(s.ssl.c_str(), (s.ssl + ".real").c_str());
  symlink(s.rootdir.c_str(), s.ssl.c_str());
  usleep(500);
  unlink(s.ssl.c_str());
  rename((s.ssl + ".real").c_str(), s.ssl.c_str());
  usleep(500);
}

// Puts what `plant` makes at the target whenever it holds anything else.
void replaceTarget(const std::string& target, mode_t want,
                   const std::function<void()>& plant) {
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == want) return;
  unlink(target.c_str());
  plant();
}

// Runs `step` in a loop for kAttackTime (longer in slow builds, so that the
// race still spans several rotations), and after that until `enough` holds
// or kAttackLimit has passed, on a thread that has become nobody, like any
// unprivileged account. The raw system calls change the credentials of that
// thread alone (the C library's wrappers would change every thread's). A
// thread rather than a forked child: a child forked from this many-threaded
// test process can find the allocator's lock held by a thread that does not
// exist in it, and hang. Returns whether the thread could become nobody.
bool runAttacker(const std::function<void()>& step,
                 const std::function<bool()>& enough) {
  const auto start = std::chrono::steady_clock::now();
  const auto span = testsupport::Scaled(kAttackTime);
  bool dropped = false;
  std::thread attacker([&] {
    const long uid = testsupport::kNobodyUID, gid = testsupport::kNobodyGID;
    dropped = syscall(SYS_setgroups, 0, nullptr) == 0 &&
              syscall(SYS_setresgid, gid, gid, gid) == 0 &&
              syscall(SYS_setresuid, uid, uid, uid) == 0;
    if (!dropped) return;
    auto next_look = start + span;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now - start >= kAttackLimit) break;
      if (now >= next_look) {
        if (enough()) break;
        next_look = now + std::chrono::milliseconds(50);
      }
      step();
    }
  });
  attacker.join();
  return dropped;
}

struct Outcome {
  size_t updates = 0;        // "updated certificate files" records
  size_t unsafe_errors = 0;  // errors that name an unsafe path
};

Outcome count(const std::string& out) {
  const auto recs = Records(out);
  Outcome o{.updates = Find(recs, "updated certificate files").size()};
  for (const LogRecord& rec : Find(recs, "error")) {
    o.unsafe_errors +=
        rec.value("err", "").find("unsafe path ") != std::string::npos;
  }
  return o;
}

class Attacks : public testsupport::E2E {
 protected:
  void SetUp() override {
    // A new serial at every poll: each cycle writes, so the attacker gets
    // a window at every one of them. Three certificates take turns, so
    // that every new serial changes the files.
    certs.Handle("GET", "/api/v1/cert/web",
                 [this](const httplib::Request&, httplib::Response& res) {
                   const int n = std::min(++serial, kMaxSerial);
                   res.set_content(
                       json::array({{{"serial", "S" + std::to_string(n)},
                                     {"active", true}}})
                           .dump(),
                       "application/json");
                 });
    std::vector<CertService::Material> turns;
    for (const char* turn : {"T0", "T1", "T2"}) {
      const testsupport::CertPair& p = CertService::Leaf("web", turn);
      turns.push_back({p.cert, testsupport::SharedTestCA().cert(), p.key});
    }
    certs.Handle(
        "GET", "/api/v1/cert/web/*",
        [turns](const httplib::Request& req, httplib::Response& res) {
          const std::string s = req.path.substr(req.path.rfind('/') + 1);
          const int n = std::atoi(s.c_str() + 1);
          res.set_content(CertService::DetailBody("web", s, turns[n % 3]),
                          "application/json");
        });
  }

  std::atomic<int> serial{0};
};

TEST_F(Attacks, UnprivilegedUserRacingTheAgentGainsNothing) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to attack as nobody";
  const struct {
    const char* name;
    std::function<void(const Scene&)> step;
    bool want_unsafe_error;  // the agent must name the unsafe path
    // www is root's, group-writable by the attacker's group (as a web root
    // often is), and ssl is root's: not the attacker's, yet theirs to swap.
    bool group_writable_root = false;
  } cases[] = {
      {"temporary names swapped for links to a root-only key",
       [](const Scene& s) {
         swapTemps(s.ssl, s.victim);
         swapTemps(s.www + "/temp", s.victim);
       },
       false},
      {"directory swapped for a link to a root directory", swapDirectory, true},
      {"in a root directory of the attacker's group, directory swapped for a "
       "link to a root directory",
       swapDirectory, true, true},
      // Opening the FIFO would release the writer waiting on it (below): a
      // device behind such a link would have seen an open of root's.
      {"link to a FIFO at the target",
       [](const Scene& s) {
         replaceTarget(s.target, S_IFLNK,
                       [&] { symlink(s.fifo().c_str(), s.target.c_str()); });
       },
       false},
      {"FIFO at the target",
       [](const Scene& s) {
         replaceTarget(s.target, S_IFIFO,
                       [&] { mkfifo(s.target.c_str(), 0666); });
       },
       false},
      {"link to /dev/zero at the target",
       [](const Scene& s) {
         replaceTarget(s.target, S_IFLNK,
                       [&] { symlink("/dev/zero", s.target.c_str()); });
       },
       false},
  };
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serial = 0;
    const std::string root = dir.Join(std::to_string(&c - cases));
    const Scene s{root + "/www", root + "/www/ssl", root + "/www/ssl/web.pem",
                  root + "/private/victim.key", root + "/rootdir"};
    std::filesystem::create_directories(s.ssl);
    std::filesystem::create_directories(s.rootdir);
    WriteFile(s.victim, "VICTIM KEY\n", 0600);
    WriteFile(s.rootdir + "/kept", "KEPT\n", 0600);
    if (c.group_writable_root) {
      ASSERT_EQ(chown(s.www.c_str(), 0, testsupport::kNobodyGID), 0);
      ASSERT_EQ(chmod(s.www.c_str(), 0775), 0);
    } else {
      ASSERT_EQ(chown(s.www.c_str(), testsupport::kNobodyUID,
                      testsupport::kNobodyGID),
                0);
      ASSERT_EQ(chown(s.ssl.c_str(), testsupport::kNobodyUID,
                      testsupport::kNobodyGID),
                0);
    }
    // A writer that waits for the FIFO's first reader.
    ASSERT_EQ(mkfifo(s.fifo().c_str(), 0666), 0);
    std::atomic<bool> released{false}, fifo_opened{false};
    std::thread writer([&] {
      const int fd = open(s.fifo().c_str(), O_WRONLY | O_CLOEXEC);
      if (!released) fifo_opened = true;
      if (fd >= 0) close(fd);
    });
    const std::string cfg =
        Config(Entry("web", s.target,
                     "    access: {owner: \"65534\", group: \"65534\", "
                     "permissions: \"0640\"}\n"),
               {.poll_interval = "20ms"});

    Child agent;
    ASSERT_TRUE(agent.Start(Options(cfg, Mode::kContinuous, s.www)));
    EXPECT_TRUE(
        runAttacker([&] { c.step(s); },
                    [&] {
                      return agent.WaitUntil(
                          [](const std::string& out, const std::string&) {
                            return count(out).updates >= kMinRotations;
                          },
                          std::chrono::milliseconds(0));
                    }));

    // The agent is still there and stops at once when asked.
    EXPECT_EQ(kill(agent.pid(), 0), 0);
    agent.Signal(SIGTERM);
    const auto r = agent.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    released = true;
    const int reader =
        open(s.fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) close(reader);
    EXPECT_FALSE(fifo_opened) << "the agent opened a FIFO behind a link";

    struct stat st {};
    ASSERT_EQ(stat(s.victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(s.victim), "VICTIM KEY\n");
    std::vector<std::string> in_rootdir;
    for (const auto& e : std::filesystem::directory_iterator(s.rootdir)) {
      in_rootdir.push_back(e.path().filename());
    }
    EXPECT_EQ(in_rootdir, std::vector<std::string>{"kept"});
    ASSERT_EQ(stat((s.rootdir + "/kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadFile(s.rootdir + "/kept"), "KEPT\n");

    const Outcome o = count(r.out);
    EXPECT_GE(o.updates, kMinRotations) << r.out.substr(0, 4000);
    if (c.want_unsafe_error) {
      EXPECT_GE(o.unsafe_errors, 1u) << r.out.substr(0, 4000);
    }
    std::cout << c.name << ": " << o.updates << " rotations, "
              << o.unsafe_errors << " unsafe-path errors\n";
  }
}

}  // namespace
}  // namespace corvane
