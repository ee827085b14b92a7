// The tray's disconnect of a native session as the access-control store
// records it.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/tray_connection.hpp"
#include "app/local_access/tests/api_fixture.hpp"

namespace lumora::app::local_access::api_test {
namespace {

using json = nlohmann::json;

TEST_F(ApiTest, TrayDisconnectIsRecordedInTheStore) {
  Start();
  const auto started = std::chrono::system_clock::from_time_t(1'700'000'000);
  fakes_.webrtc->Add(12, {.startedAt = started});

  const TrayDisconnectResult stopped = app_->DisconnectTrayConnection(
      {.ID = 12, .Direction = "incoming", .Kind = "webrtc", .StartedAt = started});
  EXPECT_TRUE(stopped.stopped);
  const TrayDisconnectResult refused =
      app_->DisconnectTrayConnection({.ID = 3, .Direction = "incoming", .Kind = "ssh"});
  EXPECT_FALSE(refused.err);

  auto page = store().AuditPage(1, 100);
  ASSERT_TRUE(page) << page.error().message();
  std::vector<access_control::store::AuditEvent> tray;
  for (auto it = page->events.rbegin(); it != page->events.rend(); ++it) {
    if (it->Action == "tray.connection.disconnect") tray.push_back(*it);
  }
  ASSERT_EQ(tray.size(), 2u);
  EXPECT_EQ(tray[0].ActorUsername, "local-tray");
  EXPECT_EQ(tray[0].Resource, "connection/webrtc/12");
  EXPECT_EQ(tray[0].Result, "success");
  EXPECT_EQ(tray[0].Metadata, (json{{"connectionId", 12}, {"direction", "incoming"}, {"kind", "webrtc"}}));
  EXPECT_FALSE(tray[0].ID.empty());
  EXPECT_EQ(tray[1].Resource, "connection/ssh/3");
  EXPECT_EQ(tray[1].Result, "error");
}

}  // namespace
}  // namespace lumora::app::local_access::api_test
