// Which shared libraries the agent maps: an ordinary start only those its
// work needs, so that a run from a timer costs little more than one curl.
// libdw (and the compression libraries it brings along) comes in only when
// a stack is symbolised, as for the error event of a failed cycle;
// libsystemd only when a service manager waits for notifications (that
// side is covered where the notifications are received).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "internal/testsupport/e2e.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The agent's memory map as its server sees it during a request (the
// files under their real names: libdw-0.188.so for libdw.so.1). The
// request can come before Start() has returned the pid to the test.
class MapsAtRequest {
 public:
  void SetPid(pid_t pid) { pid_ = pid; }
  void Take() {
    for (int i = 0; i < 500 && pid_.load() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    std::string maps =
        testsupport::ReadFile("/proc/" + std::to_string(pid_.load()) + "/maps");
    std::lock_guard lock(mu_);
    maps_ = std::move(maps);
  }
  std::string maps() const {
    std::lock_guard lock(mu_);
    return maps_;
  }

 private:
  std::atomic<pid_t> pid_{0};
  mutable std::mutex mu_;
  std::string maps_;
};

using StartupLibraries = testsupport::E2E;

TEST_F(StartupLibraries, LibdwAndLibsystemdAreMappedOnlyWhenUsed) {
  MapsAtRequest at_request, at_report;
  certs.Handle("GET", "/api/v1/cert/web",
               [&](const httplib::Request&, httplib::Response& res) {
                 at_request.Take();
                 res.status = 500;
                 res.set_content("unavailable", "text/plain");
               });
  reports.Handle("POST", "*",
                 [&](const httplib::Request&, httplib::Response& res) {
                   at_report.Take();
                   res.set_content("{}", "application/json");
                 });
  testsupport::ProcessOptions opts =
      Options(Config(Entry("web", dir.Join("web.pem"))), Mode::kOnce);
  opts.unset_env.push_back("NOTIFY_SOCKET");
  testsupport::Child agent;
  ASSERT_TRUE(agent.Start(opts));
  at_request.SetPid(agent.pid());
  at_report.SetPid(agent.pid());
  const testsupport::ProcessResult r = agent.Wait();
  ASSERT_FALSE(r.timed_out) << r.err;

  // Start-up is over once the first request goes out.
  const std::string started = at_request.maps();
  ASSERT_NE(started.find("libcurl.so"), std::string::npos) << started;
  EXPECT_EQ(started.find("/libdw"), std::string::npos) << started;
  EXPECT_EQ(started.find("/libelf"), std::string::npos) << started;
  EXPECT_EQ(started.find("/libsystemd"), std::string::npos) << started;
  EXPECT_EQ(started.find("/libgcrypt"), std::string::npos) << started;

  // The failed cycle's error event carries a symbolised stack.
  const std::string reporting = at_report.maps();
  EXPECT_NE(reporting.find("/libdw"), std::string::npos) << reporting;
  ASSERT_EQ(reports.Requests().size(), 1u);
  EXPECT_NE(reports.Requests()[0].body.find("\"function\":"), std::string::npos)
      << reports.Requests()[0].body;
}

}  // namespace
}  // namespace corvane
