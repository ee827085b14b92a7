// The networks a fast VPN server may share, read from the kernel's real
// interface inventory inside a network namespace of the test program: the
// TAP device's name and a hidden interface are listed by the inventory, and
// left out of what a page is offered.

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

using foundation::network_records::Subnet;
namespace netns = testing::netns;

class SharedNetworksInNamespaceTest : public ApiTest {};

TEST_F(SharedNetworksInNamespaceTest, KernelInventoryListsTheTapDeviceAndTheHiddenOneThePageGetsNeither) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  // A pair of its own: "zkl0" carries the TAP device's name (a veth here,
  // which the inventory does not hide the way it hides a real TAP device).
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "zkl0", "type", "veth", "peer", "name", "hid0"},
           {"ip", "addr", "add", "10.66.0.1/24", "dev", "zkl0"},
           {"ip", "addr", "add", "10.67.0.1/16", "dev", "hid0"},
           {"ip", "link", "set", "zkl0", "up"},
           {"ip", "link", "set", "hid0", "up"},
       }) {
    ASSERT_TRUE(netns::detail::RunProgram(step)) << step[3];
  }
  auto kernel = std::make_shared<netconfig::network::KernelNetworkInventory>();
  auto listed = kernel->Interfaces();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->contains("zkl0"));
  ASSERT_TRUE(listed->contains("hid0"));

  Start({.preferences = [](foundation::preferences::Preferences& p) { p.HiddenNetworkInterfaces = "hid0"; },
         .network = kernel});
  const std::map<std::string, std::vector<Subnet>> expected = {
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
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
