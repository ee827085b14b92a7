// The MQTT wake-up link of the test build as a real process, against the
// test cloud and its mosquitto broker at the cloud's address, port 443,
// inside a private network namespace: the device logs in, connects to the
// broker with its login cookie, announces itself "online", polls once per
// message on its request topic, publishes "offline" when it is stopped and
// leaves its will "offline" when it is killed.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_harness.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_cloud.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::lumora::testing::test_cloud::Reply;
using ::lumora::testing::test_cloud::TestBroker;
using ::lumora::testing::test_cloud::TestCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr auto kDeadline = 30s;
constexpr const char* kCheckRequests = "/connections/check-requests";
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "admin-pw";
constexpr const char* kToken = "tok-7-from-login";

class RuntimeMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    lumora::testing::test_cloud::TestCloudOptions options;
    options.bind_address = LUMORA_TEST_CLOUD_ADDRESS;
    options.http_port = LUMORA_TEST_CLOUD_PORT;
    auto cloud = TestCloud::Start(options);
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(cloud).value();
    // The broker accepts the device with the token the cloud hands out at
    // its login, and the test's own client.
    auto broker = cloud_->StartBroker({.bind_address = LUMORA_TEST_CLOUD_ADDRESS,
                                       .port = 443,
                                       .users = {{"7", kToken}, {kAdmin, kAdminPassword}}});
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = *broker;
    cloud_->On("POST", "/devices/7/login",
               Reply{200, "{}", {{"Set-Cookie", std::string("x-access-token=") + kToken + "; Path=/"}}});
    cloud_->On("POST", kCheckRequests, Reply{200, R"({"data":[]})", {}});
    fs::create_directories(dir_.Data());
    ASSERT_TRUE(lumora::integration::WriteAll(dir_.Data() / ".device.env", "ID=7\nPASSWORD=\"device-pw\"\n"));
  }

  // Starts the runtime, trusting the test CA as the system's roots, and
  // waits until the device is online at the broker.
  void StartOnline(RuntimeProcess& runtime) {
    ASSERT_TRUE(runtime.Spawn({}, {"SSL_CERT_FILE=" + cloud_->CaFile()}));
    ASSERT_TRUE(broker_->WaitForLog("device-7 1 device/7/request", kDeadline))
        << runtime.Output() << broker_->Log();
    auto status = broker_->Retained(kAdmin, kAdminPassword, "device/7/status", kDeadline);
    ASSERT_TRUE(status) << status.error().message() << runtime.Output();
    EXPECT_EQ(*status, "online");
  }

  std::size_t Polls() const { return cloud_->Requests("POST", kCheckRequests).size(); }

  // The poll count once no poll came for a second.
  std::size_t SettledPolls() const {
    std::size_t n = Polls();
    for (;;) {
      std::this_thread::sleep_for(1s);
      const std::size_t again = Polls();
      if (again == n) return n;
      n = again;
    }
  }

  // Waits until the retained status is `want`.
  bool AwaitStatus(const std::string& want) const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      auto status = broker_->Retained(kAdmin, kAdminPassword, "device/7/status", 2s);
      if (status && *status == want) return true;
    }
    return false;
  }

  std::unique_ptr<TestCloud> cloud_;
  TestBroker* broker_ = nullptr;
  ScratchDir dir_{"runtime-mqtt-"};
};

TEST_F(RuntimeMqtt, ConnectsWithTheLoginCookieWakesUpPerMessageAndPublishesOfflineOnSigterm) {
  RuntimeProcess runtime(kExecutable, dir_);
  ASSERT_NO_FATAL_FAILURE(StartOnline(runtime));
  // Client id, user and the 20 s keep-alive as the broker saw them; the
  // password file holds only the login token for user 7.
  const std::string log = broker_->Log();
  EXPECT_THAT(log, HasSubstr("as device-7 (p5, c1, k20, u'7')"));
  EXPECT_THAT(log, HasSubstr("Will message specified (7 bytes) (r1, q1)."));
  EXPECT_THAT(runtime.Output(), HasSubstr("Waiting for MQTT requests"));
  EXPECT_THAT(runtime.Output(), Not(HasSubstr(kToken)));

  // Each message on the request topic is one more check-requests poll.
  std::size_t polls = SettledPolls();
  for (const char* payload : {"wake", "{\"any\":\"content\"}"}) {
    ASSERT_TRUE(broker_->Publish(kAdmin, kAdminPassword, "device/7/request", payload));
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (Polls() < polls + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(SettledPolls(), polls + 1) << payload;
    polls += 1;
  }

  ASSERT_TRUE(runtime.Signal(SIGTERM));
  const auto status = runtime.AwaitExit();
  ASSERT_TRUE(status) << runtime.Output();
  EXPECT_EQ(*status, 0) << runtime.Output();
  const std::string out = runtime.Output();
  EXPECT_THAT(out, HasSubstr("Test step: mqtt shutdown"));
  EXPECT_THAT(out, HasSubstr("Publishing MQTT offline status before shutdown"));
  EXPECT_THAT(out, Not(HasSubstr("Error publishing MQTT offline status")));
  EXPECT_TRUE(broker_->WaitForLog("Received DISCONNECT from device-7", kDeadline)) << broker_->Log();
  // A clean disconnect drops the will: this "offline" is the published one.
  EXPECT_TRUE(AwaitStatus("offline"));
}

TEST_F(RuntimeMqtt, AKilledRuntimeLeavesItsWillOffline) {
  RuntimeProcess runtime(kExecutable, dir_);
  ASSERT_NO_FATAL_FAILURE(StartOnline(runtime));
  ASSERT_TRUE(runtime.Signal(SIGKILL));
  ASSERT_TRUE(runtime.AwaitExit());
  EXPECT_TRUE(AwaitStatus("offline")) << broker_->Log();
  EXPECT_EQ(broker_->CountInLog("Received DISCONNECT from device-7"), 0) << "no clean disconnect";
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
