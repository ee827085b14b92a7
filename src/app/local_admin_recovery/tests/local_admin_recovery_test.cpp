#include "app/local_admin_recovery/local_admin_recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/web/web_access_control.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::app::local_admin_recovery {
namespace {

namespace emitter = tunnel::emitter;
namespace peer = tunnel::peer;
namespace tunnel_connection = tunnel::tunnel_connection;
namespace webrtc_connection = tunnel::webrtc_connection;
namespace webrtc_stack = tunnel::webrtc_stack;

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_cloud::TestSignalling;

constexpr auto kDeadline = 20s;
constexpr std::string_view kRoomPassword = "r00m-pw";
constexpr std::string_view kNewPassword = "Recovered#Pass42";

std::string Text(const emitter::Bytes& b) { return std::string(b.begin(), b.end()); }

// Lines with a wait.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> With(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }
  bool WaitFor(std::string_view prefix, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      return std::count_if(entries_.begin(), entries_.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); }) >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The real access control of the device, on a fresh data directory.
class RealAccessControl {
 public:
  RealAccessControl() {
    prefs_ = std::make_shared<foundation::preferences::Preferences>();
    prefs_->fileName = dir_.File(foundation::preferences::kPreferencesFileName);
    access_control::web::WebAccessControlConfig config;
    config.DataPath = dir_.str();
    config.Preferences = prefs_;
    config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
    config.StoreOptions = {.lock_wait = 50ms, .durable = false};
    config.SavePreferences = [this] { return prefs_->Save(); };
    access_ = access_control::web::WebAccessControl::Initialize(std::move(config));
  }
  bool Active() const {
    return access_ && access_->mode() == access_control::web::WebAccessControl::Mode::kActive;
  }
  ResetHook Hook() const {
    return [access = access_](const std::string& password) {
      return access->resetLocalAdminFromLumoraOwner(password);
    };
  }
  bool AdminLogsInWith(std::string_view password) const {
    return access_->store()->Authenticate("admin", password).has_value();
  }

 private:
  testing::test_support::TempDir dir_;
  std::shared_ptr<foundation::preferences::Preferences> prefs_;
  std::shared_ptr<access_control::web::WebAccessControl> access_;
};

TEST(RecoveryRequestTest, AnswersFollowTheRequestAndTheAccessControl) {
  testing::test_support::LogCapture log;
  RealAccessControl ac;
  ASSERT_TRUE(ac.Active());
  struct Case {
    std::string name;
    std::string payload;
    bool hook;
    json want;
  };
  const json invalid = {{"ok", false}, {"code", "ERR_INVALID_REQUEST"}};
  const std::vector<Case> cases = {
      {"not JSON", "{requestId", true, invalid},
      {"not an object", R"(["r-1"])", true, invalid},
      {"requestId of another kind", R"({"requestId":7,"newPassword":"x"})", true, invalid},
      {"no requestId", R"({"newPassword":"Recovered#Pass42"})", true, invalid},
      {"blank requestId", R"({"requestId":" \t ","newPassword":"Recovered#Pass42"})", true, invalid},
      {"no hook", R"({"requestId":"r-1","newPassword":"Recovered#Pass42"})", false, invalid},
      // Outside JSON nested deeper than the system takes, whatever else
      // the request holds.
      {"nested too deep",
       R"({"requestId":"r-1","newPassword":"Recovered#Pass42","x":)" + std::string(100, '[') +
           std::string(100, ']') + "}",
       true, invalid},
      {"refused password",
       R"({"requestId":" r-2 ","newPassword":"short"})",
       true,
       {{"requestId", " r-2 "}, {"ok", false}, {"code", "ERR_PASSWORD_POLICY"}}},
      {"accepted password",
       R"({"requestId":"r-3","newPassword":"Recovered#Pass42"})",
       true,
       {{"requestId", "r-3"}, {"ok", true}, {"code", "OK"}}},
  };
  for (const Case& c : cases) {
    const Response r = processLocalAdminRecoveryRequest(c.payload, c.hook ? ac.Hook() : ResetHook{});
    EXPECT_EQ(json::parse(EncodeResponse(r)), c.want) << c.name;
    if (c.want["code"] != "OK") {
      EXPECT_FALSE(ac.AdminLogsInWith(kNewPassword)) << c.name;
    }
  }
  EXPECT_TRUE(ac.AdminLogsInWith(kNewPassword)) << "the administrator logs in with the new password";
  EXPECT_THAT(log.Text(), Not(HasSubstr(kNewPassword)));
}

TEST(RecoveryRequestTest, NewPasswordReachesTheHookAsReceived) {
  std::optional<std::string> got;
  const Response r = processLocalAdminRecoveryRequest(R"({"requestId":"r","newPassword":"  pad ded  "})",
                                                      [&](const std::string& p) -> Status {
                                                        got = p;
                                                        return Fail("secret reason");
                                                      });
  EXPECT_EQ(got, "  pad ded  ");
  EXPECT_THAT(EncodeResponse(r), Not(HasSubstr("secret reason")));
}

// A recovery session over a real tunnel: a browser stand-in joins its room
// and opens the recovery channel.
class RecoveryTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestSignalling::Start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = *std::move(started);
    threads_ = std::make_unique<foundation::io_threads::IoThreads>(2);
    ASSERT_TRUE(ac_.Active());
  }
  void TearDown() override {
    if (tunnel_) (void)tunnel_->Reset();
    tunnel_.reset();
    if (browser_) (void)browser_->Reset();
    browser_.reset();
  }

  void Connect() {
    tunnel_connection::Config c;
    c.WebrtcConnectionConfig = std::make_shared<webrtc_connection::SharedConfig>(
        webrtc_connection::Config{service_->Url(), webrtc_stack::Configuration{}});
    c.WebrtcTiming.start_timeout = 5s;
    c.CloudRequested = true;
    c.UserCapabilities = std::map<std::string, bool>{};
    c.LocalAdminRecovery = true;
    c.ResetLocalAdminPassword = ac_.Hook();
    InstallLocalAdminRecovery(c.Handlers);
    c.Clock = foundation::clock::SystemClock();
    auto& media = lumora::testing::test_executors::TestExecutors::Get().media();
    tunnel_ = tunnel_connection::Create(threads_->io(), media, std::move(c));
    ASSERT_TRUE(tunnel_->On(webrtc_connection::kEventConnect, [this] { device_.Add("connect"); }));
    Result<std::string> room = tunnel_->Start("1", "panel-7", kRoomPassword);
    ASSERT_TRUE(room) << room.error().message();
    browser_ = webrtc_connection::Create(
        threads_->io(), media, webrtc_connection::Config{service_->Url(), webrtc_stack::Configuration{}});
    ASSERT_TRUE(browser_->On(webrtc_connection::kEventConnect, [this] { browser_events_.Add("connect"); }));
    browser_->Join(*room, kRoomPassword);
    ASSERT_TRUE(device_.WaitFor("connect"));
    ASSERT_TRUE(browser_events_.WaitFor("connect"));
    peer_ = browser_->Peer();
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(peer_->On(peer::kEventDataChannelOpen,
                          [this](const std::string& label) { browser_events_.Add("open:" + label); }));
    ASSERT_TRUE(
        peer_->On(peer::kEventDataChannelMessage, [this](const std::string& label, const emitter::Bytes& b) {
          browser_events_.Add("message:" + label + " " + Text(b));
        }));
  }

  RealAccessControl ac_;
  std::unique_ptr<TestSignalling> service_;
  std::unique_ptr<foundation::io_threads::IoThreads> threads_;
  std::shared_ptr<tunnel_connection::TunnelConnection> tunnel_;
  std::shared_ptr<webrtc_connection::WebrtcConnection> browser_;
  std::shared_ptr<peer::Peer> peer_;
  Events device_;
  Events browser_events_;
};

TEST_F(RecoveryTunnelTest, OnlyTheFirstMessageIsAnsweredAndTheAdministratorLogsIn) {
  testing::test_support::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto channel = peer_->CreateDataChannel("local-admin-recovery-v1");
  ASSERT_TRUE(channel) << channel.error().message();
  ASSERT_TRUE(browser_events_.WaitFor("open:local-admin-recovery-v1"));

  // The first request is binary, as a browser may send it.
  ASSERT_TRUE((*channel)->Send(json{{"requestId", "req-1"}, {"newPassword", kNewPassword}}.dump()));
  ASSERT_TRUE(browser_events_.WaitFor("message:"));
  ASSERT_TRUE((*channel)->SendText(json{{"requestId", "req-2"}, {"newPassword", "Another#Pass42x"}}.dump()));
  // Nothing can be awaited for a message that must not come: give the
  // device time to answer it if it were going to.
  std::this_thread::sleep_for(500ms);

  const std::vector<std::string> got = browser_events_.With("message:local-admin-recovery-v1 ");
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(json::parse(got[0]), (json{{"requestId", "req-1"}, {"ok", true}, {"code", "OK"}}));
  EXPECT_TRUE(ac_.AdminLogsInWith(kNewPassword));
  EXPECT_FALSE(ac_.AdminLogsInWith("Another#Pass42x"));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kNewPassword)));
}

}  // namespace
}  // namespace lumora::app::local_admin_recovery
