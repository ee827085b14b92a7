#include "netconfig/network/network.hpp"
#include "netconfig/network/inventory.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_launcher/run_process.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::netconfig::network {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(MaskPrefixLength, Table) {
  struct Case {
    std::array<unsigned char, 4> mask;
    int want;
  };
  const Case cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},     {{255, 255, 240, 0}, 20},
      {{255, 0, 255, 0}, 0},    {{255, 255, 255, 254}, 31}, {{254, 255, 0, 0}, 0}, {{128, 0, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskPrefixLength(c.mask.data(), c.mask.size()), c.want)
        << int(c.mask[0]) << "." << int(c.mask[1]) << "." << int(c.mask[2]) << "." << int(c.mask[3]);
  }
}

TEST(ParseMacAddresses, KeepsOnlySixGroupLinesLowerCased) {
  EXPECT_THAT(parseMacAddresses("AA-BB-CC-DD-EE-FF\n52:54:00:12:34:56\naa:bb:cc:dd:ee\n"
                                "00:00:00:00:00:00:00\n\n 11:22:33:44:55:66\nzz:bb:cc:dd:ee:ff"),
              ElementsAre("aa:bb:cc:dd:ee:ff", "52:54:00:12:34:56"));
  EXPECT_THAT(parseMacAddresses(""), IsEmpty());
}

NativeInterface Up(std::string name) {
  return NativeInterface{.name = std::move(name),
                         .up = true,
                         .loopback = false,
                         .hardwareAddress = "02:00:00:00:00:01",
                         .subnets = {{.Ip = "192.0.2.1", .Mask = "24"}}};
}

TEST(ShouldExposeNativeInterface, Table) {
  testing::test_support::TempDir sys;
  ASSERT_TRUE(sys.ok());
  // A TAP device: has tun_flags.
  testing::test_support::WriteFileWithParents(sys.path() / "tap0" / "tun_flags", "0x1002\n");
  struct Case {
    NativeInterface iface;
    bool want;
  };
  NativeInterface down = Up("eth1");
  down.up = false;
  NativeInterface loop = Up("lo");
  loop.loopback = true;
  NativeInterface noIPv4 = Up("eth2");
  noIPv4.subnets.clear();
  const Case cases[] = {
      {Up("eth0"), true},
      {Up("wlan0"), true},
      {Up("br-lan"), true},
      {Up("br-0123456789ab"), false},
      {Up("BR-0123456789AB"), false},
      {Up("br-0123456789a"), true},
      {Up("docker0"), false},
      {Up(" Docker1"), false},
      {Up("veth1a2b3c"), false},
      {Up("VETH0"), false},
      {Up("tap0"), false},
      {Up("   "), false},
      {down, false},
      {loop, false},
      {noIPv4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldExposeNativeInterface(c.iface, sys.str()), c.want) << "'" << c.iface.name << "'";
  }
}

TEST(MergeNativeInterfaces, AddsKernelOnlyEntriesAndKeepsExistingOnes) {
  testing::test_support::TempDir sys;
  ASSERT_TRUE(sys.ok());
  testing::test_support::LogCapture logs;
  Inventory inventory;
  foundation::network_records::NetworkInterface managed;
  managed.Name = "eth0";
  managed.Type = "ethernet";
  managed.Managed = true;
  inventory["eth0"] = managed;

  NativeInterface wifi = Up("wlan0");
  wifi.subnets.push_back({.Ip = "198.51.100.7", .Mask = "16"});
  const auto added =
      mergeNativeInterfaces(inventory, {Up("eth0"), wifi, Up("docker0"), Up("br-lan")}, sys.str());
  EXPECT_THAT(added, ElementsAre("wlan0", "br-lan"));
  ASSERT_EQ(inventory.size(), 3u);
  EXPECT_TRUE(inventory["eth0"].Managed) << "an existing entry is not replaced";

  const foundation::network_records::NetworkInterface& w = inventory["wlan0"];
  EXPECT_EQ(w.Name, "wlan0");
  EXPECT_EQ(w.InterfaceName, "wlan0");
  EXPECT_EQ(w.Type, "ethernet");
  EXPECT_EQ(w.State, 100u);
  EXPECT_EQ(w.StateText, "active");
  EXPECT_EQ(w.StateReason, 0u);
  EXPECT_EQ(w.MacAddress, "02:00:00:00:00:01");
  EXPECT_TRUE(w.Path.empty());
  EXPECT_FALSE(w.ActiveConnection.has_value());
  EXPECT_TRUE(w.Ip4Connectivity);
  EXPECT_FALSE(w.Managed);
  EXPECT_THAT(w.Subnets, ElementsAre(foundation::network_records::Subnet{"192.0.2.1", "24"},
                                     foundation::network_records::Subnet{"198.51.100.7", "16"}));

  // The notice names the added interfaces in byte order, once per process.
  EXPECT_TRUE(
      logs.HasLine("info",
                   "NetworkManager does not manage interface(s) br-lan, wlan0; exposing kernel network "
                   "information without profile editing"));
  Inventory again;
  EXPECT_THAT(mergeNativeInterfaces(again, {Up("eth9")}, sys.str()), ElementsAre("eth9"));
  EXPECT_EQ(logs.Count("NetworkManager does not manage"), 1);
}

TEST(NativeMacAddress, ListsOnlyInterfacesWithADeviceLink) {
  testing::test_support::TempDir sys;
  ASSERT_TRUE(sys.ok());
  const fs::path root = sys.path();
  const auto card = [&root](const std::string& name, const std::string& address, bool device) {
    testing::test_support::WriteFileWithParents(root / name / "address", address);
    if (device) fs::create_directory_symlink(root, root / name / "device");
  };
  card("eth1", "52:54:00:AB:CD:EF\n", true);
  card("eth0", "52:54:00:12:34:56\n", true);
  card("lo", "00:00:00:00:00:00\n", false);
  card("veth0", "02:42:ac:11:00:02\n", false);
  card("wwan0", "\n", true);
  card("ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0b:6b:41\n", true);
  auto macs = getNativeMacAddress(sys.str());
  ASSERT_TRUE(macs) << macs.error().message();
  EXPECT_THAT(*macs, ElementsAre("52:54:00:12:34:56", "52:54:00:ab:cd:ef"));

  EXPECT_FALSE(getNativeMacAddress((root / "missing").string()));
}

TEST(NativeMacAddress, MachineCardsAreLowerCaseColonSeparated) {
  auto macs = getNativeMacAddress();
  ASSERT_TRUE(macs) << macs.error().message();
  for (const std::string& m : *macs) {
    EXPECT_THAT(m, ::testing::MatchesRegex("([0-9a-f]{2}:){5}[0-9a-f]{2}"));
  }
}

TEST(NativeInterfaces, MachineListHasLoopbackButInventoryHidesIt) {
  auto names = NativeInterfaceNames();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_THAT(*names, Contains("lo"));

  auto listed = listNativeInterfaces();
  ASSERT_TRUE(listed) << listed.error().message();
  const auto lo = std::find_if(listed->begin(), listed->end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, listed->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_THAT(lo->subnets, Contains(foundation::network_records::Subnet{"127.0.0.1", "8"}));

  const Inventory inventory = GetNativeInterfaces();
  EXPECT_FALSE(inventory.contains("lo"));
  for (const auto& [name, entry] : inventory) {
    EXPECT_FALSE(entry.Subnets.empty()) << name;
    EXPECT_EQ(entry.Type, "ethernet") << name;
  }
}

// A network namespace with a veth pair; removed at the end.
class VethNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    if (!fs::exists("/usr/sbin/ip") && !fs::exists("/sbin/ip") && !fs::exists("/usr/bin/ip")) {
      GTEST_SKIP() << "the ip command (iproute2) is not installed";
    }
    name_ = "lumora-net-" + std::to_string(::getpid());
    ASSERT_TRUE(Ip({"netns", "add", name_}));
    created_ = true;
    ASSERT_TRUE(Ip({"-n", name_, "link", "add", "lmtest0", "type", "veth", "peer", "name", "vethlm0"}));
    ASSERT_TRUE(Ip({"-n", name_, "link", "set", "lmtest0", "address", "02:AA:bb:00:00:01"}));
    ASSERT_TRUE(Ip({"-n", name_, "addr", "add", "192.0.2.1/24", "dev", "lmtest0"}));
    ASSERT_TRUE(Ip({"-n", name_, "addr", "add", "192.0.2.129/25", "dev", "lmtest0"}));
    ASSERT_TRUE(Ip({"-n", name_, "addr", "add", "2001:db8::1/64", "dev", "lmtest0"}));
    ASSERT_TRUE(Ip({"-n", name_, "addr", "add", "192.0.2.2/24", "dev", "vethlm0"}));
    ASSERT_TRUE(Ip({"-n", name_, "link", "set", "lmtest0", "up"}));
    ASSERT_TRUE(Ip({"-n", name_, "link", "set", "vethlm0", "up"}));
    ASSERT_TRUE(Ip({"-n", name_, "link", "set", "lo", "up"}));
  }
  void TearDown() override {
    if (created_) (void)Ip({"netns", "delete", name_});
  }

  static bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto out = platform::process_launcher::RunProcess(args, {.timeout = 20s});
    if (!out || !out->Success()) {
      ADD_FAILURE() << "ip failed: " << (out ? out->output : out.error().message());
      return false;
    }
    return true;
  }

  // Runs fn on a thread that has entered the namespace.
  template <typename F>
  auto InNamespace(F fn) -> decltype(fn()) {
    auto task = std::packaged_task<decltype(fn())()>([this, &fn] {
      const std::string path = "/run/netns/" + name_;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << path;
      EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      return fn();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
  }

  std::string name_;
  bool created_ = false;
};

TEST_F(VethNamespace, KernelInventoryListsTheVethEndWithItsSubnetsAndMac) {
  const Inventory inventory = InNamespace([] { return GetNativeInterfaces(); });
  ASSERT_EQ(inventory.size(), 1u) << "lo and the veth-named end are hidden";
  const auto it = inventory.find("lmtest0");
  ASSERT_NE(it, inventory.end());
  EXPECT_EQ(it->second.MacAddress, "02:aa:bb:00:00:01");
  EXPECT_THAT(it->second.Subnets, ElementsAre(foundation::network_records::Subnet{"192.0.2.1", "24"},
                                              foundation::network_records::Subnet{"192.0.2.129", "25"}));
  EXPECT_EQ(it->second.StateText, "active");

  const auto names = InNamespace([] { return NativeInterfaceNames(); });
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("lo", "lmtest0", "vethlm0"));
  EXPECT_EQ(names->front(), "lo") << "index order";
}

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
}  // namespace lumora::netconfig::network
