#include "app/host_scan/host_scan.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/netns/netns.hpp"
#include "testing/reverse_dns/reverse_dns.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::host_scan {
namespace {

namespace fs = std::filesystem;
namespace netns = testing::netns;
using namespace std::chrono_literals;
using netconfig::network::NativeInterface;
using testing::test_support::Eventually;
using testing::test_support::Scaled;

constexpr auto kDeadline = 20s;

NativeInterface Iface(std::string name, std::vector<foundation::network_records::Subnet> subnets) {
  NativeInterface i;
  i.name = std::move(name);
  i.up = true;
  i.subnets = std::move(subnets);
  return i;
}

// The interfaces the scans of these tests see.
std::vector<NativeInterface> System() {
  return {
      Iface("eth0", {{"10.0.0.1", "24"}}),
      Iface("eth1", {{"10.1.0.1", "24"}, {"10.1.1.1", "16"}}),
      Iface("eth2", {{"10.2.0.1", "24"}}),
      Iface("wlan0", {}),
  };
}

// An nmap report of `hosts` (the elements of each host).
std::string Report(const std::vector<std::string>& hosts) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE nmaprun>\n<nmaprun scanner=\"nmap\" "
      "version=\"7.93\">\n";
  for (const std::string& h : hosts) out += "<host><status state=\"up\"/>" + h + "</host>\n";
  return out + "<runstats><finished exit=\"success\"/></runstats>\n</nmaprun>\n";
}

std::string Ipv4(std::string_view ip) {
  return "<address addr=\"" + std::string(ip) + "\" addrtype=\"ipv4\"/>";
}
std::string Mac(std::string_view mac, std::string_view vendor) {
  return "<address addr=\"" + std::string(mac) + "\" addrtype=\"mac\" vendor=\"" + std::string(vendor) +
         "\"/>";
}
std::string Names(const std::vector<std::string>& names) {
  std::string out = "<hostnames>";
  for (const std::string& n : names) out += "<hostname name=\"" + n + "\" type=\"PTR\"/>";
  return out + "</hostnames>";
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A scan on a thread of its own; stopped and joined at the end of the test
// whatever happened.
class Background {
 public:
  Background(HostScanner& scanner, std::vector<std::string> names) : scanner_(scanner) {
    std::packaged_task<Status()> task(
        [&scanner, names = std::move(names)] { return scanner.DiscoverDevices(names); });
    result_ = task.get_future();
    thread_ = std::jthread(std::move(task));
  }
  ~Background() {
    scanner_.StopDiscoverDevices();
    thread_ = {};
  }
  // The scan's outcome once it ended within the deadline.
  std::optional<Status> Outcome(std::chrono::milliseconds deadline = Scaled(kDeadline)) {
    if (result_.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  HostScanner& scanner_;
  std::future<Status> result_;
  std::jthread thread_;
};

// The scanner with an nmap stand-in first on PATH: each run does what the
// test wrote for the first network it is given.
class HostScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_.Add(kNmapProgram, "n=$(printf %s \"$6\" | tr / _)\n. " + work_.str() + "/\"$n\"\n");
  }

  // What nmap does when it scans `network` first (shell text).
  void OnNetwork(std::string_view network, std::string_view body) {
    std::string name(network);
    std::replace(name.begin(), name.end(), '/', '_');
    testing::test_support::WriteFile(work_.path() / name, body);
  }
  // nmap prints `report` for `network`.
  void Reports(std::string_view network, const std::string& report) {
    testing::test_support::WriteFile(
        work_.path() / ("report-" + std::string(network.substr(0, network.find('/')))), report);
    OnNetwork(network,
              "cat " + work_.File("report-" + std::string(network.substr(0, network.find('/')))) + "\n");
  }
  // The shell text that marks the run as started (its process id in
  // `marker`) and waits for `release`, at most 30 s.
  std::string Blocks(std::string_view marker, std::string_view release = "never") {
    return "echo $$ > " + work_.File(marker) + "\nfor i in $(seq 3000); do [ -e " + work_.File(release) +
           " ] && break; sleep 0.01; done\n";
  }
  pid_t MarkedPid(std::string_view marker) {
    const std::string text = testing::test_support::ReadFile(work_.path() / marker);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  bool WaitMarked(std::string_view marker) {
    return Eventually([&] { return MarkedPid(marker) > 0; }, Scaled(kDeadline));
  }
  void Release(std::string_view release) { testing::test_support::WriteFile(work_.path() / release, ""); }

  std::unique_ptr<HostScanner> Scanner(std::stop_token app = {}) {
    return std::make_unique<HostScanner>(app, platform::process_launcher::SystemLauncher(),
                                         [this]() -> lumora::Result<std::vector<NativeInterface>> {
                                           if (!listing_) return listing_.error();
                                           return *listing_;
                                         });
  }

  lumora::Result<std::vector<NativeInterface>> listing_ = System();
  testing::stand_ins::StandIns stand_ins_;
  testing::test_support::TempDir work_;
  testing::test_support::LogCapture logs_;
  testing::test_support::ScopedEnv path_ = stand_ins_.OnPath();
};

TEST(GetSubnetsTest, RequestedInterfacesInOrderWithTheirIpv4Networks) {
  const std::vector<NativeInterface> system = {
      Iface("eth0", {{"192.168.1.10", "24"}, {"10.9.0.1", "8"}}),
      Iface("eth1", {{"172.16.0.2", "16"}}),
      Iface("lo6", {}),
      // IPv4-mapped forms keep the IPv6 mask's width; a width that cannot
      // be one is left out.
      Iface("mapped", {{"10.3.0.5", "120"}, {"10.4.0.5", "64"}, {"10.5.0.5", "x"}, {"", "24"}}),
  };
  const std::vector<std::pair<std::vector<std::string>, std::vector<InterfaceNetworks>>> cases = {
      {{"eth1", "eth0"}, {{"eth1", {"172.16.0.2/16"}}, {"eth0", {"192.168.1.10/24", "10.9.0.1/8"}}}},
      {{"eth9", "eth0", "lo6", "eth0", ""}, {{"eth0", {"192.168.1.10/24", "10.9.0.1/8"}}}},
      {{"mapped"}, {{"mapped", {"10.3.0.5/24"}}}},
      {{"ETH0", "eth0 "}, {}},
      {{}, {}},
  };
  for (const auto& [names, want] : cases)
    EXPECT_EQ(getSubnets(system, names), want) << ::testing::PrintToString(names);
  EXPECT_EQ(
      ScanCommand({"eth1", {"10.1.0.1/24", "10.1.1.1/16"}}),
      (std::vector<std::string>{"nmap", "-sn", "-T4", "-PR", "-oX", "-", "10.1.0.1/24", "10.1.1.1/16"}));
}

TEST_F(HostScanTest, AReportBecomesTheListOfItsInterface) {
  Reports("10.0.0.1/24", Report({Ipv4("10.0.0.5") + Mac("00:11:22:33:44:55", "Acme") + Names({"printer"}),
                                 Ipv4("10.0.0.6") + Mac("aa:aa:aa:aa:aa:aa", "Old") + Ipv4("10.0.0.7") +
                                     Mac("bb:bb:bb:bb:bb:bb", "New") + Names({"first", "second"}),
                                 Mac("cc:cc:cc:cc:cc:cc", "Mac Only")}));
  auto scanner = Scanner();
  EXPECT_FALSE(scanner->DiscoveredDevices()) << "no list before the first scan";
  ASSERT_TRUE(scanner->DiscoverDevices({"eth0"}));
  EXPECT_EQ(scanner->DiscoveredDevices(),
            (std::vector<DiscoveredDevice>{{"10.0.0.5", "00:11:22:33:44:55", "Acme", "printer", "eth0"},
                                           {"10.0.0.7", "bb:bb:bb:bb:bb:bb", "New", "first", "eth0"}}));
  EXPECT_FALSE(scanner->DiscoveringDevices());
}

TEST_F(HostScanTest, OneRunPerKnownInterfaceWithItsNetworks) {
  foundation::logger::SetDebug(true);
  Reports("10.1.0.1/24", Report({Ipv4("10.1.0.9")}));
  auto scanner = Scanner();
  ASSERT_TRUE(scanner->DiscoverDevices({"eth1", "eth9", "wlan0", "eth1"}));
  foundation::logger::SetDebug(false);
  EXPECT_EQ(stand_ins_.Calls(kNmapProgram),
            (std::vector<testing::stand_ins::Call>{
                {"-sn", "-T4", "-PR", "-oX", "-", "10.1.0.1/24", "10.1.1.1/16"}}));
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.1.0.9", "", "", "", "eth1"}}));
  EXPECT_TRUE(logs_.HasLine("debug", "nmap -sn -T4 -PR -oX - 10.1.0.1/24 10.1.1.1/16")) << logs_.Text();

  // Nothing left to scan: the scan ends at once with an empty list.
  ASSERT_TRUE(scanner->DiscoverDevices({"eth9", "wlan0"}));
  EXPECT_EQ(scanner->DiscoveredDevices(), std::vector<DiscoveredDevice>{});
  EXPECT_EQ(stand_ins_.Calls(kNmapProgram).size(), 1u);
}

TEST_F(HostScanTest, AFailedInterfaceLosesOnlyItsOwnHosts) {
  Reports("10.0.0.1/24", Report({Ipv4("10.0.0.5")}));
  OnNetwork("10.1.0.1/24", "printf '\\033[31mfailed\\nsecond line'; exit 1\n");
  OnNetwork("10.2.0.1/24", "printf '<nmaprun><host>'\n");
  Reports("10.9.0.1/24", "<scan/>");
  listing_->push_back(Iface("eth9", {{"10.9.0.1", "24"}}));
  auto scanner = Scanner();
  ASSERT_TRUE(scanner->DiscoverDevices({"eth0", "eth1", "eth2", "eth9"}));
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.0.0.5", "", "", "", "eth0"}}));
  EXPECT_TRUE(logs_.HasLine("error", "nmap on eth1: exit status 1: \\x1b[31mfailed\\nsecond line"))
      << logs_.Text();
  EXPECT_TRUE(
      logs_.HasLine("error", "nmap on eth2: cannot read the nmap report: Start-end tags mismatch at byte 14"))
      << logs_.Text();
  EXPECT_TRUE(logs_.HasLine(
      "error", "nmap on eth9: cannot read the nmap report: root element \\\"scan\\\", want \\\"nmaprun\\\""))
      << logs_.Text();
  EXPECT_EQ(logs_.Text().find('\033'), std::string::npos) << "control characters reach the log";
}

TEST_F(HostScanTest, WithoutNmapTheListIsEmptyAndTheNextScanRuns) {
  Reports("10.0.0.1/24", Report({Ipv4("10.0.0.5")}));
  testing::test_support::TempDir empty;
  auto scanner = Scanner();
  {
    testing::test_support::ScopedEnv path("PATH", empty.str().c_str());
    ASSERT_TRUE(scanner->DiscoverDevices({"eth0"}));
  }
  EXPECT_EQ(scanner->DiscoveredDevices(), std::vector<DiscoveredDevice>{});
  EXPECT_FALSE(scanner->DiscoveringDevices());
  EXPECT_TRUE(logs_.HasLine("error", "nmap on eth0: exec nmap: no such file or directory")) << logs_.Text();

  ASSERT_TRUE(scanner->DiscoverDevices({"eth0"}));
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.0.0.5", "", "", "", "eth0"}}));
}

TEST_F(HostScanTest, AFailedListingIsTheErrorAndKeepsTheList) {
  Reports("10.0.0.1/24", Report({Ipv4("10.0.0.5")}));
  auto scanner = Scanner();
  ASSERT_TRUE(scanner->DiscoverDevices({"eth0"}));
  listing_ = Fail("getifaddrs failed");
  Status failed = scanner->DiscoverDevices({"eth0"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "getifaddrs failed");
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.0.0.5", "", "", "", "eth0"}}));
  EXPECT_FALSE(scanner->DiscoveringDevices());
  EXPECT_EQ(stand_ins_.Calls(kNmapProgram).size(), 1u);
}

TEST_F(HostScanTest, StopEndsTheRunningProcesses) {
  OnNetwork("10.0.0.1/24", Blocks("eth0.pid"));
  OnNetwork("10.1.0.1/24", Blocks("eth1.pid"));
  auto scanner = Scanner();
  Background scan(*scanner, {"eth0", "eth1"});
  ASSERT_TRUE(WaitMarked("eth0.pid") && WaitMarked("eth1.pid"));
  EXPECT_TRUE(scanner->DiscoveringDevices());
  scanner->StopDiscoverDevices();
  EXPECT_FALSE(scanner->DiscoveringDevices()) << "the canceller clears the mark";
  auto result = scan.Outcome();
  ASSERT_TRUE(result) << "the scan did not end";
  EXPECT_TRUE(*result);
  EXPECT_TRUE(ProcessGone(MarkedPid("eth0.pid")));
  EXPECT_TRUE(ProcessGone(MarkedPid("eth1.pid")));
  EXPECT_EQ(scanner->DiscoveredDevices(), std::vector<DiscoveredDevice>{});
  // Without a scan, a stop does nothing.
  scanner->StopDiscoverDevices();
  EXPECT_FALSE(scanner->DiscoveringDevices());
}

TEST_F(HostScanTest, TheEndOfTheApplicationContextEndsAScan) {
  OnNetwork("10.0.0.1/24", Blocks("eth0.pid"));
  std::stop_source app;
  auto scanner = Scanner(app.get_token());
  Background scan(*scanner, {"eth0"});
  ASSERT_TRUE(WaitMarked("eth0.pid"));
  app.request_stop();
  auto result = scan.Outcome();
  ASSERT_TRUE(result) << "the scan did not end";
  EXPECT_TRUE(*result);
  EXPECT_TRUE(ProcessGone(MarkedPid("eth0.pid")));
  EXPECT_FALSE(scanner->DiscoveringDevices());
  // Once the application has ended, no nmap starts any more.
  ASSERT_TRUE(scanner->DiscoverDevices({"eth0"}));
  EXPECT_EQ(stand_ins_.Calls(kNmapProgram).size(), 1u);
}

TEST_F(HostScanTest, ASecondRequestDuringAScanStartsAndChangesNothing) {
  Reports("10.2.0.1/24", Report({Ipv4("10.2.0.5")}));
  OnNetwork("10.0.0.1/24",
            Blocks("eth0.pid", "eth0.release") + "cat <<'EOF'\n" + Report({Ipv4("10.0.0.5")}) + "EOF\n");
  Reports("10.1.0.1/24", Report({Ipv4("10.1.0.5")}));
  auto scanner = Scanner();
  Background scan(*scanner, {"eth0", "eth2"});
  ASSERT_TRUE(WaitMarked("eth0.pid"));
  // eth2's hosts arrive while eth0's nmap still runs.
  const std::vector<DiscoveredDevice> partial = {{"10.2.0.5", "", "", "", "eth2"}};
  ASSERT_TRUE(Eventually([&] { return scanner->DiscoveredDevices() == partial; }, Scaled(kDeadline)));

  EXPECT_TRUE(scanner->DiscoverDevices({"eth1"}));
  EXPECT_EQ(scanner->DiscoveredDevices(), partial);
  EXPECT_TRUE(scanner->DiscoveringDevices());
  EXPECT_EQ(stand_ins_.Calls(kNmapProgram).size(), 2u) << "a second scan started";

  Release("eth0.release");
  auto result = scan.Outcome();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.2.0.5", "", "", "", "eth2"},
                                                                         {"10.0.0.5", "", "", "", "eth0"}}));
  EXPECT_FALSE(scanner->DiscoveringDevices());
}

TEST_F(HostScanTest, ACancelledScanAddsNothingToTheNextOne) {
  // The first scan's nmap has written its whole report when it is stopped.
  OnNetwork("10.0.0.1/24", "cat <<'EOF'\n" + Report({Ipv4("10.0.0.5")}) + "EOF\n" + Blocks("eth0.pid"));
  Reports("10.2.0.1/24", Report({Ipv4("10.2.0.5")}));
  auto scanner = Scanner();
  Background first(*scanner, {"eth0"});
  ASSERT_TRUE(WaitMarked("eth0.pid"));
  scanner->StopDiscoverDevices();
  // The next scan starts at once, whether or not the first has unwound.
  ASSERT_TRUE(scanner->DiscoverDevices({"eth2"}));
  auto result = first.Outcome();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.2.0.5", "", "", "", "eth2"}}));
  EXPECT_EQ(stand_ins_.Calls(kNmapProgram).size(), 2u);

  // A scan that outlives its stop never clears the mark of the next one.
  OnNetwork("10.2.0.1/24",
            Blocks("eth2.pid", "eth2.release") + "cat " + work_.File("report-10.2.0.1") + "\n");
  OnNetwork("10.0.0.1/24", Blocks("eth0-again.pid"));
  {
    Background old(*scanner, {"eth0"});
    ASSERT_TRUE(WaitMarked("eth0-again.pid"));
    scanner->StopDiscoverDevices();
    Background next(*scanner, {"eth2"});
    ASSERT_TRUE(WaitMarked("eth2.pid"));
    ASSERT_TRUE(old.Outcome());
    EXPECT_TRUE(scanner->DiscoveringDevices()) << "the stopped scan cleared the running one's mark";
    Release("eth2.release");
    ASSERT_TRUE(next.Outcome());
  }
  EXPECT_EQ(scanner->DiscoveredDevices(), (std::vector<DiscoveredDevice>{{"10.2.0.5", "", "", "", "eth2"}}));
}

// ------------------------------------------------------ the real program

// nmap's own vendor of a MAC address prefix, from its table.
std::string NmapVendor(std::string_view mac) {
  std::string prefix;
  for (const char c : mac.substr(0, 8)) {
    if (c != ':') prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::istringstream table(testing::test_support::ReadFile("/usr/share/nmap/nmap-mac-prefixes"));
  for (std::string line; std::getline(table, line);) {
    if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0 &&
        line[prefix.size()] == ' ')
      return line.substr(prefix.size() + 1);
  }
  return {};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(RealHostScanTest, FindsThePeerWithItsAddressesVendorAndName) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS();
  if (::access("/usr/bin/nmap", X_OK) != 0) GTEST_SKIP() << "nmap is not installed";
  std::string problem;
  auto peer = netns::PeerNetwork::Create(&problem);
  ASSERT_TRUE(peer) << problem;
  auto dns =
      testing::reverse_dns::ReverseDns::Start({{netns::PeerNetwork::kPeerAddress, "printer.test"}}, &problem);
  ASSERT_TRUE(dns) << problem;
  const std::string vendor = NmapVendor(netns::PeerNetwork::kPeerMac);
  ASSERT_FALSE(vendor.empty()) << "nmap's table names no vendor for " << netns::PeerNetwork::kPeerMac;

  HostScanner scanner({}, platform::process_launcher::SystemLauncher());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(scanner.DiscoverDevices({netns::PeerNetwork::kHostInterface, "lumora-none"}));
  const auto took = std::chrono::steady_clock::now() - start;
  auto devices = scanner.DiscoveredDevices();
  ASSERT_TRUE(devices);
  const auto it = std::find_if(devices->begin(), devices->end(), [](const DiscoveredDevice& d) {
    return d.ip == netns::PeerNetwork::kPeerAddress;
  });
  ASSERT_NE(it, devices->end()) << ::testing::PrintToString(devices->size()) << " hosts, not the peer";
  EXPECT_EQ(Lower(it->macAddress), netns::PeerNetwork::kPeerMac);
  EXPECT_EQ(it->vendor, vendor);
  EXPECT_EQ(it->hostname, "printer.test");
  EXPECT_EQ(it->networkInterface, netns::PeerNetwork::kHostInterface);
  // Every host found is on the peer link.
  for (const DiscoveredDevice& d : *devices) {
    EXPECT_TRUE(d.ip.starts_with("198.51.100.")) << d.ip;
    EXPECT_EQ(d.networkInterface, netns::PeerNetwork::kHostInterface);
  }
  EXPECT_LT(took, Scaled(kDeadline)) << "reverse look-ups waited for a server";
}

}  // namespace
}  // namespace lumora::app::host_scan

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) {
    lumora::testing::netns::EnterTestNetwork();
    lumora::testing::stand_ins::EnterPrivateMounts();
  }
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
