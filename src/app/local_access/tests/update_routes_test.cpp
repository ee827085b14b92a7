// "/update", "/latest-releases", "/releases" and "/disconnect-all" of the
// main server over loopback HTTP, on a recording updater: the checks of a
// request, what an update answers, the catalogue replies, and the end of
// every connection.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_access/tests/api_fixture.hpp"
#include "testing/app_fakes/app_fakes.hpp"

namespace lumora::app::local_access {
namespace {

using namespace api_test;
using json = nlohmann::json;

class UpdateRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    updater_ = std::make_shared<testing::app_fakes::FakeUpdater>();
    fakes_.updater = updater_;
    Start();
    manager_ = SignIn({"runtime-update.manage"});
  }

  std::shared_ptr<testing::app_fakes::FakeUpdater> updater_;
  Caller manager_;
};

TEST_F(UpdateRoutesTest, AnUpdateNeedsOneOfTheThreeChannelsAndAnswersItsFailureAsAResult) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  } refused[] = {
      {R"({"channel":"Stable"})", 500, "Error invalid channel\n"},
      {R"({"channel":" beta"})", 500, "Error invalid channel\n"},
      {R"({"version":"2.0.0"})", 500, "Error invalid channel\n"},
      {"not json", 500, "Error parsing the data\n"},
      {R"({"channel":7})", 500, "Error parsing the data\n"},
      // Nested past the outside-JSON depth limit.
      {R"({"channel":"beta","x":)" + std::string(600, '[') + std::string(600, ']') + "}", 500,
       "Error parsing the data\n"},
  };
  for (const Case& c : refused) {
    const Reply r = Http("POST", "/update", c.body, manager_);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_TRUE(updater_->Runs().empty()) << "nothing started";

  updater_->SetUpdateResult(Fail(Error("new file hash mismatch after patch")), false);
  const Reply failed = Http("POST", "/update", R"({"channel":"beta","version":""})", manager_);
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(failed.json()["status"], "failed");
  EXPECT_EQ(failed.json()["code"], "update-installation-failed");

  updater_->SetUpdateResult(true, false);
  const Reply done = Http("POST", "/update", R"({"channel":"stable","version":"2.0.0"})", manager_);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "");
  ASSERT_EQ(updater_->Runs().size(), 2u);
  EXPECT_EQ(updater_->Runs()[0].channel, "beta");
  EXPECT_EQ(updater_->Runs()[1].version, "2.0.0");
}

TEST_F(UpdateRoutesTest, TheAvailableUpdatesAreTheGeneralRecordsUpdateKeys) {
  const Reply none = Http("GET", "/update", "", manager_);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["updateRelease"], (json{{"channel", ""}, {"version", ""}}));
  EXPECT_FALSE(none.json().contains("updateReleases"));
  EXPECT_FALSE(none.json().contains("updateVersion"));
  EXPECT_FALSE(none.json().contains("lastUpdateResult"));
  EXPECT_FALSE(none.json().contains("localWebUiUrl"));

  app::UpdateCheckSnapshot snapshot;
  snapshot.available = {{"beta", {"2.1.0"}}, {"stable", {"2.0.0"}}};
  updater_->SetSnapshot(snapshot);
  const json some = Http("GET", "/update", "", manager_).json();
  EXPECT_EQ(some["updateReleases"], (json{{"beta", "2.1.0"}, {"stable", "2.0.0"}}));
  EXPECT_EQ(some["updateVersion"], "2.1.0");
  EXPECT_EQ(some["updateRelease"], (json{{"channel", "beta"}, {"version", "2.1.0"}}));
  EXPECT_EQ(some["version"], "");
}

TEST_F(UpdateRoutesTest, TheReleaseListsAnswer503WhenAnyChannelFails) {
  const Caller viewer = SignIn({"runtime.status.view"});
  updater_->SetLatestReleases({.releases = {{"beta", {"2.0.0"}}, {"stable", {"1.9.0"}}},
                               .errors = {{"alpha", Error("update catalogue HTTP status 500")}}});
  const Reply latest = Http("GET", "/latest-releases", "", viewer);
  EXPECT_EQ(latest.status, 503);
  EXPECT_EQ(latest.json(),
            (json{{"code", "ERR_UPDATE_CATALOG_UNAVAILABLE"}, {"message", "Update catalogue unavailable"}}));
  updater_->SetLatestReleases({.releases = {{"beta", {"2.0.0"}}, {"stable", {"1.9.0"}}}});
  EXPECT_EQ(Http("GET", "/latest-releases", "", viewer).json(),
            (json{{"beta", "2.0.0"}, {"stable", "1.9.0"}}));

  updater_->SetReleaseLists({.releases = {{"beta", {{"2.0.0"}, {""}, {"1.5.0"}}}, {"alpha", {{""}}}}});
  EXPECT_EQ(Http("GET", "/releases", "", viewer).json(), (json{{"beta", {"2.0.0", "1.5.0"}}}))
      << "empty versions and a channel left without any are left out";
  updater_->SetReleaseLists({.errors = {{"stable", Error("down")}}});
  EXPECT_EQ(Http("GET", "/releases", "", viewer).status, 503);
}

// Only a holder of "connections.disconnect" ends every connection at once;
// the VPN, the WebRTC sessions and the audit log all see it.
TEST_F(UpdateRoutesTest, DisconnectAllEndsEveryConnectionAndIsAudited) {
  const Caller viewer = SignIn({"runtime.status.view"});
  EXPECT_EQ(Http("POST", "/disconnect-all", "", viewer).status, 403);
  ASSERT_TRUE(fakes_.vpn);
  EXPECT_EQ(fakes_.vpn->DisconnectAllCount(), 0);
  EXPECT_EQ(fakes_.webrtc->RemoveAllCount(), 0);

  const Caller disconnector = SignIn({"connections.disconnect"});
  EXPECT_EQ(Http("GET", "/disconnect-all", "", disconnector).status, 405);
  const Reply done = Http("POST", "/disconnect-all", "", disconnector);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(), (json{{"disconnectRequested", true}}));
  EXPECT_EQ(fakes_.vpn->DisconnectAllCount(), 1);
  EXPECT_EQ(fakes_.webrtc->RemoveAllCount(), 1);

  auto audit = store().AuditPage(1, 20);
  ASSERT_TRUE(audit) << audit.error().message();
  const auto event = std::find_if(audit->events.begin(), audit->events.end(),
                                  [](const auto& e) { return e.Action == "connections.disconnect_all"; });
  ASSERT_NE(event, audit->events.end());
  EXPECT_EQ(event->Resource, "runtime");
  EXPECT_EQ(event->Result, "success");
}

}  // namespace
}  // namespace lumora::app::local_access
