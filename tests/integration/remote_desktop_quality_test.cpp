// Automatic remote-desktop quality over a link that gets poor and good
// again. The device's runtime core runs in the test's network namespace;
// headless Chromium, the real receiver that reports the transport-wide
// feedback, runs in a second namespace behind a veth pair, so that every
// packet of the session crosses the pair. A private 1280x720 Xvfb shows
// moving noise, so that frames flow. The session starts in "auto" at
// "high"; the link then gets a rate limit (tbf) and random loss (iptables)
// towards the browser, and the level goes down to "low"; with both lifted
// it comes back up to "high", one level at a time, at the pace of the
// automatic mode's hold-off times. Needs root, Xvfb and Chromium; skipped
// otherwise.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "remote_desktop/session/tunnel_session_host.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

#include "screen_motion.hpp"
#include "session_page.hpp"
#undef Status

namespace lumora {
namespace {

namespace md = mediadevices;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::netns::PeerNetwork;

const auto kDeadline =
    std::chrono::duration_cast<std::chrono::milliseconds>(60s * testing::test_support::TimeFactor());
// The longest wait for one level change: the automatic mode lowers after
// two poor assessments 3 s apart more than 6 s after the last change, and
// raises after three good ones more than 12 s after it; the rest is room
// for a loaded machine.
const auto kLevelDeadline =
    std::chrono::duration_cast<std::chrono::milliseconds>(60s * testing::test_support::TimeFactor());

// The link towards the browser while it is poor: 1 Mbit/s through a short
// queue, and one packet in twenty lost.
const std::vector<std::string> kRateLimit = {"tc",   "qdisc",   "add",  "dev",   PeerNetwork::kHostInterface,
                                             "root", "tbf",     "rate", "1mbit", "burst",
                                             "2kb",  "latency", "100ms"};
const std::vector<std::string> kLiftRateLimit = {"tc",  "qdisc", "del", "dev", PeerNetwork::kHostInterface,
                                                 "root"};
std::vector<std::string> LossRule(const char* action) {
  return {"iptables", action,          "OUTPUT", "-o",        PeerNetwork::kHostInterface,
          "-p",       "udp",           "-m",     "statistic", "--mode",
          "random",   "--probability", "0.05",   "-j",        "DROP"};
}

// tc and iptables live in the system directories, which the PATH of a
// test runner need not name.
std::string SystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

bool RunCommand(std::vector<std::string> argv) {
  argv[0] = SystemProgram(argv[0]);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Passes on the remote desktop's own log lines (its quality changes and the
// metrics of every automatic assessment) and every error, so that the
// test's output shows what the estimate was at each step and why a change
// failed.
class QualityLines final : public foundation::logger::Writer {
 public:
  void Write(std::string_view data) override {
    if (data.find("Remote desktop") == std::string_view::npos &&
        data.find("remote desktop") == std::string_view::npos &&
        data.find(" error: ") == std::string_view::npos)
      return;
    std::lock_guard lock(mu_);
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

class RemoteDesktopQualityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string problem;
    peer_ = PeerNetwork::Create(&problem);
    ASSERT_TRUE(peer_) << problem;
    // A screen of the test's own, which the moving noise may cover without
    // disturbing the tests on the shared ones.
    xvfb_ = std::make_unique<testing::xvfb::PrivateXvfb>(24, "", 1280, 720);
    if (!xvfb_->Display()) GTEST_SKIP() << "no Xvfb: " << xvfb_->Problem();
    display_ = *xvfb_->Display();
    env_.Set("DISPLAY", display_.c_str());
    env_.Unset("XDG_SESSION_TYPE");

    testing::test_support::InitLogger();
    writer_ = foundation::logger::GetWriter();
    debug_ = foundation::logger::DebugEnabled();
    foundation::logger::SetWriter(std::make_shared<QualityLines>());
    foundation::logger::SetDebug(true);

    testing::session_harness::SessionHarnessOptions options;
    remote_desktop::session::InstallRemoteDesktop(
        options.features, {.pool = &lumora::testing::test_executors::TestExecutors::Get().blocking(),
                           .clock = foundation::clock::SystemClock()});
    // The browser reaches the signalling service across the pair.
    options.signalling_address = PeerNetwork::kHostAddress;
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override {
    if (limited_) Lift();
    h_.reset();
    motion_.reset();
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label.rfind("X11Screen", 0) == 0) md::driver::GetManager().Delete(d.DeviceID);
    }
    if (writer_) {
      foundation::logger::SetDebug(debug_);
      foundation::logger::SetWriter(writer_);
    }
    xvfb_.reset();
    peer_.reset();
  }

  void Limit() {
    ASSERT_TRUE(RunCommand(kRateLimit)) << "tc failed";
    limited_ = true;
    ASSERT_TRUE(RunCommand(LossRule("-A"))) << "iptables failed";
  }
  void Lift() {
    EXPECT_TRUE(RunCommand(kLiftRateLimit)) << "tc failed";
    EXPECT_TRUE(RunCommand(LossRule("-D"))) << "iptables failed";
    limited_ = false;
  }

  bool Send(std::string_view type, const json& message) {
    Result<json> sent = integration::SendControl(h_->browser(), type, message);
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  // The next envelope of this type that matches; the others stay.
  std::optional<json> Next(std::string_view type, const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds deadline) {
    return integration::NextEnvelope(h_->browser(), type, match, deadline);
  }

  // Waits for the report of a change to `level`; the seconds since `since`.
  std::optional<double> LevelReached(int level, Clock::time_point since) {
    std::optional<json> report = Next(
        "remote-desktop-quality-active",
        [&](const json& e) { return e["message"].value("level", -1) == level; }, kLevelDeadline);
    if (!report) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
    const json& m = (*report)["message"];
    std::printf("level %d (%s, %dx%d) after %.1f s\n", level, m.value("profile", "").c_str(),
                m.value("width", 0), m.value("height", 0), seconds);
    EXPECT_EQ(m.value("mode", ""), "auto");
    return seconds;
  }

  // Every level the device reported so far.
  std::vector<int> ReportedLevels() {
    std::vector<int> levels;
    for (const json& e : integration::Envelopes(h_->browser(), "remote-desktop-quality-active"))
      levels.push_back(e["message"].value("level", -1));
    return levels;
  }

  json Stats() { return integration::VideoStats(h_->browser()); }

  std::unique_ptr<PeerNetwork> peer_;
  std::unique_ptr<testing::xvfb::PrivateXvfb> xvfb_;
  std::string display_;
  testing::test_support::ScopedEnv env_;
  std::shared_ptr<foundation::logger::Writer> writer_;
  bool debug_ = false;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
  std::unique_ptr<integration::Motion> motion_;
  bool limited_ = false;
};

TEST_F(RemoteDesktopQualityTest, LevelFollowsTheLinkDownAndBackUp) {
  const json room = integration::RequestRoom(*h_, 41, R"({"userCapabilities":{"remote-desktop":true}})");
  ASSERT_TRUE(room.is_object()) << "no room for the session";
  ASSERT_TRUE(
      h_->OpenPage("remote_desktop.html", h_->JoinParams(room),
                   {.deadline = std::chrono::minutes(4), .network_namespace = peer_->NamespacePath()}));
  ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline)) << "the control channel did not open";

  ASSERT_TRUE(Send("start-remote-desktop", json::object()));
  std::optional<json> start = Next("remote-desktop-quality-active", {}, kDeadline);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["message"].value("mode", ""), "auto");
  ASSERT_EQ((*start)["message"].value("level", -1), 0);
  EXPECT_EQ((*start)["message"].value("width", 0), 1280);

  motion_ = integration::Motion::Start(display_, 640, 360, 10);
  ASSERT_TRUE(motion_);
  const auto video_by = Clock::now() + kDeadline;
  json stats;
  while (Clock::now() < video_by && (stats = Stats()).value("framesDecoded", 0) < 20)
    std::this_thread::sleep_for(200ms);
  ASSERT_GE(stats.value("framesDecoded", 0), 20) << "no video: " << stats.dump();

  // 1. A good link keeps "high", with motion and then with a still screen
  // (which sends next to nothing): three assessments each.
  std::this_thread::sleep_for(9s);
  motion_.reset();
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(ReportedLevels(), std::vector<int>{0}) << "the level moved on a good link";
  motion_ = integration::Motion::Start(display_, 640, 360, 10);
  ASSERT_TRUE(motion_);

  // 2. The link gets poor: down to "medium", then to "low".
  ASSERT_NO_FATAL_FAILURE(Limit());
  const auto limited_at = Clock::now();
  std::printf("link limited\n");
  ASSERT_TRUE(LevelReached(1, limited_at)) << "the level did not go down to medium";
  ASSERT_TRUE(LevelReached(2, limited_at)) << "the level did not go down to low";

  // 3. The link is good again: up to "medium", then to "high".
  Lift();
  const auto lifted_at = Clock::now();
  std::printf("link lifted\n");
  std::optional<double> medium = LevelReached(1, lifted_at);
  ASSERT_TRUE(medium) << "the level did not come back up to medium";
  std::optional<double> high = LevelReached(0, lifted_at);
  ASSERT_TRUE(high) << "the level did not come back up to high";
  EXPECT_EQ(ReportedLevels(), (std::vector<int>{0, 1, 2, 1, 0}));
  // The browser shows the full picture again.
  const auto full_by = Clock::now() + kDeadline;
  while (Clock::now() < full_by && (stats = Stats()).value("width", 0) != 1280)
    std::this_thread::sleep_for(200ms);
  std::printf("browser: %s\n", stats.dump().c_str());
  EXPECT_EQ(stats.value("width", 0), 1280);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
