// The test build of zk-lumora-runtime against the test cloud, as a real
// process inside a private network namespace: the runtime takes its lock,
// loads its records and applies the command-line overrides, serves both web
// servers, logs the device in (or registers it) and polls for connection
// requests, answering them. The cloud listens at the fixed address the test
// build was given at build time; the namespace makes that address private
// to this test program.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_harness.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_cloud.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::NotInOrder;
using ::lumora::integration::ReadAll;
using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::lumora::integration::StatusLine;
using ::lumora::testing::test_cloud::RecordedRequest;
using ::lumora::testing::test_cloud::Reply;
using ::lumora::testing::test_cloud::TestCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr auto kCloudDeadline = 30s;
constexpr const char* kCheckRequests = "/connections/check-requests";

// The first value of a form field, or "" when absent.
std::string Field(const RecordedRequest& r, const std::string& name) {
  const auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? "" : it->second.front();
}

class RuntimeCloud : public ::testing::Test {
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
  }

  // Answers check-requests with `first`, then with an empty list.
  void AnswerPollsWith(std::string first) {
    auto answered = std::make_shared<std::once_flag>();
    cloud_->On("POST", kCheckRequests, [answered, first](const RecordedRequest&) {
      Reply reply{200, R"({"data":[]})", {}};
      std::call_once(*answered, [&] { reply.body = first; });
      return reply;
    });
  }

  // Waits until the cloud has seen `n` requests of `method` on `path`.
  bool AwaitRequests(const std::string& method, const std::string& path, std::size_t n) {
    return cloud_->WaitFor(
        [&](const std::vector<RecordedRequest>& all) {
          std::size_t seen = 0;
          for (const auto& r : all) seen += r.method == method && r.path == path ? 1 : 0;
          return seen >= n;
        },
        kCloudDeadline);
  }

  // Ends the runtime with SIGTERM; its exit status.
  void Stop(RuntimeProcess& runtime) {
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto status = runtime.AwaitExit();
    ASSERT_TRUE(status) << "no exit within the deadline\n" << runtime.Output();
    EXPECT_EQ(*status, 0) << runtime.Output();
  }

  std::unique_ptr<TestCloud> cloud_;
  ScratchDir dir_{"runtime-cloud-"};
};

TEST_F(RuntimeCloud, KnownDeviceLogsInPollsAndAnswersWithTheOverridesApplied) {
  fs::create_directories(dir_.Data());
  ASSERT_TRUE(lumora::integration::WriteAll(dir_.Data() / ".device.env", "ID=7\nPASSWORD=\"device-pw\"\n"));
  cloud_->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
  cloud_->On("PUT", "/connections/42", Reply{200, "{}", {}});
  AnswerPollsWith(R"({"data":[{"id":42,"userId":3,"status":"request","type":"webrtc","data":""}]})");

  RuntimeProcess runtime(kExecutable, dir_);
  // WebRTC off and a connections password, for this run only.
  ASSERT_TRUE(runtime.Spawn({"-e=false", "-p", "conn-pass"}));

  // Both web servers serve, whatever the cloud does.
  const auto mainPort = runtime.AwaitOutput(
      std::regex(R"(Starting web server \(TLS=true, local UI: http://localhost:(\d+)\))"));
  ASSERT_TRUE(mainPort) << runtime.Output();
  const auto localPort = runtime.AwaitOutput(
      std::regex(R"(Starting local web server \(TLS=false, local UI: http://localhost:(\d+)\))"));
  ASSERT_TRUE(localPort) << runtime.Output();
  EXPECT_THAT(StatusLine(std::stoi(*mainPort)), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(StatusLine(std::stoi(*localPort)), StartsWith("HTTP/1.1 "));

  // The login, a poll that lists one request, its answer, and the poll that
  // ends the burst with an empty list.
  ASSERT_TRUE(AwaitRequests("POST", kCheckRequests, 2)) << runtime.Output();
  ASSERT_TRUE(AwaitRequests("PUT", "/connections/42", 1)) << runtime.Output();

  EXPECT_EQ(cloud_->Requests().front().path, "/devices/7/login") << "the login comes first";
  const auto logins = cloud_->Requests("POST", "/devices/7/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_FALSE(logins[0].tls);
  EXPECT_EQ(Field(logins[0], "password"), "device-pw");
  EXPECT_EQ(Field(logins[0], "version"), "2.2.174");

  const auto polls = cloud_->Requests("POST", kCheckRequests);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.cookies.count("x-access-token"), 1u) << "polls carry the login cookie";
    if (poll.cookies.count("x-access-token") == 1) {
      EXPECT_EQ(poll.cookies.at("x-access-token"), "tok7");
    }
    EXPECT_THAT(Field(poll, "password"), StartsWith("$2b$10$")) << "-p is sent as its hash only";
  }
  const auto answers = cloud_->Requests("PUT", "/connections/42");
  EXPECT_EQ(Field(answers[0], "status"), "error");
  EXPECT_EQ(Field(answers[0], "data"), R"({"error": "webrtc-disabled"})") << "-e=false is in force";

  // The single-instance lock: a second start on the same data directory
  // ends at once with status 1.
  RuntimeProcess second(kExecutable, dir_, "second");
  ASSERT_TRUE(second.Spawn({"-v"}));
  const auto secondStatus = second.AwaitExit();
  ASSERT_TRUE(secondStatus);
  EXPECT_EQ(*secondStatus, 1);
  EXPECT_THAT(second.Output(), HasSubstr("App is already running (" + (dir_.Data() / "app.lock").string()));

  Stop(runtime);
  const std::string out = runtime.Output();
  const auto missing = NotInOrder(out, {"Device 7 logged successfully", "External request to quit",
                                        "Stop web server", "Stop local web server"});
  EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << out;
  EXPECT_THAT(out, testing::Not(HasSubstr("conn-pass")));
  // The login made the device its secret key, saved with the record; the
  // overrides were not written.
  EXPECT_THAT(ReadAll(dir_.Data() / ".device.env"), HasSubstr("SECRET_KEY=\""));
  EXPECT_THAT(ReadAll(dir_.Data() / ".preferences.env"), testing::Not(HasSubstr("WEBRTC_ENABLED=\"false\"")));
}

TEST_F(RuntimeCloud, RegistersANewDeviceWithMinusRAndThenPolls) {
  cloud_->On(
      "POST", "/devices",
      Reply{200, R"({"id":9,"password":"cloud-pw"})", {{"Set-Cookie", "x-access-token=tok9; Path=/"}}});
  AnswerPollsWith(R"({"data":[]})");

  RuntimeProcess runtime(kExecutable, dir_);
  ASSERT_TRUE(runtime.Spawn({"-r"}));
  ASSERT_TRUE(AwaitRequests("POST", kCheckRequests, 1)) << runtime.Output();

  const auto registrations = cloud_->Requests("POST", "/devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(Field(registrations[0], "typeCode"), "default");
  EXPECT_EQ(cloud_->Requests("POST", kCheckRequests)[0].cookies.count("x-access-token"), 1u);

  Stop(runtime);
  EXPECT_THAT(runtime.Output(), HasSubstr("Device registered successfully"));
  const std::string device = ReadAll(dir_.Data() / ".device.env");
  EXPECT_THAT(device, HasSubstr("ID=9\n"));
  EXPECT_THAT(device, HasSubstr("PASSWORD=\"cloud-pw\""));
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
