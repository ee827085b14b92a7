// The App's side of local discovery over real sockets, inside a network
// namespace of the test program (192.0.2.1/24 and 192.0.2.2/24) with a peer
// namespace beside it (198.51.100.1/29 here, 198.51.100.2/29 there); needs
// root, skipped otherwise. Raw sockets play the other runtimes where a test
// needs to choose what they say; in the last test a second endpoint in the
// peer namespace answers by itself. The search window runs on a fake clock.

#include "app/discovery/discovery.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/udp_peer/udp_peer.hpp"

namespace lumora::app::discovery {
namespace {

using namespace std::chrono_literals;
using foundation::network_records::Subnet;
using testing::fake_clock::FakeClock;
using testing::netns::PeerNetwork;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::udp_peer::TestSocket;
using Json = nlohmann::ordered_json;

constexpr std::uint16_t kPort = 8830;  // free: both namespaces are the test's own
constexpr const char* kHere = "192.0.2.1";
constexpr const char* kNeighbour = "192.0.2.2";
constexpr const char* kHostSide = PeerNetwork::kHostAddress;  // 198.51.100.1
constexpr const char* kPeerSide = PeerNetwork::kPeerAddress;  // 198.51.100.2

TEST(BroadcastAddressTest, ReplacesThePartsThePrefixLeavesOpen) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.10", "24", "192.168.1.255"},
      {"192.168.1.10", "20", "192.168.15.255"},
      {"198.51.100.1", "29", "198.51.100.7"},
      {"10.1.2.3", "23", "10.1.3.255"},
      {"192.168.1.10", "16", "192.168.255.255"},
      {"192.168.1.10", "8", "192.255.255.255"},
      {"192.168.1.10", "32", "192.168.1.10"},
      {"192.168.1.10", "0", "255.255.255.255"},
      {"192.168.1.10", "x", "255.255.255.255"},
      {"192.168.1.10", "255.255.255.0", "255.255.255.255"},
      {"192.168.1.10", "", "255.255.255.255"},
      {"192.168.1.10", "+24", "192.168.1.255"},
      {"192.168.1.10", "40", "192.168.1.10"},
      {"192.168.1.10", "-8", "255.255.255.255"},
      {"192.168.1.10", "99999999999999999999", "255.255.255.255"},
      {"a.b.c.d", "24", "a.b.c.255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BroadcastAddress(Subnet{c.ip, c.mask}), c.want) << c.ip << "/" << c.mask;
  }
}

// The interfaces a test gives its runtime.
class TestInventory final : public NetworkInventory {
 public:
  void Set(Result<std::map<std::string, std::vector<Subnet>>> interfaces) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(interfaces);
  }
  Result<std::vector<std::string>> NativeMacAddresses() override {
    return std::vector<std::string>{"02:00:00:00:00:01"};
  }
  Result<std::map<std::string, std::vector<Subnet>>> Interfaces() override {
    std::lock_guard lock(mu_);
    return interfaces_;
  }
  Result<std::vector<std::string>> InterfaceNames() override { return std::vector<std::string>{}; }

 private:
  std::mutex mu_;
  Result<std::map<std::string, std::vector<Subnet>>> interfaces_ =
      std::map<std::string, std::vector<Subnet>>{};
};

NearRuntime Record(std::int64_t id, std::string hostname,
                   std::map<std::string, std::map<std::string, VerifiedSubnet>> interfaces) {
  NearRuntime r;
  r.macAddress = {"02:00:00:00:00:99"};
  r.systemInfo = R"({"os":"linux arm"})";
  r.version = "1.2.3";
  r.id = id;
  r.hostname = std::move(hostname);
  r.networkInterfaces = std::move(interfaces);
  r.webServerPort = 3443;
  r.sslEnabled = true;
  return r;
}

VerifiedSubnet At(const char* ip, const char* mask = "24") { return VerifiedSubnet{{ip, mask}, false}; }

std::string Found(const NearRuntime& r) { return Json{{"type", "found"}, {"message", Json(r)}}.dump(); }

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    foundation::logger::Instance()->SetDebug(true);
    std::string problem;
    peer_ = PeerNetwork::Create(&problem);
    ASSERT_NE(peer_, nullptr) << problem;
    inventory_->Set(std::map<std::string, std::vector<Subnet>>{
        {"lumora-va", {Subnet{kHere, "24"}}},
        {PeerNetwork::kHostInterface, {Subnet{kHostSide, std::to_string(PeerNetwork::kPrefix)}}},
    });
  }
  void TearDown() override { discovery_.reset(); }

  DiscoveryConfig Config(std::function<Result<NearRuntime>()> describe) {
    DiscoveryConfig c;
    c.Port = std::to_string(kPort);
    c.Describe = std::move(describe);
    c.Network = inventory_;
    c.Clock = clock_;
    c.Io = &io_.io();
    c.Blocking = &pool_;
    c.Threads = &threads_;
    return c;
  }
  // The runtime under test in the test's namespace; it cannot describe
  // itself, so that it does not answer its own searches.
  void StartHere(std::function<Result<NearRuntime>()> describe = [] {
    return Result<NearRuntime>(Error("no device here"));
  }) {
    discovery_ = NearRuntimeDiscovery::New(Config(std::move(describe)));
    ASSERT_NE(discovery_, nullptr);
    discovery_->Start();
    ASSERT_TRUE(testing::udp_peer::WaitUntilBound(kPort, Scaled(5s)));
  }
  std::unique_ptr<TestSocket> Socket(const char* ip, std::uint16_t port, bool inPeer) {
    std::string problem;
    auto s = TestSocket::Bind(ip, port, inPeer ? peer_->NamespacePath() : "", &problem);
    EXPECT_NE(s, nullptr) << problem;
    return s;
  }
  // Waits until the runtime has logged `n` answers.
  bool AwaitAnswers(int n) {
    return Eventually([&] { return log_.Count("Found device: ") >= n; }, Scaled(10s));
  }

  LogCapture log_;
  std::unique_ptr<PeerNetwork> peer_;
  // In the process's order: the io threads end first, then the pool.
  foundation::io_threads::ThreadJoiner threads_;
  foundation::io_threads::BoundedBlockingPool pool_{2, 16};
  foundation::io_threads::IoThreads io_{2};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  std::shared_ptr<TestInventory> inventory_ = std::make_shared<TestInventory>();
  std::shared_ptr<NearRuntimeDiscovery> discovery_;
};

TEST_F(DiscoveryTest, ADiscoverIsAnsweredAtTheConfiguredPortNotTheSourcePort) {
  const NearRuntime self = Record(7, "panel", {{"lumora-pa", {{kHostSide, At(kHostSide, "29")}}}});
  auto described = std::make_shared<std::atomic<int>>(0);
  ASSERT_NO_FATAL_FAILURE(StartHere([self, described] {
    ++*described;
    return Result<NearRuntime>(self);
  }));
  // The searcher in the peer namespace sends from port 50000 and listens
  // on the discovery port.
  auto source = Socket(kPeerSide, 50000, true);
  auto listening = Socket(kPeerSide, kPort, true);
  ASSERT_TRUE(source && listening);
  ASSERT_TRUE(source->SendTo(R"({"type":"discover"})", kHostSide, kPort));
  auto answer = listening->Receive(Scaled(5s));
  ASSERT_TRUE(answer) << log_.Text();
  EXPECT_EQ(answer->ip, kHostSide);
  EXPECT_EQ(answer->port, kPort) << "answered from the listening socket";
  EXPECT_EQ(answer->payload, Found(self));
  EXPECT_FALSE(source->Receive(200ms)) << "nothing goes to the source port";
  EXPECT_EQ(described->load(), 1);
}

TEST_F(DiscoveryTest, ARuntimeThatCannotDescribeItselfDoesNotAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartHere());
  auto listening = Socket(kPeerSide, kPort, true);
  ASSERT_TRUE(listening);
  ASSERT_TRUE(listening->SendTo(R"({"type":"discover"})", kHostSide, kPort));
  ASSERT_TRUE(log_.WaitFor("  error:  no device here\n", Scaled(5s))) << log_.Text();
  EXPECT_TRUE(log_.HasLine("info", "Error retiving device info"));
  EXPECT_FALSE(listening->Receive(300ms));
}

// The first answer per id is stored; later answers with that id only mark
// verified the stored subnet at their own sender's address. Two runtimes
// that are not registered (id 0) keep the first.
TEST_F(DiscoveryTest, TheFirstAnswerPerIdWinsAndLaterAnswersVerifyTheSendersSubnet) {
  ASSERT_NO_FATAL_FAILURE(StartHere());
  // Hears the broadcast on the peer's side.
  auto peerListener = Socket("0.0.0.0", kPort, true);
  auto neighbour = Socket(kNeighbour, 0, false);
  auto peer = Socket(kPeerSide, 0, true);
  auto other = Socket(kHere, 0, false);
  ASSERT_TRUE(peerListener && neighbour && peer && other);

  EXPECT_EQ(discovery_->NearRuntimes(), std::nullopt) << "absent before the first search";
  ASSERT_TRUE(discovery_->SearchNearRuntimes());
  EXPECT_TRUE(discovery_->Searching());
  EXPECT_EQ(discovery_->NearRuntimes(), NearRuntimeTable{});
  auto discover = peerListener->Receive(Scaled(5s));
  ASSERT_TRUE(discover) << log_.Text();
  EXPECT_EQ(discover->payload, R"({"type":"discover"})");

  const auto two = std::map<std::string, std::map<std::string, VerifiedSubnet>>{
      {"eth0", {{kNeighbour, At(kNeighbour)}, {"10.9.9.9", At("10.9.9.9", "8")}}},
      {"eth1", {{kPeerSide, At(kPeerSide, "29")}}},
  };
  // The answer's own "verified" marks count for nothing.
  NearRuntime first = Record(5, "first", two);
  first.networkInterfaces["eth0"]["10.9.9.9"].verified = true;
  ASSERT_TRUE(neighbour->SendTo(Found(first), kHere, kPort));
  ASSERT_TRUE(AwaitAnswers(1));
  ASSERT_TRUE(peer->SendTo(Found(Record(5, "second", {{"eth1", {{kPeerSide, At(kPeerSide, "29")}}}})),
                           kHostSide, kPort));
  ASSERT_TRUE(AwaitAnswers(2));
  // An answer that claims another address of the stored entry, and marks
  // it verified itself: neither counts.
  NearRuntime claim = Record(5, "third", {{"eth0", {{"10.9.9.9", At(kHere, "8")}}}});
  claim.networkInterfaces["eth0"]["10.9.9.9"].verified = true;
  ASSERT_TRUE(other->SendTo(Found(claim), kHere, kPort));
  ASSERT_TRUE(AwaitAnswers(3));
  // Two unregistered runtimes.
  ASSERT_TRUE(neighbour->SendTo(Found(Record(0, "unregistered-a", {})), kHere, kPort));
  ASSERT_TRUE(peer->SendTo(Found(Record(0, "unregistered-b", {})), kHostSide, kPort));
  ASSERT_TRUE(AwaitAnswers(5));

  auto table = discovery_->NearRuntimes();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  NearRuntime want = Record(5, "first", two);
  want.networkInterfaces["eth0"][kNeighbour].verified = true;
  want.networkInterfaces["eth1"][kPeerSide].verified = true;
  EXPECT_EQ(table->at(5), want);
  EXPECT_EQ(table->at(0).hostname, "unregistered-a");
  EXPECT_TRUE(log_.HasLine("info", std::string("Found device: first (") + kNeighbour + ":" +
                                       std::to_string(neighbour->Port()) + ")"));
}

TEST_F(DiscoveryTest, ASecondSearchWhileOneRunsChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartHere());
  auto peerListener = Socket("0.0.0.0", kPort, true);
  auto neighbour = Socket(kNeighbour, 0, false);
  ASSERT_TRUE(peerListener && neighbour);
  ASSERT_TRUE(discovery_->SearchNearRuntimes());
  ASSERT_TRUE(peerListener->Receive(Scaled(5s)));
  ASSERT_TRUE(neighbour->SendTo(Found(Record(3, "kept", {})), kHere, kPort));
  ASSERT_TRUE(AwaitAnswers(1));

  EXPECT_TRUE(discovery_->SearchNearRuntimes());
  EXPECT_TRUE(discovery_->Searching());
  EXPECT_EQ(discovery_->NearRuntimes()->size(), 1u) << "the table is not emptied";
  EXPECT_EQ(discovery_->Endpoint().ListenerCount("found"), 1u);
  EXPECT_FALSE(peerListener->Receive(300ms)) << "no second broadcast";
}

TEST_F(DiscoveryTest, TheSearchEndsAfterThirtySecondsAndKeepsItsAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartHere());
  auto neighbour = Socket(kNeighbour, 0, false);
  ASSERT_TRUE(neighbour);
  ASSERT_TRUE(discovery_->SearchNearRuntimes());
  ASSERT_TRUE(neighbour->SendTo(Found(Record(3, "in time", {})), kHere, kPort));
  ASSERT_TRUE(AwaitAnswers(1));

  ASSERT_TRUE(clock_->WaitForSleep(1, Scaled(5s)));
  EXPECT_EQ(clock_->Sleeps().back(), std::chrono::nanoseconds(30s));
  clock_->Advance(29s);
  EXPECT_TRUE(discovery_->Searching());
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !discovery_->Searching(); }, Scaled(5s)));
  EXPECT_TRUE(log_.HasLine("debug", "Waited for 30 seconds to search near devices"));
  EXPECT_EQ(discovery_->Endpoint().ListenerCount("found"), 0u);
  EXPECT_EQ(discovery_->Endpoint().ListenerCount("discover"), 1u);

  // A late answer is not collected; the table stays until the next search.
  ASSERT_TRUE(neighbour->SendTo(Found(Record(4, "late", {})), kHere, kPort));
  ASSERT_TRUE(neighbour->SendTo(R"({"type":"discover"})", kHere, kPort));
  ASSERT_TRUE(log_.WaitFor("Error retiving device info", Scaled(5s))) << "the loop read both";
  EXPECT_EQ(discovery_->NearRuntimes(), (NearRuntimeTable{{3, Record(3, "in time", {})}}));
  ASSERT_TRUE(discovery_->SearchNearRuntimes());
  EXPECT_EQ(discovery_->NearRuntimes(), NearRuntimeTable{});
}

TEST_F(DiscoveryTest, AStoppedSearchEndsAtOnceAndItsWindowWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartHere());
  discovery_->StopSearchNearRuntimes();  // none runs: nothing
  ASSERT_TRUE(discovery_->SearchNearRuntimes());
  ASSERT_TRUE(clock_->WaitForSleep(1, Scaled(5s)));
  discovery_->StopSearch();
  EXPECT_FALSE(discovery_->Searching());
  EXPECT_EQ(discovery_->Endpoint().ListenerCount("found"), 0u);
  // The window's thread is woken and ends.
  EXPECT_TRUE(Eventually([&] { return clock_->Waiting() == 0; }, Scaled(5s)));
  clock_->Advance(30s);
  ASSERT_TRUE(discovery_->SearchNearRuntimes()) << "a new search may start";
  EXPECT_TRUE(discovery_->Searching());
  EXPECT_FALSE(log_.HasLine("debug", "Waited for 30 seconds to search near devices"));
}

TEST_F(DiscoveryTest, AFailedBroadcastLeavesNoSearchAndNoListenerBehind) {
  ASSERT_NO_FATAL_FAILURE(StartHere());
  inventory_->Set(Error("inventory unavailable"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Status st = discovery_->SearchNearRuntimes();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "inventory unavailable");
  }
  EXPECT_FALSE(discovery_->Searching());
  EXPECT_EQ(discovery_->Endpoint().ListenerCount("found"), 0u);

  // A subnet whose address is no address: that send fails and is logged,
  // the others go out and the search runs.
  inventory_->Set(std::map<std::string, std::vector<Subnet>>{
      {"bogus", {Subnet{"not-an-address", "24"}}},
      {PeerNetwork::kHostInterface, {Subnet{kHostSide, "29"}}},
  });
  auto peerListener = Socket("0.0.0.0", kPort, true);
  ASSERT_TRUE(peerListener);
  EXPECT_TRUE(discovery_->SearchNearRuntimes());
  EXPECT_TRUE(log_.HasLine("info", "Error dialing UDP with not-an-address")) << log_.Text();
  EXPECT_TRUE(peerListener->Receive(Scaled(5s)));
  EXPECT_TRUE(discovery_->Searching());
  EXPECT_EQ(discovery_->Endpoint().ListenerCount("found"), 1u);
}

// Two runtimes, one in each namespace: the search here finds the one over
// there, which answers by itself, with the sender's subnet verified.
TEST_F(DiscoveryTest, TwoEndpointsFindEachOther) {
  auto peerIo = testing::udp_peer::NamespacedIo::Start(peer_->NamespacePath());
  ASSERT_NE(peerIo, nullptr);
  const NearRuntime there =
      Record(11, "over-there", {{PeerNetwork::kPeerInterface, {{kPeerSide, At(kPeerSide, "29")}}}});
  DiscoveryConfig config = Config([&] { return Result<NearRuntime>(there); });
  config.Io = &peerIo->io();
  auto remote = NearRuntimeDiscovery::New(config);
  remote->Start();
  ASSERT_TRUE(testing::udp_peer::WaitUntilBound(kPort, Scaled(5s), peer_->NamespacePath()));
  ASSERT_NO_FATAL_FAILURE(StartHere());

  ASSERT_TRUE(discovery_->SearchNearRuntimes());
  ASSERT_TRUE(Eventually([&] { return discovery_->NearRuntimes()->contains(11); }, Scaled(10s)))
      << log_.Text();
  NearRuntime want = there;
  want.networkInterfaces[PeerNetwork::kPeerInterface][kPeerSide].verified = true;
  EXPECT_EQ(discovery_->NearRuntimes()->at(11), want);
  remote->Stop();
  remote.reset();
  peerIo->Stop();
}

}  // namespace
}  // namespace lumora::app::discovery

int main(int argc, char** argv) {
  namespace netns = lumora::testing::netns;
  if (!netns::OnlyListing(argc, argv)) (void)netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
