// Local discovery between two runtimes in two network namespaces: the test
// build of zk-lumora-runtime runs inside the peer namespace (198.51.100.2/29;
// it cannot reach the test cloud from there and stays unregistered, id 0),
// and a search from the test's own namespace (198.51.100.1/29 beside
// 192.0.2.0/24), over the kernel's interface inventory, finds it with the
// subnet it answered from verified. Needs root; skipped otherwise.

#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/discovery/discovery.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "netconfig/network/inventory.hpp"
#include "runtime_harness.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/udp_peer/udp_peer.hpp"

namespace {

using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::lumora::testing::netns::PeerNetwork;
using ::lumora::testing::test_support::Eventually;
using ::lumora::testing::test_support::Scaled;
using namespace std::chrono_literals;
namespace app = ::lumora::app;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr const char* kNsenter = "/usr/bin/nsenter";
// Both namespaces are the test's own.
constexpr std::uint16_t kPort = 8830;

TEST(NearRuntimeDiscovery, ARuntimeInThePeerNamespaceIsFoundWithItsSubnetVerified) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  std::string problem;
  auto peer = PeerNetwork::Create(&problem);
  ASSERT_NE(peer, nullptr) << problem;

  ScratchDir dir("near-runtime-");
  RuntimeProcess runtime(kNsenter, dir);
  auto argv = peer->Wrap({kExecutable});
  argv.erase(argv.begin());  // nsenter itself is the executable
  ASSERT_TRUE(runtime.Spawn(argv, {"UDP_BROADCAST_PORT=" + std::to_string(kPort)}));
  ASSERT_TRUE(runtime.AwaitOutput(std::regex("Starting UDP broadcast server at port :8830")))
      << runtime.Output();
  // The main web server's port, once it listens.
  const auto webPort = runtime.AwaitOutput(
      std::regex(R"(Starting web server \(TLS=true, local UI: http://localhost:(\d+)\))"));
  ASSERT_TRUE(webPort) << runtime.Output();
  ASSERT_TRUE(lumora::testing::udp_peer::WaitUntilBound(kPort, Scaled(10s), peer->NamespacePath()))
      << runtime.Output();

  // The searcher: the production discovery over the kernel's inventory of
  // this namespace. It does not describe itself, so it answers nobody.
  // In the process's order: the io threads end first, then the pool.
  lumora::foundation::io_threads::ThreadJoiner threads;
  lumora::foundation::io_threads::BoundedBlockingPool pool(2, 16);
  lumora::foundation::io_threads::IoThreads io(2);
  app::DiscoveryConfig config;
  config.Port = std::to_string(kPort);
  config.Describe = [] {
    return lumora::Result<app::NearRuntime>(lumora::Error("the searcher keeps quiet"));
  };
  config.Network = std::make_shared<lumora::netconfig::network::KernelNetworkInventory>();
  config.Clock = lumora::foundation::clock::SystemClock();
  config.Io = &io.io();
  config.Blocking = &pool;
  config.Threads = &threads;
  auto searcher = app::discovery::NearRuntimeDiscovery::New(config);
  ASSERT_NE(searcher, nullptr);
  searcher->Start();
  ASSERT_TRUE(lumora::testing::udp_peer::WaitUntilBound(kPort, Scaled(5s)));

  ASSERT_TRUE(searcher->SearchNearRuntimes());
  const bool found = Eventually(
      [&] {
        auto table = searcher->NearRuntimes();
        return table && table->contains(0);
      },
      Scaled(15s));
  ASSERT_TRUE(found) << runtime.Output();
  const app::NearRuntime record = searcher->NearRuntimes()->at(0);
  EXPECT_EQ(record.id, 0) << "not registered";
  EXPECT_THAT(record.version, ::testing::MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+)"));
  EXPECT_THAT(record.systemInfo, ::testing::HasSubstr(R"("os":"linux )"));
  EXPECT_EQ(record.webServerPort, std::stoi(*webPort));
  EXPECT_TRUE(record.sslEnabled);
  ASSERT_TRUE(record.networkInterfaces.contains(PeerNetwork::kPeerInterface)) << runtime.Output();
  const auto& subnets = record.networkInterfaces.at(PeerNetwork::kPeerInterface);
  ASSERT_TRUE(subnets.contains(PeerNetwork::kPeerAddress));
  const app::VerifiedSubnet& subnet = subnets.at(PeerNetwork::kPeerAddress);
  EXPECT_EQ(subnet.Ip, PeerNetwork::kPeerAddress);
  EXPECT_EQ(subnet.Mask, std::to_string(PeerNetwork::kPrefix));
  EXPECT_TRUE(subnet.verified) << "the answer came from that address";
  // The runtime only sees its own side.
  EXPECT_EQ(record.networkInterfaces.size(), 1u);

  searcher->StopSearch();
  searcher->Stop();
  ASSERT_TRUE(runtime.Signal(SIGTERM));
  const auto status = runtime.AwaitExit();
  ASSERT_TRUE(status) << runtime.Output();
  EXPECT_EQ(*status, 0) << runtime.Output();
  EXPECT_THAT(runtime.Output(), ::testing::HasSubstr("Stop UDP broadcast server"));
}

}  // namespace

int main(int argc, char** argv) {
  namespace netns = lumora::testing::netns;
  if (!netns::OnlyListing(argc, argv)) (void)netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
