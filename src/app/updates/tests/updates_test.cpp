#include "app/updates/updates.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/tests/test_keys.hpp"
#include "update/updatecompat/updatecompat.hpp"

namespace lumora::app::updates {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::test_cloud::Reply;
using testing::test_cloud::TestCloud;
using testing::test_context::TestContext;
using testing::test_support::Scaled;
using testing::test_support::WriteFileWithParents;

constexpr std::string_view kRoot = "/v48817/63";

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    WriteFileWithParents(exe_, "program");
    // The service's agent: a restart only ends this process.
    ctx_.role.serviceInstalled = true;
    ctx_.role.fromService = true;
  }

  Config Base() {
    static const auto key = update::selfupdate::test_keys::MakeRsaKey(2048);
    return Config{.currentVersion = "1.0.0",
                  .channel = "beta",
                  .apiURL = cloud_->HttpsUrl() + std::string(kRoot),
                  .platform = "linux-arm",
                  .publicKey = update::selfupdate::test_keys::PublicPem(key.get()),
                  .compatibility =
                      update::selfupdate::CompatibilityPolicy{
                          .Host = update::updatecompat::Current("linux-arm"), .RequireMetadata = false},
                  .caFile = cloud_->CaFile(),
                  .executable = exe_,
                  .dataPath = ctx_.dir().string(),
                  .context = appContext_.get_token()};
  }

  void Serve(std::string_view channelFolder, std::string_view version) {
    const nlohmann::json record = {
        {"version", version}, {"path", "zk.zip"}, {"sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    cloud_->On("GET", std::string(kRoot) + "/linux-arm" + std::string(channelFolder) + "/latest.json",
               Reply{.status = 200, .body = record.dump()});
  }

  update::updatecheck::Snapshot Check(Updates& u) {
    auto pending = asio::co_spawn(ctx_.executors().io(), u.checkUpdatesAvailable({}), asio::use_future);
    EXPECT_EQ(pending.wait_for(Scaled(20s)), std::future_status::ready);
    return pending.get();
  }

  TestContext ctx_;
  std::stop_source appContext_;
  std::unique_ptr<TestCloud> cloud_;
  fs::path exe_ = ctx_.dir() / "install/runtime";
};

TEST_F(UpdatesTest, AKeyThatDoesNotLoadStopsTheBuild) {
  Config c = Base();
  c.publicKey = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(Updates::New(ctx_.Context(), std::move(c)));

  auto built = Updates::New(ctx_.Context(), Base());
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)->updater().ExecutablePath, exe_);
  EXPECT_EQ((*built)->updater().config().TmpNewPath, exe_.parent_path() / ".new");
}

TEST_F(UpdatesTest, ThePeriodicCheckFillsTheCacheAndTellsTheBrowsers) {
  Serve("", "1.5.0");
  Serve("/beta", "2.0.0");
  std::atomic<int> refreshed{0};
  Config c = Base();
  c.refreshed = [&] { ++refreshed; };
  auto built = Updates::New(ctx_.Context(), std::move(c));
  ASSERT_TRUE(built) << built.error().message();
  Updates& u = **built;
  EXPECT_TRUE(Check(u).Available.empty()) << "no checker yet";

  u.initializeUpdateChecks();
  const auto until = std::chrono::steady_clock::now() + Scaled(20s);
  while (refreshed == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(refreshed, 1);
  const auto snapshot = u.currentUpdates();
  ASSERT_EQ(snapshot.Available.size(), 2u);
  EXPECT_EQ(snapshot.Available.at("beta").version, "2.0.0");
  EXPECT_EQ(snapshot.Available.at("stable").version, "1.5.0");
  EXPECT_TRUE(snapshot.Status.AutomaticChecks);
  const std::size_t requests = cloud_->Requests().size();
  EXPECT_EQ(Check(u).Available.size(), 2u) << "within 30 s the cache answers";
  EXPECT_EQ(cloud_->Requests().size(), requests);

  appContext_.request_stop();
  u.waitUpdateChecksDone();
}

TEST_F(UpdatesTest, AChannelChangeWaitsForTheRunningUpdateAndSparesAReadInProgress) {
  auto built = Updates::New(ctx_.Context(), Base());
  ASSERT_TRUE(built) << built.error().message();
  Updates& u = **built;
  auto reader = u.catalogueUpdater({});
  EXPECT_EQ(reader->updater->config().Channel.String(), "beta");

  std::unique_lock update(u.updateMu());
  auto changed = std::async(std::launch::async, [&] { u.setChannel("alpha"); });
  EXPECT_EQ(changed.wait_for(100ms), std::future_status::timeout) << "an update runs";
  update.unlock();
  changed.get();
  EXPECT_EQ(u.updater().config().Channel.String(), "alpha");
  EXPECT_EQ(reader->updater->config().Channel.String(), "beta") << "the copy keeps its settings";
}

TEST_F(UpdatesTest, TheRestartTaskTellsThePageWaitsAndEndsTheServicesAgent) {
  auto built = Updates::New(ctx_.Context(), Base());
  ASSERT_TRUE(built) << built.error().message();
  Updates& u = **built;
  std::atomic<bool> told{false};
  const auto start = std::chrono::steady_clock::now();
  u.restartTask([&] { told = true; }, 50ms)(u.updater());
  EXPECT_TRUE(ctx_.stop.WaitFor(Scaled(10s)));
  EXPECT_TRUE(told);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace lumora::app::updates
