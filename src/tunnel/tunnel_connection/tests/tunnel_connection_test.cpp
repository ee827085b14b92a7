#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "foundation/preferences/items.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/tunnel_connection/announcement.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"

namespace lumora::tunnel::tunnel_connection {
namespace {

using ::testing::HasSubstr;

// ---- envelope ---------------------------------------------------------------

TEST(Envelope, EmptyKeysAreLeftOut) {
  Data d;
  d.type = "info";
  d.mode = "runtime";
  EXPECT_EQ(DataJSON(d), R"({"mode":"runtime","type":"info"})");
  d.message = nlohmann::json::array();
  EXPECT_EQ(DataJSON(d), R"({"message":[],"mode":"runtime","type":"info"})");
}

TEST(Envelope, ReadsEveryMemberAndKeepsTheMessageAsItCame) {
  const auto d = ParseData(
      R"({"type":"signal","id":"7","name":"n","mode":"m","signal":{"type":"answer","sdp":"v=0"},"message":{"a":[1,2]}})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->type, "signal");
  EXPECT_EQ(d->id, "7");
  EXPECT_EQ(d->name, "n");
  EXPECT_EQ(d->mode, "m");
  ASSERT_TRUE(d->signal.has_value());
  EXPECT_EQ(d->signal->type, "answer");
  EXPECT_EQ(d->signal->sdp, "v=0");
  EXPECT_EQ(d->message, nlohmann::json::parse(R"({"a":[1,2]})"));
}

TEST(Envelope, RefusesWhatIsNotAnEnvelope) {
  for (const char* bad : {"", "not json", "[1,2]", "\"text\"", R"({"type":5})", R"({"signal":"x"})"}) {
    EXPECT_FALSE(ParseData(bad)) << bad;
  }
  // Null members count as absent.
  const auto d = ParseData(R"({"type":null,"signal":null})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->type.empty());
  EXPECT_FALSE(d->signal.has_value());
}

// ---- capabilities -------------------------------------------------------------

std::function<bool(std::string_view)> Holding(std::set<std::string> codes) {
  return [codes = std::move(codes)](std::string_view code) { return codes.count(std::string(code)) > 0; };
}

const std::set<std::string> kEveryRight = {"remote-desktop",   "remote-desktop-interaction",
                                           "remote-console",   "runtime-logs",
                                           "task-manager",     "vnc-gateways",
                                           "rdp-gateways",     "web-bookmarks",
                                           "network-discovery"};

TEST(RuntimeCapabilitiesTest, EveryRightAndEverySwitch) {
  CapabilityInputs in{Holding(kEveryRight), true, false, true, true, false};
  const RuntimeCapabilities c = ComputeRuntimeCapabilities(in);
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"remoteDesktop":true,"remoteDesktopInteraction":true,"fileTransfer":true,)"
            R"("fileTransferRead":true,"fileTransferWrite":false,"remoteConsole":true,"runtimeLogs":true,)"
            R"("taskManager":true,"vncGateways":true,"rdpGateways":true,"webBookmarks":true,)"
            R"("networkDiscovery":true,"remoteDesktopCursorProtocol":"separate-v1",)"
            R"("remoteDesktopAnnotations":"lumora-only-v1","remoteDesktopAllDisplays":"horizontal-v1"})");
  in.overlayAvailable = true;
  EXPECT_EQ(ComputeRuntimeCapabilities(in).remoteDesktopAnnotations, "physical-v1");
}

TEST(RuntimeCapabilitiesTest, DeviceSwitchesAndMissingRights) {
  // Without the remote-desktop right the cursor and all-displays keys go.
  std::set<std::string> without = kEveryRight;
  without.erase("remote-desktop");
  RuntimeCapabilities c = ComputeRuntimeCapabilities({Holding(without), false, false, true, true, true});
  EXPECT_FALSE(c.remoteDesktop);
  const std::string text = nlohmann::ordered_json(c).dump();
  EXPECT_THAT(text, Not(HasSubstr("remoteDesktopCursorProtocol")));
  EXPECT_THAT(text, Not(HasSubstr("remoteDesktopAllDisplays")));
  EXPECT_FALSE(c.fileTransfer);

  // The device's console switch off: console and task manager off whatever
  // the rights; interaction off: no annotations key.
  c = ComputeRuntimeCapabilities({Holding(kEveryRight), false, true, false, false, true});
  EXPECT_FALSE(c.remoteConsole);
  EXPECT_FALSE(c.taskManager);
  EXPECT_FALSE(c.remoteDesktopInteraction);
  EXPECT_TRUE(c.remoteDesktopAnnotations.empty());
  EXPECT_TRUE(c.fileTransfer);
  EXPECT_THAT(nlohmann::ordered_json(c).dump(), Not(HasSubstr("remoteDesktopAnnotations")));

  // No check at all allows nothing.
  c = ComputeRuntimeCapabilities({});
  EXPECT_EQ(c, RuntimeCapabilities{});
}

// ---- gateway and bookmark lists ------------------------------------------------

TEST(AnnouncementLists, EscapedBarStaysInsideItsItemAndBadItemsGo) {
  foundation::network_records::VncGateway first{"first", {"", "pw1"}, {"192.0.2.10", 5900}};
  foundation::network_records::VncGateway second{"se|cond", {"user", "pw2"}, {"192.0.2.11", 5901}};
  const auto a = foundation::preferences::StringifyVncGateway(first, {});
  const auto b = foundation::preferences::StringifyVncGateway(second, {});
  ASSERT_TRUE(a && b);
  const std::string text = *a + "|not a gateway|" + *b;
  const auto list = ParseVncGatewayList(text, {});
  ASSERT_EQ(list.size(), 2u) << text;
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[1], second);
  EXPECT_TRUE(ParseVncGatewayList("", {}).empty());

  // Stored under the device's key: read with the key the tunnel was given.
  constexpr std::string_view kKey = "0123456789abcdef";
  const auto sealed =
      foundation::preferences::StringifyRdpGateway({"rdp", {"op", "rdp-pw"}, {"192.0.2.12", 3389}, ""}, kKey);
  ASSERT_TRUE(sealed);
  EXPECT_THAT(*sealed, Not(HasSubstr("rdp-pw")));
  const auto rdp = ParseRdpGatewayList(*sealed, kKey);
  ASSERT_EQ(rdp.size(), 1u);
  EXPECT_EQ(rdp[0].Credentials.Password, "rdp-pw");

  const auto bookmarks = ParseWebBookmarkList("Router;http://192.0.2.1/|broken|Wiki;https://wiki.example/");
  ASSERT_EQ(bookmarks.size(), 2u);
  EXPECT_EQ(bookmarks[1].Name, "Wiki");
}

}  // namespace
}  // namespace lumora::tunnel::tunnel_connection
