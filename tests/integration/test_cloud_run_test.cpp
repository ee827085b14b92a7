// What `scripts/run --test-cloud` runs: the test cloud stand-in and the
// runtime built for it, side by side on loopback. Inside a private network
// namespace, where their fixed loopback ports are free by construction
// (needs root; skipped otherwise).

#include <signal.h>

#include <regex>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_access_harness.hpp"
#include "testing/netns/netns.hpp"

namespace {

using ::lumora::integration::Client;
using ::lumora::integration::Reply;
using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::lumora::integration::SeedSettingsPassword;
using ::lumora::integration::ServingRuntime;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr std::string_view kAdminPassword = "Admin-Passw0rd!42";
constexpr std::string_view kNewPassword = "Chosen-Passw0rd!77";

std::string Login(Client& client, const ServingRuntime& runtime, std::string_view password, long* status) {
  const Reply login = client.Call("POST", runtime.Https("/auth/login"),
                                  json{{"username", "admin"}, {"password", password}}.dump());
  *status = login.status;
  return login.status == 200 ? login.Json().value("csrfToken", "") : "";
}

TEST(TestCloudRun, TheRegistrationCompletesAndTheDeviceLogsInAndPolls) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ScratchDir cloud_dir("test-cloud-run-");
  RuntimeProcess cloud(LUMORA_TEST_CLOUD_EXE, cloud_dir, "test-cloud");
  ASSERT_TRUE(cloud.Spawn({}));
  ASSERT_TRUE(
      cloud.AwaitOutput(std::regex("http://127\\.0\\.0\\.1:18480/, signalling "
                                   "ws://127\\.0\\.0\\.1:18481/signal, ready")))
      << cloud.Output();

  ServingRuntime runtime(LUMORA_RUNTIME_FOR_TEST_CLOUD_EXE, "test-cloud-runtime-");
  ASSERT_EQ(SeedSettingsPassword(runtime.Data(), kAdminPassword), "");
  ASSERT_EQ(runtime.Start(), "");
  auto client = runtime.LocalClient();
  long status = 0;
  const std::string csrf = Login(*client, runtime, kAdminPassword, &status);
  ASSERT_EQ(status, 200);

  // What the registration page sends: the administrator's new password.
  const Reply registered =
      client->Call("POST", runtime.Https("/register"),
                   json{{"settingsRequireAuth", true}, {"settingsPassword", kNewPassword}}.dump(),
                   {"X-CSRF-Token: " + csrf});
  ASSERT_EQ(registered.status, 200) << registered.body << runtime.process().Output();
  const int id = registered.Json().value("deviceId", 0);
  EXPECT_GT(id, 0) << registered.body;

  EXPECT_TRUE(cloud.AwaitOutput(std::regex("POST /connections/check-requests"))) << cloud.Output();
  EXPECT_THAT(runtime.process().Output(), HasSubstr("Device registered successfully"));

  // The new password is the administrator's now (the password change ended
  // the sessions signed in with the old one); the device has its id.
  auto again = runtime.LocalClient();
  Login(*again, runtime, kNewPassword, &status);
  ASSERT_EQ(status, 200);
  const Reply device = again->Call("GET", runtime.Https("/device"));
  EXPECT_EQ(device.Json().value("device", json::object()).value("id", 0), id) << device.body;

  EXPECT_EQ(runtime.Stop(), "");
  ASSERT_TRUE(cloud.Signal(SIGTERM));
  EXPECT_EQ(cloud.AwaitExit(), 0);
  EXPECT_THAT(cloud.Output(), HasSubstr("POST /devices\n"));
  EXPECT_THAT(cloud.Output(), Not(HasSubstr(std::string(kNewPassword)))) << "the stand-in prints no body";
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
