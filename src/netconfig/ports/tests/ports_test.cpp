#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netconfig/ports/ports.hpp"

namespace lumora::netconfig::ports {
namespace {

// A socket of the test bound to a port the system picks, kept open while
// the object lives.
class Held {
 public:
  Held(int family, int type, bool listen) {
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof(*a);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), len), 0) << errno;
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len), 0);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Held() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nobody holds right now (picked by the system, then released).
int FreePort() {
  Held h(AF_INET6, SOCK_STREAM, false);
  return h.port();
}

TEST(PortChecks, APortHeldByAnotherSocketIsNotFreeAndNoError) {
  Held tcpLoopback(AF_INET, SOCK_STREAM, true);
  Held tcpWildcard(AF_INET6, SOCK_STREAM, true);
  Held udp(AF_INET, SOCK_DGRAM, false);
  struct Case {
    std::string protocol;
    int port;
    bool free;
  };
  const std::vector<Case> cases = {
      {"tcp", tcpLoopback.port(), false}, {"tcp,udp", tcpLoopback.port(), false},
      {"TCP", tcpWildcard.port(), false}, {"tcp,udp", tcpWildcard.port(), false},
      {"udp", udp.port(), false},         {"Udp", udp.port(), false},
      {"tcp,udp", udp.port(), false},
  };
  for (const Case& c : cases) {
    auto got = IsPortFreeAll(c.protocol, c.port);
    ASSERT_TRUE(got) << c.protocol << " " << c.port << ": " << got.error().message();
    EXPECT_EQ(*got, c.free) << c.protocol << " " << c.port;
  }
  // Only the protocol that holds it counts.
  auto other = IsUdpPortFree(tcpWildcard.port());
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

TEST(PortChecks, AFreePortIsFreeAgainRightAfterTheTest) {
  const int port = FreePort();
  for (const std::string_view protocol : {"tcp", "udp", "tcp,udp", "TCP,UDP"}) {
    for (int round = 0; round < 2; ++round) {
      auto got = IsPortFreeAll(protocol, port);
      ASSERT_TRUE(got) << protocol << ": " << got.error().message();
      EXPECT_TRUE(*got) << protocol << " round " << round;
    }
  }
  // A port released by its owner is free again.
  Held h(AF_INET6, SOCK_STREAM, true);
  const int held = h.port();
  EXPECT_FALSE(*IsTcpPortFree(held));
  h.Close();
  EXPECT_TRUE(*IsTcpPortFree(held));
}

TEST(PortChecks, BadProtocolsAndPortsAreErrorsNotInUse) {
  for (const std::string_view protocol : {"sctp", "tcp, udp", "udp,tcp", "", "tcp "}) {
    auto got = IsPortFreeAll(protocol, 8080);
    ASSERT_FALSE(got) << "'" << protocol << "'";
    EXPECT_EQ(got.error().message(), kUnsupportedProtocol);
  }
  for (const std::int64_t port : {-1, 65536, 70000}) {
    auto got = IsPortFreeAll("tcp", port);
    ASSERT_FALSE(got) << port;
    EXPECT_EQ(got.error().message(),
              "listen tcp :" + std::to_string(port) + ": address " + std::to_string(port) + ": invalid port");
    EXPECT_FALSE(IsPortFreeAll("udp", port)) << port;
  }
  // Port 0 lets the system pick one, so it counts as free.
  EXPECT_TRUE(*IsPortFreeAll("tcp,udp", 0));
}

TEST(PortChecks, BindFailuresThatMeanInUse) {
  struct Case {
    std::string text;
    bool inUse;
  };
  const std::vector<Case> cases = {
      {"listen tcp :80: bind: address already in use", true},
      {"listen tcp :80: bind: Address Already In Use", true},
      {"Only one usage of each socket address is normally permitted", true},
      {"listen tcp :80: bind: cannot assign requested address", true},
      {"cannot assign requested address", false},
      {"listen tcp :80: bind: permission denied", true},
      {"listen tcp :80: socket: too many open files", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAddrInUse(Error(c.text)), c.inUse) << c.text;
}

int UnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  in >> start;
  return start;
}

TEST(PortChecks, APortThisProcessMayNotBindIsNotFree) {
  if (UnprivilegedPortStart() <= 1) GTEST_SKIP() << "every port may be bound by any user on this host";
  const int port = UnprivilegedPortStart() - 1;
  if (::geteuid() != 0) {
    auto got = IsTcpPortFree(port);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
    return;
  }
  // As root, the test runs in a child that gives up its rights first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        auto got = IsTcpPortFree(port);
        std::_Exit(!got ? 2 : (*got ? 1 : 0));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumora::netconfig::ports
