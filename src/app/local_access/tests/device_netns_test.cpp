// The web API over the kernel's own interface inventory, in a network
// namespace of the test program: besides the namespace's veth pair it holds
// an interface named like the setup's TAP device and one that the
// preferences hide, all up with IPv4 addresses, so the inventory lists them
// and only the API's own rules can leave them out ("/device"'s VPN
// interfaces, the networks a fast VPN server may share).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_access/tests/api_fixture.hpp"
#include "netconfig/network/inventory.hpp"
#include "testing/netns/netns.hpp"

namespace lumora::app::local_access::api_test {
namespace {

constexpr std::string_view kTapLike = "zkl0";
constexpr std::string_view kHidden = "lumora-hid";

bool AddInterfaces() {
  const std::vector<std::vector<std::string>> steps = {
      // A pair, as this kernel offers no dummy interfaces.
      {"ip", "link", "add", std::string(kTapLike), "type", "veth", "peer", "name", std::string(kHidden)},
      {"ip", "addr", "add", "198.51.100.1/25", "dev", std::string(kTapLike)},
      {"ip", "addr", "add", "198.51.100.129/25", "dev", std::string(kHidden)},
      {"ip", "link", "set", std::string(kTapLike), "up"},
      {"ip", "link", "set", std::string(kHidden), "up"},
  };
  for (const auto& step : steps) {
    if (!testing::netns::detail::RunProgram(step)) {
      testing::netns::TestNetworkProblem() =
          "cannot add the test interfaces (ip " + step[1] + " " + step[2] + ")";
      return false;
    }
  }
  return true;
}

class KernelInventoryTest : public ApiTest {};

TEST_F(KernelInventoryTest, TheTapDeviceAndHiddenInterfacesAreNeverListed) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  Start({.preferences =
             [](foundation::preferences::Preferences& p) {
               p.HiddenNetworkInterfaces = std::string(kHidden);
               p.VpnEnabledNetworkInterfaces =
                   "lumora-vb|" + std::string(kTapLike) + "|" + std::string(kHidden);
             },
         .components =
             [](Components& c) {
               c.network = std::make_shared<netconfig::network::KernelNetworkInventory>();
             }});
  // The inventory itself lists both.
  auto listed = netconfig::network::KernelNetworkInventory().GetInterfaces();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->contains(std::string(kTapLike)));
  ASSERT_TRUE(listed->contains(std::string(kHidden)));

  const Reply reply = Http("GET", "/device", "", SignIn({"vpn.use"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const nlohmann::json items = reply.json()["preferences"]["vpnNetworkInterfaces"];
  std::vector<std::pair<std::string, bool>> shown;
  for (const auto& item : items) shown.emplace_back(item["interfaceName"], item["enabled"]);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{{"lumora-va", false}, {"lumora-vb", true}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["subnets"], (nlohmann::json::array({{{"ip", "192.0.2.2"}, {"mask", "24"}}})));
  EXPECT_FALSE(items[1]["macAddress"].get<std::string>().empty());
}

TEST_F(KernelInventoryTest, TheSharedNetworksOfferedToThePageLeaveOutTheTapDeviceAndTheHiddenOne) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  auto kernel = std::make_shared<netconfig::network::KernelNetworkInventory>();
  Start(
      {.preferences =
           [](foundation::preferences::Preferences& p) { p.HiddenNetworkInterfaces = std::string(kHidden); },
       .network = kernel});
  const std::map<std::string, std::vector<foundation::network_records::Subnet>> expected = {
      {"lumora-va", {{"192.0.2.1", "24"}}},
      {"lumora-vb", {{"192.0.2.2", "24"}}},
  };
  auto shareable = app_->fastVpnShareableNetworkInterfaces();
  ASSERT_TRUE(shareable) << shareable.error().message();
  EXPECT_EQ(*shareable, expected);
  const nlohmann::ordered_json info = app_->getInfoMessage(false);
  EXPECT_EQ(info["fastVpnNetworkInterfaces"].dump(),
            R"({"lumora-va":[{"ip":"192.0.2.1","mask":"24"}],"lumora-vb":[{"ip":"192.0.2.2","mask":"24"}]})");
}

}  // namespace
}  // namespace lumora::app::local_access::api_test

int main(int argc, char** argv) {
  namespace netns = lumora::testing::netns;
  if (!netns::OnlyListing(argc, argv) && netns::EnterTestNetwork())
    (void)lumora::app::local_access::api_test::AddInterfaces();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
