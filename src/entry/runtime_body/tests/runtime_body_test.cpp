#include "entry/runtime_body/network_inventory.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumora::runtime_body {
namespace {

using ::testing::Contains;

// The core's view of the machine: the loopback device is a system interface
// but never an inventory entry; every entry carries prefix-length masks.
TEST(KernelNetworkInventory, ServesTheCoreFromTheKernel) {
  KernelNetworkInventory inventory;
  auto names = inventory.InterfaceNames();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(*names, Contains("lo"));

  auto interfaces = inventory.Interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  EXPECT_FALSE(interfaces->contains("lo"));
  for (const auto& [name, subnets] : *interfaces) {
    EXPECT_FALSE(subnets.empty()) << name;
    for (const auto& s : subnets) {
      EXPECT_TRUE(!s.Mask.empty() && std::all_of(s.Mask.begin(), s.Mask.end(), ::isdigit)) << s.Mask;
    }
  }
  EXPECT_TRUE(inventory.NativeMacAddresses());
}

}  // namespace
}  // namespace lumora::runtime_body
