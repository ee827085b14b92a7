// The data messages of a tunnel that the core acts on, through the data hook
// the core hands to the session manager.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/records.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app {
namespace {

using json = nlohmann::json;
using lumora::testing::app_fakes::FakeComponents;
using lumora::testing::app_fakes::FakeTunnel;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_support::Eventually;
using lumora::testing::test_support::Scaled;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::chrono::milliseconds kDeadline = Scaled(10s);

TunnelRights Capabilities(std::map<std::string, bool> caps) {
  return TunnelRights{.permissionCodes = std::nullopt, .capabilities = std::move(caps)};
}

class TunnelMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
    cloud_->SetDefault([](const RecordedRequest&) { return Reply{200, "{}"}; });
    ASSERT_TRUE(dir_.ok());
    setup_ = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup_->DataPath = dir_.str();
    setup_->RestfulApiUrl = cloud_->HttpsUrl() + "/";
    setup_->SslEnabled = false;
    preferences_ = std::make_shared<foundation::preferences::Preferences>();
    preferences_->fileName = dir_.File(".preferences.env");
    preferences_->VpnEnabledNetworkInterfaces = "eth0|wlan0";
    device_ = std::make_shared<foundation::device::Device>(dir_.File(".device.env"));
    features_ = std::make_shared<foundation::features::Features>(dir_.File(".features.env"));
    Options options;
    options.caFile = cloud_->CaFile();
    options.checkRequestsInterval = 1h;
    options.checkRequestsFallbackPeriod = 1h;
    options.installLogCapture = false;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup_,
        .preferences = preferences_,
        .device = device_,
        .features = features_,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = false};
    auto made = lumora::testing::app_fakes::NewApp(context_, fakes_.Make(), options);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();

    // A cloud-requested session hands the core's data hook to the manager.
    auto decoded = DecodeCheckRequestsResponse(json{
        {"data", {{{"id", 21}, {"userId", 3}, {"status", "request"}, {"type", "webrtc"}, {"data", ""}}}}});
    ASSERT_TRUE(decoded) << decoded.error().message();
    app_->manageRequest(decoded->front());
    auto starts = fakes_.webrtc->Starts();
    ASSERT_EQ(starts.size(), 1u);
    hook_ = starts[0].dataHook;
    ASSERT_TRUE(hook_);
  }

  void TearDown() override {
    fakes_.hostScan->StopDiscoverDevices();  // a blocked scan ends
    app_.reset();
  }

  std::shared_ptr<FakeTunnel> Tunnel(TunnelRights rights = {}) {
    auto tunnel = std::make_shared<FakeTunnel>(std::move(rights));
    fakes_.tunnelTools->Name(tunnel.get(), "t" + std::to_string(++tunnels_));
    return tunnel;
  }

  void Deliver(const std::shared_ptr<FakeTunnel>& tunnel, std::string_view message) {
    hook_(tunnel, message);
  }

  // The envelopes the tunnel got, once there are `n` of them.
  std::vector<std::string> SentOnce(FakeTunnel& tunnel, std::size_t n) {
    EXPECT_TRUE(tunnel.WaitSent(n, kDeadline)) << "only " << tunnel.Sent().size() << " sent";
    return tunnel.Sent();
  }

  std::unique_ptr<TestCloud> cloud_;
  testing::test_support::TempDir dir_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  FakeComponents fakes_;
  std::shared_ptr<App> app_;
  std::function<void(const std::shared_ptr<TunnelHandle>&, std::string_view)> hook_;
  int tunnels_ = 0;
  testing::test_support::LogCapture logs_;
};

TEST_F(TunnelMessageTest, DiscoverDevicesAnswersTheListOrTheRefusal) {
  fakes_.hostScan->SetDevices(std::vector<DiscoveredDevice>{
      {"10.0.0.5", "00:11:22:33:44:55", "Acme", "printer", "eth0"}, {"10.0.0.9", "", "", "", "wlan0"}});
  const std::string list =
      R"({"type":"discovered-devices","message":[)"
      R"({"ip":"10.0.0.5","macAddress":"00:11:22:33:44:55","vendor":"Acme","hostname":"printer","networkInterface":"eth0"},)"
      R"({"ip":"10.0.0.9","macAddress":"","vendor":"","hostname":"","networkInterface":"wlan0"}]})";
  const std::string denied =
      R"({"type":"discover-devices-error","message":"network discovery permission denied"})";
  struct Case {
    std::string name;
    TunnelRights rights;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"neither capabilities nor codes", {}, list},
      {"the capability", Capabilities({{"network-discovery", true}}), list},
      {"capabilities without it", Capabilities({{"remote-desktop", true}}), denied},
      {"the capability refused", Capabilities({{"network-discovery", false}}), denied},
      {"the code", TunnelRights{.permissionCodes = std::vector<std::string>{"network-discovery"}}, list},
      {"codes without it", TunnelRights{.permissionCodes = std::vector<std::string>{"remote-console"}},
       denied},
  };
  std::size_t scans = 0;
  for (const Case& c : cases) {
    auto tunnel = Tunnel(c.rights);
    Deliver(tunnel, R"({"type":"discover-devices"})");
    EXPECT_THAT(SentOnce(*tunnel, 1), ElementsAre(c.answer)) << c.name;
    if (c.answer == list) ++scans;
    EXPECT_EQ(fakes_.hostScan->ScanRequests().size(), scans) << c.name;
    fakes_.hostScan->StopDiscoverDevices();
  }
  // The scan covers the VPN interfaces of the preferences.
  EXPECT_EQ(fakes_.hostScan->ScanRequests().front(), (std::vector<std::string>{"eth0", "wlan0"}));

  // Before any scan has listed anything, the list is empty.
  fakes_.hostScan->SetDevices(std::nullopt);
  auto first = Tunnel();
  Deliver(first, R"({"type":"discover-devices"})");
  EXPECT_THAT(SentOnce(*first, 1), ElementsAre(R"({"type":"discovered-devices","message":[]})"));
}

TEST_F(TunnelMessageTest, AFailedScanAnswersItsError) {
  fakes_.hostScan->SetScanResult(Fail("getifaddrs failed\n\x1b[2J"));
  auto tunnel = Tunnel();
  Deliver(tunnel, R"({"type":"discover-devices","message":{"ignored":true}})");
  EXPECT_THAT(SentOnce(*tunnel, 1),
              ElementsAre(R"({"type":"discover-devices-error","message":"getifaddrs failed\n\u001b[2J"})"));
  EXPECT_TRUE(logs_.HasLine("info", "Failed to discover devices")) << logs_.Text();
  EXPECT_TRUE(logs_.HasLine("error", "getifaddrs failed\\n\\x1b[2J")) << logs_.Text();
}

TEST_F(TunnelMessageTest, EachMessageRunsOnItsOwnSoAStopReachesAWaitingScan) {
  fakes_.hostScan->SetBlocking(true);
  fakes_.hostScan->SetDevices(std::vector<DiscoveredDevice>{});
  auto tunnel = Tunnel();
  Deliver(tunnel, R"({"type":"discover-devices"})");
  ASSERT_TRUE(fakes_.hostScan->WaitScanRequests(1, kDeadline));
  ASSERT_TRUE(Eventually([&] { return fakes_.hostScan->Scanning(); }, kDeadline));
  // A second request while the scan runs is answered at once with the list
  // as it stands.
  Deliver(tunnel, R"({"type":"discover-devices"})");
  EXPECT_THAT(SentOnce(*tunnel, 1), ElementsAre(R"({"type":"discovered-devices","message":[]})"));
  EXPECT_EQ(fakes_.hostScan->ScansStarted(), 1);

  Deliver(tunnel, R"({"type":"stop-discover-devices"})");
  EXPECT_THAT(SentOnce(*tunnel, 2), ElementsAre(R"({"type":"discovered-devices","message":[]})",
                                                R"({"type":"discovered-devices","message":[]})"));
  EXPECT_EQ(fakes_.hostScan->ScanStops(), 1);
  EXPECT_FALSE(fakes_.hostScan->Scanning());
}

TEST_F(TunnelMessageTest, TaskManagerAndRuntimeLogTypesAreHandedOnWithTheirTunnel) {
  // No rights test here: the tools apply their own.
  auto tunnel = Tunnel(Capabilities({}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"task-manager-list","message":{"requestId":"r1"}})", R"(list:t1:{"requestId":"r1"})"},
      {R"({"type":"task-manager-kill","message":{"requestId":"r2","pid":42,"force":true}})",
       R"(kill:t1:{"force":true,"pid":42,"requestId":"r2"})"},
      {R"({"type":"task-manager-reboot","message":{"requestId":"r3"}})", R"(reboot:t1:{"requestId":"r3"})"},
      {R"({"type":"task-manager-list"})", "list:t1:null"},
      {R"({"type":"runtime-logs-request"})", "logs-buffer:t1"},
      {R"({"type":"runtime-logs-subscribe","message":{}})", "logs-subscribe:t1"},
      {R"({"type":"runtime-logs-unsubscribe"})", "logs-unsubscribe:t1"},
  };
  // One at a time: each message is handled in a task of its own, so that
  // several would reach the tools in any order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Deliver(tunnel, cases[i].first);
    ASSERT_TRUE(fakes_.tunnelTools->WaitCalls(i + 1, kDeadline)) << cases[i].first;
    EXPECT_EQ(fakes_.tunnelTools->Calls().back(), cases[i].second);
  }
  for (const auto& handle : fakes_.tunnelTools->Tunnels()) EXPECT_EQ(handle.get(), tunnel.get());
  EXPECT_TRUE(tunnel->Sent().empty());
  EXPECT_TRUE(fakes_.hostScan->ScanRequests().empty());
}

TEST_F(TunnelMessageTest, BrokenMessagesAreLoggedAndOtherTypesIgnoredSilently) {
  auto tunnel = Tunnel();
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"{\"type\":", "invalid control message: invalid JSON at byte 9"},
      {"\x1b[31m", "invalid control message: invalid JSON at byte 1"},
      {R"(["discover-devices"])", "invalid control message: not an object"},
      {R"({"type":7})", R"(invalid control message: \"type\" is not a text)"},
      {std::string(100'000, '[') + std::string(100'000, ']'),
       "invalid control message: JSON nested too deeply"},
  };
  for (const auto& [text, logged] : broken) {
    logs_.Clear();
    Deliver(tunnel, text);
    EXPECT_TRUE(logs_.WaitFor(logged, kDeadline)) << logs_.Text();
    EXPECT_TRUE(logs_.HasLine("error", logged)) << logs_.Text();
  }

  logs_.Clear();
  for (const char* text : {R"({"type":"vnc-gateways"})", R"({"type":"Discover-Devices"})", "null",
                           R"({"message":{"type":"discover-devices"}})", R"({"type":null})"}) {
    Deliver(tunnel, text);
  }
  // A message handled after these shows that they have been handled too.
  Deliver(tunnel, R"({"type":"runtime-logs-request"})");
  ASSERT_TRUE(fakes_.tunnelTools->WaitCalls(1, kDeadline));
  app_->Destroy();  // waits for every task
  EXPECT_EQ(logs_.Text(), "");
  EXPECT_TRUE(tunnel->Sent().empty());
  EXPECT_TRUE(fakes_.hostScan->ScanRequests().empty());
  EXPECT_THAT(fakes_.tunnelTools->Calls(), ElementsAre("logs-buffer:t1"));

  // After the shutdown no message is handled.
  Deliver(tunnel, R"({"type":"runtime-logs-request"})");
  EXPECT_EQ(fakes_.tunnelTools->Calls().size(), 1u);
}

TEST_F(TunnelMessageTest, WithoutTheToolsOrTheScanNothingBreaks) {
  FakeComponents bare;
  Components c = bare.Make();
  c.hostScan = nullptr;
  c.taskManager = nullptr;
  c.runtimeLogs = nullptr;
  lumora::testing::test_context::TestContext context;
  Options options;
  options.caFile = cloud_->CaFile();
  options.checkRequestsInterval = 1h;
  options.installLogCapture = false;
  context.records = {.application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
                     .setup = setup_,
                     .preferences = preferences_,
                     .device = device_,
                     .features = features_,
                     .staticFiles = nullptr};
  context.role = {.serviceInstalled = false, .fromService = false, .serving = false};
  auto made = lumora::testing::app_fakes::NewApp(context, std::move(c), options);
  ASSERT_TRUE(made);
  auto decoded = DecodeCheckRequestsResponse(
      json{{"data", {{{"id", 22}, {"userId", 3}, {"status", "request"}, {"type", "webrtc"}, {"data", ""}}}}});
  ASSERT_TRUE(decoded);
  (*made)->manageRequest(decoded->front());
  ASSERT_EQ(bare.webrtc->Starts().size(), 1u);
  auto hook = bare.webrtc->Starts()[0].dataHook;
  auto tunnel = Tunnel();
  for (const char* type :
       {"task-manager-list", "runtime-logs-subscribe", "stop-discover-devices", "discover-devices"})
    hook(tunnel, json{{"type", type}}.dump());
  EXPECT_THAT(
      SentOnce(*tunnel, 1),
      ElementsAre(
          R"({"type":"discover-devices-error","message":"the host scan is not available in this build"})"));
  (*made)->Destroy();
  EXPECT_EQ(tunnel->Sent().size(), 1u);
}

}  // namespace
}  // namespace lumora::app
