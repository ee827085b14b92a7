#include "app/heart_beat/heart_beat.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "netconfig/network/inventory.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::heart_beat {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using lumora::testing::app_fakes::FakeComponents;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_support::LogCapture;
using lumora::testing::test_support::Scaled;

constexpr std::string_view kHeartBeatPath = "/devices/5/heart-beat";

// Runs `ip` with the arguments (no shell); true when it succeeded.
bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return lumora::testing::netns::detail::RunProgram(args);
}

bool SetLoopbackIPv6(bool on) {
  std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << (on ? "0\n" : "1\n");
  return lumora::testing::test_support::Eventually(
      [on] { return std::ranges::count(*getIPs(), "::1") == (on ? 1 : 0); }, Scaled(5s));
}

class HeartBeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lumora::testing::test_support::InitLogger();
    foundation::logger::SetDebug(true);
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
    cloud_->On("POST", kHeartBeatPath, Reply{200, "{}"});
    cloud_->On("POST", "/devices/5/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok5; Path=/"}}});

    setup_ = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup_->DataPath = dir_.str();
    setup_->RestfulApiUrl = cloud_->HttpsUrl() + "/";
    preferences_ = std::make_shared<foundation::preferences::Preferences>();
    preferences_->fileName = dir_.File(".preferences.env");
    device_ = std::make_shared<foundation::device::Device>(dir_.File(".device.env"));
    device_->Id = 5;
    device_->Password = "device-pw";
    device_->SecretKey = "k";
    features_ = std::make_shared<foundation::features::Features>(dir_.File(".features.env"));
  }

  void TearDown() override {
    if (app_) app_->Destroy();
    app_.reset();
    foundation::logger::SetDebug(false);
    // The test network as it was, for the next test of this process.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) EXPECT_TRUE((*it)());
  }

  // Applies a change of the test network, undone at the end of the test.
  bool Change(const std::function<bool()>& apply, std::function<bool()> undo) {
    if (!apply()) return false;
    undo_.push_back(std::move(undo));
    return true;
  }
  bool IpChange(std::vector<std::string> args, std::vector<std::string> undo) {
    return Change([args] { return Ip(args); }, [undo] { return Ip(undo); });
  }

  // The App with the kernel's inventory unless `network` is given, and
  // `status` as its heart-beat.
  void Make(std::shared_ptr<StatusReporter> status = nullptr,
            std::shared_ptr<NetworkInventory> network = nullptr) {
    Components c = fakes_.Make();
    c.network = network ? std::move(network) : std::make_shared<netconfig::network::KernelNetworkInventory>();
    c.status = std::move(status);
    Options options;
    options.caFile = cloud_->CaFile();
    options.installLogCapture = false;
    options.loginRetryPeriod = 30ms;
    options.checkRequestsFallbackPeriod = 1h;
    options.statusInterval = statusInterval_;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup_,
        .preferences = preferences_,
        .device = device_,
        .features = features_,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = false};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), options);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
  }

  std::vector<RecordedRequest> Reports() const { return cloud_->Requests("POST", kHeartBeatPath); }

  // The "networkInterfaces" field of the latest report.
  json LastInterfaces() const {
    const auto reports = Reports();
    if (reports.empty()) return nullptr;
    const auto it = reports.back().form.find(std::string(kNetworkInterfacesField));
    if (it == reports.back().form.end() || it->second.size() != 1) return nullptr;
    return json::parse(it->second.front(), nullptr, false);
  }

  lumora::testing::test_support::TempDir dir_;
  std::unique_ptr<TestCloud> cloud_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  FakeComponents fakes_;
  std::chrono::milliseconds statusInterval_ = 1h;
  std::shared_ptr<App> app_;
  std::vector<std::function<bool()>> undo_;
};

TEST(GetIPsTest, ListsEveryAddressSorted) {
  auto ips = getIPs();
  ASSERT_TRUE(ips) << ips.error().message();
  EXPECT_TRUE(std::is_sorted(ips->begin(), ips->end()));
  // Loopback counts.
  EXPECT_THAT(*ips, ::testing::Contains("127.0.0.1"));
}

// In the test network: the veth pair's two addresses and loopback's.
TEST_F(HeartBeatTest, OneReportAfterStartThenNoneWhileTheAddressesStay) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  EXPECT_THAT(*getIPs(), ::testing::ElementsAre("127.0.0.1", "192.0.2.1", "192.0.2.2"));
  auto heartBeat = std::make_shared<HeartBeat>();
  Make(heartBeat);
  LogCapture log;
  heartBeat->Step(*app_);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(
      LastInterfaces(),
      json::parse(
          R"({"lumora-va":[{"ip":"192.0.2.1","mask":"24"}],"lumora-vb":[{"ip":"192.0.2.2","mask":"24"}]})"));
  EXPECT_TRUE(log.HasLine("debug", kLogHeartBeat));
  EXPECT_EQ(log.Count(kLogInterfacesChanged), 0);

  heartBeat->Step(*app_);
  // A new mask on the same address: the subnets changed, the addresses did
  // not, so nothing is sent.
  const auto mask = [](std::string_view from, std::string_view to) {
    return [from, to] {
      return Ip({"addr", "del", "192.0.2.1/" + std::string(from), "dev", "lumora-va"}) &&
             Ip({"addr", "add", "192.0.2.1/" + std::string(to), "dev", "lumora-va"});
    };
  };
  ASSERT_TRUE(Change(mask("24", "25"), mask("25", "24")));
  ASSERT_EQ((*app_->Network()->Interfaces())["lumora-va"].front().Mask, "25");
  heartBeat->Step(*app_);
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(log.Count(kLogHeartBeat), 3);
}

// Adding or removing any address, IPv6 and loopback included, is reported
// at the next step.
TEST_F(HeartBeatTest, EveryAddressChangeIsReportedAtTheNextStep) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  auto heartBeat = std::make_shared<HeartBeat>();
  Make(heartBeat);
  heartBeat->Step(*app_);
  ASSERT_EQ(Reports().size(), 1u);
  LogCapture log;
  struct Case {
    std::string name;
    std::function<bool()> apply;
  };
  const std::vector<Case> changes = {
      // Removed again by the last change.
      {"an IPv4 address",
       [] {
         return Ip({"addr", "add", "192.0.2.3/24", "dev", "lumora-va"});
       }},
      {"a loopback address",
       [this] {
         return IpChange({"addr", "add", "127.0.0.2/8", "dev", "lo"},
                         {"addr", "del", "127.0.0.2/8", "dev", "lo"});
       }},
      // IPv6 on loopback brings ::1.
      {"IPv6 on loopback",
       [this] {
         return Change([] { return SetLoopbackIPv6(true); }, [] { return SetLoopbackIPv6(false); });
       }},
      {"an IPv6 address",
       [] {
         return Ip({"-6", "addr", "add", "2001:db8::5/128", "dev", "lo"});
       }},
      {"a removed address",
       [] {
         return Ip({"addr", "del", "192.0.2.3/24", "dev", "lumora-va"});
       }},
  };
  std::size_t reports = 1;
  for (const Case& change : changes) {
    SCOPED_TRACE(change.name);
    ASSERT_TRUE(change.apply());
    heartBeat->Step(*app_);
    EXPECT_EQ(Reports().size(), ++reports);
    heartBeat->Step(*app_);
    EXPECT_EQ(Reports().size(), reports);
  }
  EXPECT_EQ(log.Count(kLogInterfacesChanged), static_cast<int>(changes.size()));
  // Loopback never appears among the reported interfaces.
  EXPECT_FALSE(LastInterfaces().contains("lo"));
}

TEST_F(HeartBeatTest, AHiddenInterfaceCountsButIsLeftOutOfTheReport) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  preferences_->HiddenNetworkInterfaces = "eth9|lumora-vb";
  auto heartBeat = std::make_shared<HeartBeat>();
  Make(heartBeat);
  heartBeat->Step(*app_);
  EXPECT_EQ(LastInterfaces(), json::parse(R"({"lumora-va":[{"ip":"192.0.2.1","mask":"24"}]})"));
  ASSERT_TRUE(IpChange({"addr", "add", "198.51.100.7/24", "dev", "lumora-vb"},
                       {"addr", "del", "198.51.100.7/24", "dev", "lumora-vb"}));
  heartBeat->Step(*app_);
  ASSERT_EQ(Reports().size(), 2u);
  EXPECT_EQ(LastInterfaces(), json::parse(R"({"lumora-va":[{"ip":"192.0.2.1","mask":"24"}]})"));
}

TEST_F(HeartBeatTest, ARefusedReportIsSentAgainAtEveryStep) {
  cloud_->On("POST", kHeartBeatPath, Reply{500, R"({"code":"ERR_INTERNAL"})"});
  auto heartBeat = std::make_shared<HeartBeat>([] { return std::vector<std::string>{"192.0.2.9"}; });
  Make(heartBeat, fakes_.network);
  LogCapture log;
  heartBeat->Step(*app_);
  heartBeat->Step(*app_);
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_EQ(log.Count(kLogErrorDuringHeartBeat), 2);
  // Not accepted yet: no change is noticed.
  EXPECT_EQ(log.Count(kLogInterfacesChanged), 0);
  // A reply that is not JSON is no acceptance either.
  cloud_->On("POST", kHeartBeatPath, Reply{200, "ok", {{"Content-Type", "text/plain"}}});
  heartBeat->Step(*app_);
  EXPECT_EQ(Reports().size(), 3u);
  EXPECT_EQ(log.Count(kLogErrorDuringHeartBeat), 3);
  cloud_->On("POST", kHeartBeatPath, Reply{200, "[]"});
  heartBeat->Step(*app_);
  heartBeat->Step(*app_);
  EXPECT_EQ(Reports().size(), 4u);
  // Every report carried the same interfaces.
  for (const auto& r : Reports()) {
    EXPECT_EQ(r.form.at(std::string(kNetworkInterfacesField)).front(),
              R"({"eth0":[{"ip":"192.0.2.10","mask":"24"}]})");
  }
}

TEST_F(HeartBeatTest, FailuresToListAreLoggedAndTheReportGoesOn) {
  fakes_.network->FailInterfaces(Fail("inventory unreadable"));
  auto heartBeat =
      std::make_shared<HeartBeat>([] { return Result<std::vector<std::string>>(Error("no list")); });
  Make(heartBeat, fakes_.network);
  LogCapture log;
  heartBeat->Step(*app_);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].form.at(std::string(kNetworkInterfacesField)).front(), "{}");
  EXPECT_TRUE(log.HasLine("info", kLogErrorGettingIPs));
  EXPECT_TRUE(log.HasLine("error", "no list"));
  EXPECT_TRUE(log.HasLine("info", kLogErrorGettingInterfaces));
  EXPECT_TRUE(log.HasLine("error", "inventory unreadable"));
  // The empty list was accepted: the same empty list sends nothing.
  heartBeat->Step(*app_);
  EXPECT_EQ(Reports().size(), 1u);
}

// After the login the status scheduler runs the step at once (and then
// every interval); the shutdown ends it.
TEST_F(HeartBeatTest, TheStatusSchedulerRunsTheStepFromTheLogin) {
  statusInterval_ = 1h;
  std::atomic<int> steps = 0;
  class Counting final : public StatusReporter {
   public:
    Counting(std::shared_ptr<HeartBeat> inner, std::atomic<int>& steps)
        : inner_(std::move(inner)), steps_(steps) {}
    void Step(App& app) override {
      inner_->Step(app);
      ++steps_;
    }

   private:
    std::shared_ptr<HeartBeat> inner_;
    std::atomic<int>& steps_;
  };
  auto heartBeat = std::make_shared<HeartBeat>([] { return std::vector<std::string>{"192.0.2.9"}; });
  Make(std::make_shared<Counting>(heartBeat, steps), fakes_.network);
  LogCapture log;
  app_->InitDevice();
  ASSERT_TRUE(app_->Logged());
  ASSERT_TRUE(cloud_->WaitFor(
      [](const auto& requests) {
        return std::ranges::count_if(requests,
                                     [](const RecordedRequest& r) { return r.path == kHeartBeatPath; }) == 1;
      },
      Scaled(10s)));
  EXPECT_TRUE(log.WaitFor("Starting timer status", Scaled(10s)));
  ASSERT_TRUE(lumora::testing::test_support::Eventually([&] { return steps.load() == 1; }, Scaled(10s)));
  app_->Destroy();
  EXPECT_TRUE(log.WaitFor("Stop timer status", Scaled(10s)));
  EXPECT_TRUE(log.HasLine("debug", "Starting timer status"));
  EXPECT_TRUE(log.HasLine("debug", "Stop timer status"));
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
}  // namespace lumora::app::heart_beat

int main(int argc, char** argv) {
  namespace netns = lumora::testing::netns;
  if (!netns::OnlyListing(argc, argv)) netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
