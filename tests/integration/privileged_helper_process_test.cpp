// The built zk-lumora-runtime in its privileged RPC helper role
// (-privilegedRpcServer): it adopts the token from its private file, serves
// only clients that prove the token, and ends with status 0 on a quit
// signal. The handshake's and the call's details are tested in-process with
// the RPC component; this shows the role of the real program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/io_threads/io_threads.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"
#include "runtime_harness.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_EXE;
// The test build: the same helper role, with the lifetime of a "vpn-driver"
// helper settable through LUMORA_TEST_VPN_DRIVER_HELPER_LIFETIME_MS.
constexpr const char* kTestExecutable = LUMORA_RUNTIME_TEST_EXE;
const std::string kToken(64, 'a');

// Sets the token of this process (the client side) for the life of the
// object.
class ClientToken {
 public:
  explicit ClientToken(const std::string& token) {
    ::setenv(std::string(lumora::privileged::rpc::kEnvToken).c_str(), token.c_str(), 1);
  }
  ~ClientToken() { ::unsetenv(std::string(lumora::privileged::rpc::kEnvToken).c_str()); }
  ClientToken(const ClientToken&) = delete;
  ClientToken& operator=(const ClientToken&) = delete;
};

// A raw TCP connection to 127.0.0.1:port with a 10 s receive limit.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one "\n"-terminated line (without it); empty on EOF or error.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

// True when the peer closes the connection (EOF or reset) before the receive
// limit.
bool ClosedByPeer(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

class PrivilegedHelper : public ::testing::Test {
 protected:
  fs::path TokenFile() const { return dir_.path() / "rpc-token"; }

  std::vector<std::string> HelperEnv(const std::string& port, bool withTokenFile) const {
    std::vector<std::string> env = {"ZK_LUMORA_PRIVILEGED_RPC_PORT=" + port,
                                    "ZK_LUMORA_PRIVILEGED_RPC_SCOPE=service"};
    if (withTokenFile)
      env.push_back(std::string(lumora::privileged::rpc::kEnvTokenFile) + "=" + TokenFile().string());
    return env;
  }

  ScratchDir dir_{"privileged-helper-"};
  RuntimeProcess helper_{kExecutable, dir_, "helper"};
  lumora::foundation::io_threads::IoThreads io_{1};  // the calls' client side
};

TEST_F(PrivilegedHelper, ServesOnlyClientsThatProveTheTokenAndEndsOnSigterm) {
  ASSERT_TRUE(lumora::integration::WriteAll(TokenFile(), kToken + "\n"));
  auto free = lumora::privileged::rpc::AvailableLoopbackPort();
  ASSERT_TRUE(free) << free.error().message();
  const std::string port = *free;
  ASSERT_TRUE(helper_.Spawn({"-privilegedRpcServer"}, HelperEnv(port, true)));
  ASSERT_TRUE(helper_.AwaitOutput(std::regex("Privileged RPC helper listening on 127\\.0\\.0\\.1:" + port)))
      << helper_.Output();
  EXPECT_THAT(helper_.Output(), HasSubstr("Runtime mode: privileged-helper"));
  EXPECT_FALSE(fs::exists(TokenFile())) << "the adopted token file is deleted";

  {
    // The token proven: the helper answers, and an operation it does not
    // serve gets the service's own error text.
    ClientToken token(kToken);
    nlohmann::json reply;
    const lumora::Status ping =
        lumora::privileged::rpc::callAtPort(io_.io(), port, "Handler.Ping", true, &reply, 5s);
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(reply, true);
    const lumora::Status call =
        lumora::privileged::rpc::callAtPort(io_.io(), port, "Handler.NoSuchOperation", nullptr, &reply, 5s);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), "privileged RPC method not found: Handler.NoSuchOperation");
  }
  {
    // A supervisor-only operation is registered, and refused on this
    // on-demand helper before it touches any input device.
    ClientToken token(kToken);
    nlohmann::json reply;
    const lumora::Status call =
        lumora::privileged::rpc::callAtPort(io_.io(), port, "Handler.CtrlAltDel", true, &reply, 5s);
    ASSERT_FALSE(call);
    EXPECT_THAT(call.error().message(), HasSubstr("denied on on-demand privileged helper"));
  }
  {
    ClientToken token(std::string(64, 'b'));
    nlohmann::json reply;
    const lumora::Status call =
        lumora::privileged::rpc::callAtPort(io_.io(), port, "Handler.Ping", nullptr, &reply, 5s);
    ASSERT_FALSE(call) << "a wrong token is refused";
    EXPECT_THAT(call.error().message(), Not(HasSubstr("method not found"))) << "it never reaches a call";
  }
  {
    // An answer line beyond 256 bytes ends the connection.
    const int fd = Connect(static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_GE(fd, 0);
    EXPECT_THAT(ReadLine(fd), ::testing::MatchesRegex("[0-9a-f]{64}")) << "the challenge line";
    const std::string tooLong(300, 'a');
    ASSERT_EQ(::send(fd, tooLong.data(), tooLong.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tooLong.size()));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }

  ASSERT_TRUE(helper_.Signal(SIGTERM));
  const auto status = helper_.AwaitExit();
  ASSERT_TRUE(status) << helper_.Output();
  EXPECT_EQ(*status, 0) << helper_.Output();
  EXPECT_THAT(helper_.Output(), Not(HasSubstr(kToken))) << "the token is never logged";
}

TEST_F(PrivilegedHelper, AServiceHelperAnswersItsScopeAndEndsWhenAskedToShutDown) {
  ASSERT_TRUE(lumora::integration::WriteAll(TokenFile(), kToken));
  auto free = lumora::privileged::rpc::AvailableLoopbackPort();
  ASSERT_TRUE(free) << free.error().message();
  const std::string port = *free;
  // The test build, whose system service is a record of the actions asked
  // for: the real one would act on this machine's service manager.
  RuntimeProcess helper{kTestExecutable, dir_, "service-helper"};
  const fs::path record = dir_.path() / "service-record";
  std::vector<std::string> env = HelperEnv(port, true);
  env.push_back("LUMORA_TEST_SERVICE_RECORD=" + record.string());
  ASSERT_TRUE(helper.Spawn({"-privilegedRpcServer"}, env));
  ASSERT_TRUE(helper.AwaitOutput(std::regex("Privileged RPC helper listening"))) << helper.Output();

  ClientToken token(kToken);
  nlohmann::json reply;
  ASSERT_TRUE(lumora::privileged::rpc::callAtPort(io_.io(), port, "Handler.HelperScope", true, &reply, 5s));
  EXPECT_EQ(reply, "service");
  // The action is audited and reaches the system service.
  const lumora::Status install = lumora::privileged::rpc::callAtPort(
      io_.io(), port, "Handler.ServiceCommand", nlohmann::json{{"Action", "install"}}, &reply, 5s);
  ASSERT_TRUE(install) << install.error().message();
  EXPECT_EQ(reply, true);
  EXPECT_THAT(lumora::testing::test_support::ReadFile(record), ::testing::StartsWith("install uid="));
  const lumora::Status other = lumora::privileged::rpc::callAtPort(
      io_.io(), port, "Handler.ServiceCommand", nlohmann::json{{"Action", "restart"}}, &reply, 5s);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported service command \"restart\"");

  reply = nullptr;
  const lumora::Status shutdown = lumora::privileged::rpc::callAtPort(
      io_.io(), port, "Handler.ShutdownPrivilegedHelper", true, &reply, 5s);
  ASSERT_TRUE(shutdown) << shutdown.error().message();
  EXPECT_EQ(reply, true) << "acknowledged before the helper ends";
  const auto status = helper.AwaitExit();
  ASSERT_TRUE(status) << helper.Output();
  EXPECT_EQ(*status, 0) << helper.Output();
  const std::string output = helper.Output();
  EXPECT_THAT(output, HasSubstr("Privileged RPC operation: service:install scope=service"));
  EXPECT_THAT(output, HasSubstr("Privileged RPC operation: service:unsupported scope=service"));
  EXPECT_THAT(output, HasSubstr("Privileged RPC operation: helper:shutdown scope=service"));
}

TEST_F(PrivilegedHelper, AVpnDriverHelperEndsAfterItsLifetimeWhileASystemHelperKeepsServing) {
  constexpr auto kLifetime = 1500ms;
  const std::string lifetime =
      "LUMORA_TEST_VPN_DRIVER_HELPER_LIFETIME_MS=" + std::to_string(kLifetime.count());
  struct Helper {
    const char* scope;
    ScratchDir dir{"privileged-helper-lifetime-"};
    std::string port;
    std::unique_ptr<RuntimeProcess> process;
  };
  Helper system{"system"};
  Helper vpn{"vpn-driver"};
  auto start = [&](Helper& h) {
    const fs::path token = h.dir.path() / "rpc-token";
    ASSERT_TRUE(lumora::integration::WriteAll(token, kToken));
    auto free = lumora::privileged::rpc::AvailableLoopbackPort();
    ASSERT_TRUE(free) << free.error().message();
    h.port = *free;
    h.process = std::make_unique<RuntimeProcess>(kTestExecutable, h.dir, h.scope);
    ASSERT_TRUE(h.process->Spawn(
        {"-privilegedRpcServer"},
        {"ZK_LUMORA_PRIVILEGED_RPC_PORT=" + h.port, std::string("ZK_LUMORA_PRIVILEGED_RPC_SCOPE=") + h.scope,
         std::string(lumora::privileged::rpc::kEnvTokenFile) + "=" + token.string(), lifetime}));
    ASSERT_TRUE(
        h.process->AwaitOutput(std::regex("Privileged RPC helper listening on 127\\.0\\.0\\.1:" + h.port)))
        << h.process->Output();
  };
  // The system helper starts first, so that it has run longer than the
  // lifetime by the time the vpn-driver helper has ended.
  ASSERT_NO_FATAL_FAILURE(start(system));
  const auto vpnSpawned = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start(vpn));

  const auto status = vpn.process->AwaitExit(lumora::testing::test_support::Scaled(30s));
  ASSERT_TRUE(status) << "the vpn-driver helper did not end by itself\n" << vpn.process->Output();
  EXPECT_EQ(*status, 0) << vpn.process->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - vpnSpawned, kLifetime);

  ClientToken token(kToken);
  nlohmann::json reply;
  const lumora::Status ping =
      lumora::privileged::rpc::callAtPort(io_.io(), system.port, "Handler.Ping", true, &reply, 5s);
  EXPECT_TRUE(ping) << "the system helper no longer serves: " << (ping ? "" : ping.error().message());
  ASSERT_TRUE(system.process->Signal(SIGTERM));
  const auto systemStatus = system.process->AwaitExit();
  ASSERT_TRUE(systemStatus) << system.process->Output();
  EXPECT_EQ(*systemStatus, 0) << system.process->Output();
}

TEST_F(PrivilegedHelper, DoesNotStartWithoutAUsableTokenFile) {
  struct Case {
    const char* name;
    bool withFile;
    mode_t mode;
    const char* message;
  };
  const Case cases[] = {
      {"no file named", false, 0600, "privileged RPC token file is required"},
      {"readable by the group", true, 0640, "privileged RPC token file permissions are too broad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withFile) {
      ASSERT_TRUE(lumora::integration::WriteAll(TokenFile(), kToken));
      ASSERT_EQ(::chmod(TokenFile().c_str(), c.mode), 0);
    }
    RuntimeProcess helper(kExecutable, dir_, "refused");
    ASSERT_TRUE(helper.Spawn({"-privilegedRpcServer"}, HelperEnv("0", c.withFile)));
    const auto status = helper.AwaitExit();
    ASSERT_TRUE(status) << helper.Output();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(helper.Output(), HasSubstr(c.message));
    EXPECT_THAT(helper.Output(), Not(HasSubstr("listening")));
    if (c.withFile) {
      EXPECT_TRUE(fs::exists(TokenFile())) << "a refused file stays where it is";
    }
  }
}

}  // namespace
