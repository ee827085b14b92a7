#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <latch>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/detail/handshake.hpp"
#include "privileged/rpc/detail/protocol.hpp"
#include "privileged/rpc/detail/text.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/server.hpp"
#include "privileged/rpc/token.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::privileged::rpc {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous bound for anything a test waits for.
const auto kDeadline = lumora::testing::test_support::Scaled(10s);

const std::string kToken = "5f0c7d1e9a2b4c6d8e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d";

// Saves the named variables, clears them, and puts them back afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* v = std::getenv(name.c_str());
      saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using lumora::testing::test_support::TempDir;

void WriteFile(const fs::path& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// --- Raw peers: plain sockets with receive limits, for scripting the other
// end of a connection byte by byte.

class RawSocket {
 public:
  explicit RawSocket(int fd = -1) : fd_(fd) {
    if (fd_ >= 0) {
      timeval tv{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
  }
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  static RawSocket Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return RawSocket();
    }
    return RawSocket(fd);
  }

  bool ok() const { return fd_ >= 0; }

  std::uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // The next line without "\n"; nothing at end of stream or after 5 s.
  std::optional<std::string> ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Everything until the peer closes (or 5 s pass: then nothing).
  std::optional<std::string> ReadToEnd() {
    std::string data;
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) return data;
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(data) : std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// Waits until the in-process server has read everything `peer` sent it:
// finds the server's end of the connection among this process's
// descriptors and waits for its receive queue to empty. False when that end
// is not found or keeps unread bytes until the deadline.
bool ServerHasReadAllFrom(const RawSocket& peer, std::uint16_t server_port) {
  const std::uint16_t peer_port = peer.LocalPort();
  const auto port_of = [](int fd, auto get) -> std::uint16_t {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return 0;
    return ntohs(addr.sin_port);
  };
  const auto until = Clock::now() + kDeadline;
  do {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      try {
        fd = std::stoi(entry.path().filename().string());
      } catch (...) {
        continue;
      }
      if (port_of(fd, ::getsockname) != server_port || port_of(fd, ::getpeername) != peer_port) continue;
      int unread = 0;
      if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) return true;
    }
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < until);
  return false;
}

// A scripted stand-in of a server on a free loopback port: accepts one
// connection and runs `script` on it on a thread of its own.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(RawSocket&)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this, script = std::move(script)] {
      pollfd pfd{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 5000) != 1) return;
      RawSocket peer(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      script(peer);
    });
  }
  ~FakeServer() {
    thread_.join();
    ::close(listener_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// An io_context run by two threads for the lifetime of the object.
// The process's blocking pool, as the test program has it.
foundation::io_threads::BlockingPool& Pool() {
  return testing::test_executors::TestExecutors::Get().blocking();
}

class IoThreads {
 public:
  IoThreads() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::jthread> threads_;
};

Result<json> AwaitCall(asio::io_context& io, std::string port, std::string method, json params,
                       CallOptions options = {}) {
  auto future = asio::co_spawn(
      io, AsyncCallAtPort(std::move(port), std::move(method), std::move(params), options), asio::use_future);
  if (future.wait_for(kDeadline) != std::future_status::ready)
    return Fail(std::string("test deadline passed"));
  return future.get();
}

// --- Token

TEST(TokenTest, EnsureAuthTokenCreatesOneTokenAndKeepsIt) {
  EnvGuard env({std::string(kEnvToken)});
  EXPECT_EQ(CurrentAuthToken(), "");
  auto first = EnsureAuthToken();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_EQ(CurrentAuthToken(), *first);
  auto second = EnsureAuthToken();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  ::setenv(std::string(kEnvToken).c_str(), "  given-token \n", 1);
  EXPECT_EQ(CurrentAuthToken(), "given-token");
  EXPECT_EQ(EnsureAuthToken().value(), "given-token");
}

enum class Entry { kFile, kSymlink, kDirectory, kFifo };

struct TokenFileCase {
  const char* name;
  Entry entry;
  std::string content;
  mode_t mode;
  std::string want_error;  // "{}" stands for the file name; empty: adopted
  std::string want_token;
};

void PrintTo(const TokenFileCase& c, std::ostream* os) { *os << c.name; }

class TokenFileTest : public ::testing::TestWithParam<TokenFileCase> {};

TEST_P(TokenFileTest, AdoptsOnlyAPrivateRegularFile) {
  const TokenFileCase& c = GetParam();
  EnvGuard env({std::string(kEnvToken), std::string(kEnvTokenFile)});
  TempDir dir;
  const fs::path path = dir.path() / "token";
  const fs::path target = dir.path() / "target";
  switch (c.entry) {
    case Entry::kFile:
      WriteFile(path, c.content, c.mode);
      break;
    case Entry::kSymlink:
      WriteFile(target, kToken, 0600);
      fs::create_symlink(target, path);
      break;
    case Entry::kDirectory:
      fs::create_directory(path);
      break;
    case Entry::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
  }
  ::setenv(std::string(kEnvTokenFile).c_str(), (" " + path.string() + " ").c_str(), 1);

  Status status = AdoptAuthTokenFromFile();
  if (c.want_error.empty()) {
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(CurrentAuthToken(), c.want_token);
    EXPECT_EQ(std::getenv(std::string(kEnvTokenFile).c_str()), nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    return;
  }
  ASSERT_FALSE(status);
  std::string want = c.want_error;
  if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
  EXPECT_EQ(status.error().message(), want);
  EXPECT_EQ(CurrentAuthToken(), "");
  EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "a refused file stays where it is";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFileTest,
    ::testing::Values(
        TokenFileCase{"private_with_newline", Entry::kFile, kToken + "\n", 0600, "", kToken},
        TokenFileCase{"owner_read_only", Entry::kFile, "  " + kToken + "  ", 0400, "", kToken},
        TokenFileCase{"upper_case_digits", Entry::kFile, std::string(64, 'C'), 0600, "",
                      std::string(64, 'C')},
        TokenFileCase{"short_word", Entry::kFile, "  abc  ", 0600,
                      "privileged RPC token file does not hold a 64-digit hexadecimal token", ""},
        TokenFileCase{"one_digit_short", Entry::kFile, kToken.substr(1), 0600,
                      "privileged RPC token file does not hold a 64-digit hexadecimal token", ""},
        TokenFileCase{"one_digit_long", Entry::kFile, kToken + "0", 0600,
                      "privileged RPC token file does not hold a 64-digit hexadecimal token", ""},
        TokenFileCase{"not_hex", Entry::kFile, std::string(63, 'a') + "g", 0600,
                      "privileged RPC token file does not hold a 64-digit hexadecimal token", ""},
        TokenFileCase{"two_lines", Entry::kFile, kToken.substr(0, 32) + "\n" + kToken.substr(32), 0600,
                      "privileged RPC token file does not hold a 64-digit hexadecimal token", ""},
        TokenFileCase{"group_readable", Entry::kFile, kToken, 0640,
                      "privileged RPC token file permissions are too broad: {}", ""},
        TokenFileCase{"others_writable", Entry::kFile, kToken, 0602,
                      "privileged RPC token file permissions are too broad: {}", ""},
        TokenFileCase{"too_large", Entry::kFile, std::string(257, 'a'), 0600,
                      "privileged RPC token file is too large", ""},
        TokenFileCase{"blank", Entry::kFile, " \n\t ", 0600, "privileged RPC token file is empty", ""},
        TokenFileCase{"nul_inside", Entry::kFile, std::string("abc\0def", 7), 0600,
                      "privileged RPC token file token contains a NUL byte", ""},
        TokenFileCase{"nul_first", Entry::kFile, std::string("\0abc", 4), 0600,
                      "privileged RPC token file token contains a NUL byte", ""},
        TokenFileCase{"symlink", Entry::kSymlink, "", 0, "refusing symlink privileged RPC token file: {}",
                      ""},
        TokenFileCase{"directory", Entry::kDirectory, "", 0, "privileged RPC token file is a directory: {}",
                      ""},
        TokenFileCase{"fifo", Entry::kFifo, "", 0, "privileged RPC token file is not regular: {}", ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The owner is checked on the open file: only the process's own user, or the
// user that pkexec or sudo names for a root process, may have written it.
TEST(TokenTest, AdoptsOnlyAFileOfTheExpectedOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    const char* pkexec_uid;  // null: unset
    const char* sudo_uid;
    bool adopted;
  };
  const Case cases[] = {
      {"no_elevation_tool", nullptr, nullptr, false},  {"pkexec_names_the_owner", "4242", nullptr, true},
      {"sudo_names_the_owner", nullptr, "4242", true}, {"pkexec_names_another_user", "4243", "4242", false},
      {"garbled_uid", "4242x", nullptr, false},
  };
  for (const Case& c : cases) {
    EnvGuard env({std::string(kEnvToken), std::string(kEnvTokenFile), std::string(kEnvPkexecUid),
                  std::string(kEnvSudoUid)});
    if (c.pkexec_uid) ::setenv(std::string(kEnvPkexecUid).c_str(), c.pkexec_uid, 1);
    if (c.sudo_uid) ::setenv(std::string(kEnvSudoUid).c_str(), c.sudo_uid, 1);
    TempDir dir;
    const fs::path path = dir.path() / "token";
    WriteFile(path, kToken, 0600);
    ASSERT_EQ(::chown(path.c_str(), kOther, 0), 0);
    ::setenv(std::string(kEnvTokenFile).c_str(), path.c_str(), 1);
    Status status = AdoptAuthTokenFromFile();
    if (c.adopted) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().message();
      EXPECT_EQ(CurrentAuthToken(), kToken) << c.name;
      EXPECT_FALSE(fs::exists(path)) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().message().rfind("privileged RPC token file is owned by uid 4242, not by ", 0),
                0u)
          << c.name << ": " << status.error().message();
      EXPECT_EQ(CurrentAuthToken(), "") << c.name;
      EXPECT_TRUE(fs::exists(path)) << c.name << ": a refused file stays where it is";
    }
  }
}

TEST(TokenTest, AdoptionWithoutAFile) {
  EnvGuard env({std::string(kEnvToken), std::string(kEnvTokenFile)});
  EXPECT_TRUE(AdoptAuthTokenFromFile());
  Status required = AdoptRequiredAuthTokenFromFile();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), "privileged RPC token file is required");

  ::setenv(std::string(kEnvTokenFile).c_str(), "/nonexistent/rpc-token", 1);
  Status missing = AdoptRequiredAuthTokenFromFile();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat /nonexistent/rpc-token: no such file or directory");
}

TEST(TokenTest, AdoptsATokenFromAnInheritedDescriptor) {
  EnvGuard env({std::string(kEnvToken), std::string(kEnvTokenFd)});
  const std::string token(64, 'a');
  // A memory file (as the service hands it over) or a pipe holding `text`.
  auto memory = [](const std::string& text) {
    const int fd = ::memfd_create("token", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
  };
  auto pipe_with = [](const std::string& text) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    return p[0];
  };
  struct Case {
    std::string name;
    std::function<int()> make;  // the descriptor, -1 for none
    std::string named;          // the variable's value; empty: the descriptor's number
    std::string error;          // empty: adopted
  };
  const Case cases[] = {
      {"token", [&] { return memory(" " + token + "\n"); }, "", ""},
      {"upper-case digits", [&] { return memory(std::string(64, 'F')); }, "", ""},
      {"not a number", [] { return -1; }, "3x", "privileged RPC token descriptor is invalid: 3x"},
      {"standard descriptor", [] { return -1; }, "2", "privileged RPC token descriptor is invalid: 2"},
      {"pipe", [&] { return pipe_with(token); }, "", "privileged RPC token descriptor is not a regular file"},
      {"too large", [&] { return memory(std::string(257, 'a')); }, "",
       "privileged RPC token descriptor is too large"},
      {"short", [&] { return memory("abc"); }, "",
       "privileged RPC token descriptor does not hold a 64-digit hexadecimal token"},
      {"not hexadecimal", [&] { return memory(std::string(63, 'a') + "g"); }, "",
       "privileged RPC token descriptor does not hold a 64-digit hexadecimal token"},
  };
  for (const Case& c : cases) {
    ::unsetenv(std::string(kEnvToken).c_str());
    const int fd = c.make();
    const std::string named = c.named.empty() ? std::to_string(fd) : c.named;
    ::setenv(std::string(kEnvTokenFd).c_str(), (" " + named + " ").c_str(), 1);
    Status status = AdoptAuthTokenFromDescriptor();
    if (c.error.empty()) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().message();
      EXPECT_EQ(CurrentAuthToken().size(), 64u) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
      EXPECT_EQ(CurrentAuthToken(), "") << c.name;
    }
    EXPECT_EQ(std::getenv(std::string(kEnvTokenFd).c_str()), nullptr) << c.name;
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.name << ": the descriptor is closed";
    }
  }

  // A closed number is an error; no variable, nothing happens.
  ::setenv(std::string(kEnvTokenFd).c_str(), "999", 1);
  Status closed = AdoptAuthTokenFromDescriptor();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "read token descriptor 999: bad file descriptor");
  ::setenv(std::string(kEnvToken).c_str(), token.c_str(), 1);
  EXPECT_TRUE(AdoptAuthTokenFromDescriptor());
  EXPECT_EQ(CurrentAuthToken(), token);
}

// --- Call and reply lines

TEST(ProtocolTest, LinesNestedTooDeeplyAreMalformedNotACrash) {
  // Within the line limit, deep enough that copying the params value
  // recursively would overflow the stack.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  ASSERT_LT(nested.size() + 64, detail::kMessageMax);

  auto call = detail::DecodeCall(R"({"method":"Handler.Ping","params":)" + nested + "}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), detail::kErrMalformedRequest);
  auto reply = detail::DecodeReply(R"({"result":)" + nested + "}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), detail::kErrMalformedReply);

  // Nesting of the depth real operations use still decodes.
  auto shallow = detail::DecodeCall(R"({"method":"Handler.Ping","params":{"a":[[{"b":[1]}]]}})");
  ASSERT_TRUE(shallow) << shallow.error().message();
  EXPECT_EQ(shallow->params, json::parse(R"({"a":[[{"b":[1]}]]})"));
  auto result = detail::DecodeReply(R"({"result":[[["x"]]]})");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, json::parse(R"([[["x"]]])"));
}

// --- Port

TEST(PortTest, ParsePort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {" 42600 ", 42600}, {"", 42588}, {"  ", 42588}, {"0", 0},    {"65535", 65535},    {"65536", {}},
      {"abc", {}},        {"-1", {}},  {"+80", {}},   {"80x", {}}, {"99999999999", {}},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParsePort(text);
    if (want) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

TEST(PortTest, AvailableLoopbackPortCanBeListenedOn) {
  auto port = AvailableLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  auto number = ParsePort(*port);
  ASSERT_TRUE(number);
  EXPECT_GT(*number, 0);
  IoThreads io;
  auto server = Server::Start(io.io(), Pool(), *port, kToken, std::make_shared<Registry>());
  EXPECT_TRUE(server) << server.error().message();
}

struct ConfiguredPortCase {
  std::optional<std::string> env;
  std::optional<std::string> preferences;  // content of .preferences.env; none: no file
  bool data_path;
  std::string setup_port;
  std::string want;
};

TEST(PortTest, ConfiguredPortPrefersEnvironmentThenPreferencesThenSetup) {
  const std::vector<ConfiguredPortCase> cases = {
      {" 43001 ", "RPC_PORT=43002\n", true, "43003", "43001"},
      {"   ", "RPC_PORT=43002\n", true, "43003", "43002"},
      {{}, "RPC_PORT=43002\n", true, "43003", "43002"},
      {{}, "RPC_PORT=0\n", true, "43003", "43003"},
      {{}, "RPC_PORT=-7\n", true, "43003", "43003"},
      {{}, {}, true, " 43003 ", "43003"},
      {{}, "RPC_PORT=43002\n", false, "43003", "43003"},
      {{}, {}, true, "", "42588"},
  };
  for (const auto& c : cases) {
    EnvGuard env({std::string(kEnvPort), "RPC_PORT", "DATA_PATH"});
    TempDir dir;
    if (c.env) ::setenv(std::string(kEnvPort).c_str(), c.env->c_str(), 1);
    if (c.preferences) WriteFile(dir.path() / ".preferences.env", *c.preferences, 0600);
    foundation::setup::Setup s((dir.path() / ".setup.env").string(), dir.path().string());
    s.DataPath = c.data_path ? dir.path().string() : "  ";
    s.RpcPort = c.setup_port;
    EXPECT_EQ(ConfiguredPort(s), c.want)
        << c.env.value_or("<unset>") << " / " << c.preferences.value_or("<no file>") << " / " << c.setup_port;
  }
}

// --- Server and client

struct Probe {
  std::atomic<int> calls{0};
};

std::shared_ptr<Registry> TestRegistry(std::shared_ptr<Probe> probe) {
  auto registry = std::make_shared<Registry>();
  EXPECT_TRUE(registry->Register("Echo", [probe](const json& params) -> Result<json> {
    ++probe->calls;
    return params;
  }));
  EXPECT_TRUE(registry->Register("Fail", [probe](const json& params) -> Result<json> {
    ++probe->calls;
    return Fail(params.get<std::string>());
  }));
  EXPECT_TRUE(registry->Register(
      "Throw", [](const json& params) -> Result<json> { return json(params.at("missing").get<int>()); }));
  return registry;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(std::string(kEnvToken).c_str(), kToken.c_str(), 1); }

  void StartServer(ServerOptions options = {}, std::string token = kToken) {
    auto started = Server::Start(io_.io(), Pool(), "0", std::move(token), registry_, options);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    port_ = std::to_string(server_->port());
  }

  Result<json> BlockingCall(const std::string& method, const json& params,
                            std::chrono::milliseconds timeout = 0ms) {
    json reply = "untouched";
    Status status = callAtPort(io_.io(), port_, method, params, &reply, timeout);
    if (!status) {
      EXPECT_EQ(reply, "untouched") << "the reply is set only on success";
      return std::move(status).error();
    }
    return reply;
  }

  // Connects and proves the token; the proof line is checked.
  RawSocket AuthenticatedRaw() {
    RawSocket peer = RawSocket::Connect(server_->port());
    EXPECT_TRUE(peer.ok());
    auto challenge_line = peer.ReadLine();
    EXPECT_TRUE(challenge_line);
    const std::string challenge = detail::DecodeHex(challenge_line.value_or("")).value_or("");
    const std::string nonce(32, '\x07');
    peer.Send(detail::ChallengeAnswer(kToken, challenge) + "\n" + detail::HexLower(nonce) + "\n");
    EXPECT_EQ(peer.ReadLine(), detail::ServerProof(kToken, nonce, challenge));
    return peer;
  }

  EnvGuard env_{{std::string(kEnvToken)}};
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<Registry> registry_ = TestRegistry(probe_);
  IoThreads io_;
  std::unique_ptr<Server> server_;
  std::string port_;
};

TEST_F(ServerTest, AProvenClientIsServedAndErrorTextsArriveUnchanged) {
  StartServer();
  const json params = {{"Name", "eth0"}, {"Rules", {1, 2, 3}}, {"Enabled", true}, {"Text", "ü \"q\"\n"}};
  auto echoed = BlockingCall("Handler.Echo", params);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, params);

  for (const std::string text : {"ERR_VPN_DRIVER_ELEVATION",
                                 "port forwarding denied on on-demand privileged helper scope \"vpn-driver\"",
                                 "line one\nline two\ttab \\ backslash ünïcödé", ""}) {
    auto failed = BlockingCall("Handler.Fail", text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().message(), text);
  }
  EXPECT_EQ(probe_->calls.load(), 5);
}

// The blocking call waits for its io threads: on one of them the wait could
// hold up the thread the call needs, so it is refused there and connects to
// nothing.
TEST_F(ServerTest, BlockingCallIsRefusedOnItsOwnIoThread) {
  StartServer();
  std::promise<Status> on_io;
  asio::post(io_.io(),
             [&] { on_io.set_value(callAtPort(io_.io(), port_, "Handler.Echo", true, nullptr, 0ms)); });
  auto f = on_io.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  Status refused = f.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrCallOnIoThread);
  EXPECT_EQ(probe_->calls.load(), 0);
  EXPECT_TRUE(BlockingCall("Handler.Echo", true)) << "off the io threads the same call is served";
}

TEST_F(ServerTest, CallFailuresOfTheServiceItself) {
  StartServer();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Handler.Nope", "privileged RPC method not found: Handler.Nope"},
      {"Echo", "privileged RPC method not found: Echo"},
  };
  for (const auto& [method, want] : cases) {
    auto got = BlockingCall(method, true);
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().message(), want);
  }
  // An operation that throws fails its call, and the server keeps serving.
  auto thrown = BlockingCall("Handler.Throw", json::object());
  ASSERT_FALSE(thrown);
  EXPECT_FALSE(thrown.error().message().empty());
  EXPECT_TRUE(BlockingCall("Handler.Echo", 1));

  RawSocket raw = AuthenticatedRaw();
  raw.Send("{not json\n");
  EXPECT_EQ(raw.ReadLine(), R"({"error":"privileged RPC request is malformed"})");
}

// Params nested far deeper than any call needs are refused while they are
// read; nothing recurses over them, and the server keeps serving.
TEST_F(ServerTest, DeeplyNestedParamsAreAMalformedRequest) {
  StartServer();
  const std::size_t depth = 500'000;
  RawSocket raw = AuthenticatedRaw();
  ASSERT_TRUE(raw.Send(R"({"method":"Handler.Echo","params":)" + std::string(depth, '[') +
                       std::string(depth, ']') + "}\n"));
  EXPECT_EQ(raw.ReadLine(), R"({"error":"privileged RPC request is malformed"})");
  EXPECT_EQ(probe_->calls.load(), 0);

  // Nesting of ordinary depth still passes through unchanged.
  json nested = "leaf";
  for (int i = 0; i < 60; ++i) nested = json::array({std::move(nested)});
  auto echoed = BlockingCall("Handler.Echo", nested);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, nested);
}

TEST(ProtocolTest, DeepDocumentsAreMalformed) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  auto call = detail::DecodeCall(R"({"method":"Handler.Echo","params":)" + deep + "}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), detail::kErrMalformedRequest);
  auto reply = detail::DecodeReply(R"({"result":)" + deep + "}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), detail::kErrMalformedReply);

  auto ok = detail::DecodeCall(R"({"method":"Handler.Echo","params":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method, "Handler.Echo");
  EXPECT_EQ(ok->params, json::parse(R"({"a":[1,{"b":null}]})"));
  auto absent = detail::DecodeCall(R"({"method":"Handler.Echo"})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->params.is_null());
  auto result = detail::DecodeReply(R"({"result":[true]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, json::array({true}));
}

TEST_F(ServerTest, AWrongTokenIsRefusedBeforeAnyOperationRuns) {
  StartServer();
  ::setenv(std::string(kEnvToken).c_str(), std::string(64, 'a').c_str(), 1);
  EXPECT_FALSE(BlockingCall("Handler.Echo", 1));

  ::unsetenv(std::string(kEnvToken).c_str());
  auto no_token = BlockingCall("Handler.Echo", 1);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "privileged RPC token is not available");
  EXPECT_EQ(probe_->calls.load(), 0);
}

TEST_F(ServerTest, AServerWithoutTokenClosesEveryConnection) {
  StartServer({}, "  ");
  RawSocket raw = RawSocket::Connect(server_->port());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.ReadToEnd(), "");
  EXPECT_FALSE(BlockingCall("Handler.Echo", 1));
  EXPECT_EQ(probe_->calls.load(), 0);
}

// What the server accepts as the answer to its challenge.
TEST_F(ServerTest, AnswerMustBeTheLowerCaseHmacOfTheChallenge) {
  StartServer();
  struct Case {
    const char* name;
    std::function<std::string(const std::string& challenge)> answer;
    bool accepted;
  };
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::vector<Case> cases = {
      {"lower_case", [](const std::string& ch) { return detail::ChallengeAnswer(kToken, ch) + "\n"; }, true},
      {"crlf", [](const std::string& ch) { return "  " + detail::ChallengeAnswer(kToken, ch) + "\r\n"; },
       true},
      {"upper_case", [&](const std::string& ch) { return upper(detail::ChallengeAnswer(kToken, ch)) + "\n"; },
       false},
      {"other_token", [](const std::string& ch) { return detail::ChallengeAnswer("other", ch) + "\n"; },
       false},
      {"truncated",
       [](const std::string& ch) { return detail::ChallengeAnswer(kToken, ch).substr(0, 63) + "\n"; }, false},
      {"empty", [](const std::string&) { return std::string("\n"); }, false},
  };
  for (const auto& c : cases) {
    RawSocket peer = RawSocket::Connect(server_->port());
    ASSERT_TRUE(peer.ok());
    auto line = peer.ReadLine();
    ASSERT_TRUE(line) << c.name;
    ASSERT_EQ(line->size(), 64u);
    EXPECT_EQ(line->find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string challenge = detail::DecodeHex(*line).value();
    const std::string nonce(32, '\x42');
    peer.Send(c.answer(challenge) + detail::HexLower(nonce) + "\n");
    if (c.accepted) {
      EXPECT_EQ(peer.ReadLine(), detail::ServerProof(kToken, nonce, challenge)) << c.name;
    } else {
      EXPECT_EQ(peer.ReadToEnd(), "") << c.name << ": refused without a message";
    }
  }
  EXPECT_EQ(probe_->calls.load(), 0);
}

TEST_F(ServerTest, OneOperationPerConnection) {
  StartServer();
  RawSocket raw = AuthenticatedRaw();
  raw.Send(detail::EncodeCall("Handler.Echo", "first") + detail::EncodeCall("Handler.Echo", "second"));
  EXPECT_EQ(raw.ReadToEnd(), R"({"result":"first"})"
                             "\n");
  EXPECT_EQ(probe_->calls.load(), 1);
}

TEST_F(ServerTest, MisbehavingPeersDoNotHoldUpAGoodClient) {
  // A long handshake limit: the good call must not wait for it.
  StartServer({.handshake_timeout = 30s});
  RawSocket silent = RawSocket::Connect(server_->port());
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(silent.ReadLine());  // accepted, challenged, and then nothing

  RawSocket overlong = RawSocket::Connect(server_->port());
  ASSERT_TRUE(overlong.ok());
  ASSERT_TRUE(overlong.ReadLine());
  const auto start = Clock::now();
  overlong.Send(std::string(257, 'a'));
  EXPECT_EQ(overlong.ReadToEnd(), "") << "a 257th byte without a newline ends the connection";
  EXPECT_LT(Clock::now() - start, 5s);

  // A line of exactly 256 bytes passes the line limit and is refused as a
  // wrong answer.
  RawSocket longest = RawSocket::Connect(server_->port());
  ASSERT_TRUE(longest.ReadLine());
  longest.Send(std::string(256, 'a') + "\n");
  EXPECT_EQ(longest.ReadToEnd(), "");

  const auto call_start = Clock::now();
  auto echoed = BlockingCall("Handler.Echo", "good");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "good");
  EXPECT_LT(Clock::now() - call_start, 5s);
}

// When a peer that never finishes is cut: a silent one at the shorter of the
// two limits, one that has begun at the limit of the whole handshake.
TEST_F(ServerTest, APeerThatNeverFinishesIsCutAtItsLimit) {
  struct Case {
    const char* name;
    ServerOptions options;
    std::string sent;  // after the challenge
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"silent_whole_limit_first", {.handshake_timeout = 300ms}, "", 200ms},
      {"silent_first_bytes_limit", {.handshake_timeout = 30s, .first_bytes_timeout = 300ms}, "", 200ms},
      {"begun", {.handshake_timeout = 1500ms, .first_bytes_timeout = 300ms}, "ab", 1200ms},
  };
  for (const Case& c : cases) {
    StartServer(c.options);
    RawSocket peer = RawSocket::Connect(server_->port());
    ASSERT_TRUE(peer.ok()) << c.name;
    const auto start = Clock::now();
    ASSERT_TRUE(peer.ReadLine()) << c.name;
    if (!c.sent.empty()) {
      ASSERT_TRUE(peer.Send(c.sent));
    }
    EXPECT_EQ(peer.ReadToEnd(), "") << c.name << ": cut within 5 s, without a message";
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, c.at_least) << c.name;
    EXPECT_LT(waited, 5s) << c.name;
    server_.reset();
  }
}

// Silent peers beyond the cap cut the one that has waited longest, never a
// peer that has begun its handshake.
TEST_F(ServerTest, SilentPeersBeyondTheCapCutTheOldestButNotAStartedOne) {
  StartServer({.handshake_timeout = 30s, .first_bytes_timeout = 30s, .max_silent = 4});
  RawSocket started = RawSocket::Connect(server_->port());
  auto challenge_line = started.ReadLine();
  ASSERT_TRUE(challenge_line);
  const std::string challenge = detail::DecodeHex(*challenge_line).value_or("");
  const std::string answer = detail::ChallengeAnswer(kToken, challenge);
  ASSERT_TRUE(started.Send(answer.substr(0, 10)));

  std::vector<RawSocket> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(RawSocket::Connect(server_->port()));
    ASSERT_TRUE(silent.back().ok());
    ASSERT_TRUE(silent.back().ReadLine()) << "every newcomer is served at once";
  }
  const auto start = Clock::now();
  EXPECT_EQ(silent.front().ReadToEnd(), "") << "the fifth silent peer cuts the first";
  EXPECT_LT(Clock::now() - start, 5s);
  for (int i = 0; i < 12; ++i) {
    silent.push_back(RawSocket::Connect(server_->port()));
    ASSERT_TRUE(silent.back().ReadLine());
  }

  // The begun handshake finishes and its call is served.
  const std::string nonce(32, '\x07');
  ASSERT_TRUE(started.Send(answer.substr(10) + "\n" + detail::HexLower(nonce) + "\n"));
  EXPECT_EQ(started.ReadLine(), detail::ServerProof(kToken, nonce, challenge));
  ASSERT_TRUE(started.Send(detail::EncodeCall("Handler.Echo", "kept its slot")));
  EXPECT_EQ(started.ReadLine(), R"({"result":"kept its slot"})");
}

// Opens a loopback connection to `port`, its connect bounded (a full backlog
// otherwise holds it); -1 when it fails.
int ConnectBounded(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Any local process can flood the port with connections that send nothing,
// or hold handshakes open with peers that send one byte and then stall
// (each one coming back as soon as it is cut); calls keep being served
// meanwhile, within the client's own limits.
TEST_F(ServerTest, AFloodOfSilentPeersDoesNotMakeACallTimeOut) {
  enum class Peer { kSilent, kOneByteThenStall };
  struct Case {
    const char* name;
    Peer peer;
    int threads;
    long connected_before_calls;
    ServerOptions options;
  };
  const Case cases[] = {
      {"silent flood", Peer::kSilent, 2, 1000, {}},
      // Twice the handshake slots, so that as many wait for a slot as hold
      // one; a long handshake limit, so that only the handshake's lack of
      // progress can free a slot in time.
      {"one byte then stall", Peer::kOneByteThenStall, 16, 16, {.handshake_timeout = 30s}},
      // Many more than wait their turn.
      {"many one byte then stall", Peer::kOneByteThenStall, 128, 128, {.handshake_timeout = 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(c.options);
    const std::uint16_t port = server_->port();
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    // Each silent flood thread keeps its newest connections open, as many as
    // the descriptor limit leaves room for, so that the peers stay silent
    // rather than going away.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const std::size_t held_per_thread = std::clamp<std::size_t>((files.rlim_cur - 256) / 4, 16, 2000);
    auto silent = [&] {
      std::deque<RawSocket> held;
      while (!stop) {
        const int fd = ConnectBounded(port);
        if (fd < 0) continue;
        ++flooded;
        held.emplace_back(fd);
        if (held.size() > held_per_thread) held.pop_front();
      }
    };
    // Sends one byte, then nothing until the server closes the connection,
    // and connects again.
    auto one_byte = [&] {
      while (!stop) {
        const int fd = ConnectBounded(port);
        if (fd < 0) continue;
        RawSocket peer(fd);
        if (!peer.Send("a")) continue;
        ++flooded;
        char sink[256];
        while (!stop) {
          pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
          if (::poll(&pfd, 1, 50) == 0) continue;
          if (::recv(fd, sink, sizeof(sink), 0) <= 0) break;  // the challenge, then the end
        }
      }
    };
    std::vector<std::jthread> flood;
    // Declared after the threads, so it stops them before they are joined on
    // every way out of the case.
    struct StopFlood {
      std::atomic<bool>& stop;
      std::vector<std::jthread>& threads;
      ~StopFlood() {
        stop = true;
        threads.clear();
      }
    } stop_flood{stop, flood};
    for (int t = 0; t < c.threads; ++t) {
      if (c.peer == Peer::kSilent) {
        flood.emplace_back(silent);
      } else {
        flood.emplace_back(one_byte);
      }
    }
    // The flood is under way before the calls start.
    const auto until = Clock::now() + kDeadline;
    while (flooded < c.connected_before_calls && Clock::now() < until) std::this_thread::yield();
    ASSERT_GE(flooded.load(), c.connected_before_calls);

    const auto start = Clock::now();
    const long flooded_before = flooded;
    Clock::duration slowest{};
    // The client's limits are stretched as far as the build slows the server
    // down (a sanitizer build accepts and answers several times slower, while
    // the flood's bare system calls are hardly slowed).
    // The calls run on threads of their own, as a blocking call would.
    IoThreads client;
    const CallOptions limits{
        .connect_timeout = lumora::testing::test_support::Scaled(CallOptions{}.connect_timeout),
        .handshake_timeout = lumora::testing::test_support::Scaled(CallOptions{}.handshake_timeout)};
    for (int i = 0; i < 10; ++i) {
      const auto call_start = Clock::now();
      auto echoed = AwaitCall(client.io(), port_, "Handler.Echo", i, limits);
      ASSERT_TRUE(echoed) << "call " << i << ": " << echoed.error().message();
      EXPECT_EQ(*echoed, i);
      slowest = std::max(slowest, Clock::now() - call_start);
    }
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << c.name << ": connections during the calls: " << (flooded - flooded_before) / seconds
              << "/s; slowest call: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  }
}

// Running out of descriptors makes accepting fail for a while; the listener
// waits and serves again once connections close.
TEST_F(ServerTest, TheListenerOutlivesRunningOutOfDescriptors) {
#if defined(LUMORA_UBSAN_VPTR)
  // The sanitizer's type check probes memory through a pipe of its own; with
  // every descriptor in use that probe fails and a sound object is reported
  // as having no valid type.
  GTEST_SKIP() << "descriptor exhaustion cannot run under the vptr check";
#endif
  StartServer({.handshake_timeout = 30s, .first_bytes_timeout = 30s});
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  const std::uint16_t port = server_->port();
  // The idle peers live in a child process, so that they use none of this
  // process's descriptors. It makes only system calls between fork and exit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    char go = 0;
    if (::read(to_child[0], &go, 1) != 1) ::_exit(1);
    for (int i = 0; i < 32; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
    }
    const char connected = 'c';
    if (::write(to_parent[1], &connected, 1) != 1) ::_exit(3);
    (void)::read(to_child[0], &go, 1);  // then exit, which closes them all
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  struct Reap {
    pid_t pid;
    int to_child;
    int to_parent;
    ~Reap() {
      ::close(to_child);
      ::close(to_parent);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{child, to_child[1], to_parent[0]};

  // A limit three above the lowest free descriptor: new descriptors take the
  // lowest free numbers, so the server can accept three connections more.
  const int lowest_free = ::dup(reap.to_parent);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  const char go = 'g';
  ASSERT_EQ(::write(reap.to_child, &go, 1), 1);
  pollfd pfd{.fd = reap.to_parent, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1);
  char connected = 0;
  ASSERT_EQ(::read(reap.to_parent, &connected, 1), 1);
  // The server has accepted up to the limit when no descriptor is left.
  const auto until = Clock::now() + kDeadline;
  bool exhausted = false;
  while (!exhausted && Clock::now() < until) {
    const int probe = ::dup(reap.to_parent);
    if (probe >= 0) {
      ::close(probe);
      std::this_thread::yield();
    } else {
      exhausted = errno == EMFILE;
    }
  }
  ASSERT_TRUE(exhausted) << "the server never reached the descriptor limit";

  // The idle peers go away; with the limit back, a call is served.
  ASSERT_EQ(::write(reap.to_child, &go, 1), 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto echoed = BlockingCall("Handler.Echo", "served again");
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "served again");
}

TEST_F(ServerTest, HandshakesBeyondTheCapWaitForAFreeSlot) {
  // A stall limit beyond the test, so that only the end of the first
  // handshake frees its slot.
  StartServer({.max_handshakes = 1, .stall_timeout = 30s});
  std::optional<RawSocket> started = RawSocket::Connect(server_->port());
  ASSERT_TRUE(started->ok());
  ASSERT_TRUE(started->ReadLine());
  // Begun and never finished: holds the only slot until it goes away. The
  // server reads these bytes long before the call below has connected and
  // answered its own challenge.
  ASSERT_TRUE(started->Send("ab"));
  const auto start = Clock::now();
  auto call =
      std::async(std::launch::async, [&] { return BlockingCall("Handler.Echo", "after the slot frees"); });
  // How long the slot stays taken; the call can only wait meanwhile.
  std::this_thread::sleep_for(300ms);
  started.reset();
  ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready);
  auto echoed = call.get();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_GE(Clock::now() - start, 300ms) << "the second handshake went on while the first held the slot";
}

// A handshake that has begun and then makes no progress keeps its slot
// while nobody else needs it, and gives it up to a connection that waits.
TEST_F(ServerTest, AStalledHandshakeLosesItsSlotOnlyToOneThatWaits) {
  StartServer({.handshake_timeout = 30s, .max_handshakes = 1, .stall_timeout = 100ms});
  const std::string nonce(32, '\x07');
  // Connects, reads the challenge and sends the first `sent` bytes of a
  // right answer; the rest is what it would send next.
  struct Begun {
    RawSocket peer;
    std::string challenge;
    std::string rest;
  };
  auto begin = [&](std::size_t sent) {
    Begun b{RawSocket::Connect(server_->port()), {}, {}};
    EXPECT_TRUE(b.peer.ok());
    b.challenge = detail::DecodeHex(b.peer.ReadLine().value_or("")).value_or("");
    const std::string whole =
        detail::ChallengeAnswer(kToken, b.challenge) + "\n" + detail::HexLower(nonce) + "\n";
    EXPECT_TRUE(b.peer.Send(whole.substr(0, sent)));
    b.rest = whole.substr(std::min(sent, whole.size()));
    return b;
  };

  // Alone, a stalled handshake finishes whenever it goes on.
  Begun alone = begin(2);
  std::this_thread::sleep_for(300ms);  // stalled three times as long as the limit
  ASSERT_TRUE(alone.peer.Send(alone.rest));
  EXPECT_EQ(alone.peer.ReadLine(), detail::ServerProof(kToken, nonce, alone.challenge));

  // One that waits for the only slot takes it from the stalled holder, which
  // is cut without a message. The holder takes the slot as the server reads
  // its first bytes, so the second peer connects only after that read: on a
  // loaded machine it could otherwise answer first and take the free slot.
  Begun stalled = begin(2);
  ASSERT_TRUE(ServerHasReadAllFrom(stalled.peer, server_->port()));
  Begun waiting = begin(std::string::npos);
  EXPECT_EQ(waiting.peer.ReadLine(), detail::ServerProof(kToken, nonce, waiting.challenge));
  EXPECT_EQ(stalled.peer.ReadToEnd(), "");
}

TEST_F(ServerTest, OperationsOfDifferentConnectionsRunAtTheSameTime) {
  std::latch both_running(2);
  auto rendezvous = [&](const json&) -> Result<json> {
    both_running.count_down();
    // Each waits for the other; a server that ran them one after another
    // would leave both stuck until the deadline.
    if (!both_running.try_wait()) {
      const auto until = Clock::now() + kDeadline;
      while (!both_running.try_wait() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    }
    return json(both_running.try_wait());
  };
  ASSERT_TRUE(registry_->Register("Rendezvous", rendezvous));
  StartServer();
  auto first = std::async(std::launch::async, [&] { return BlockingCall("Handler.Rendezvous", true); });
  auto second = BlockingCall("Handler.Rendezvous", true);
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  auto first_result = first.get();
  ASSERT_TRUE(first_result && second);
  EXPECT_EQ(*first_result, true);
  EXPECT_EQ(*second, true);
}

TEST_F(ServerTest, ACallTimeLimitEndsAStalledCall) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(registry_->Register("Stall", [released](const json&) -> Result<json> {
    released.wait_for(kDeadline);
    return json(true);
  }));
  StartServer();
  const auto start = Clock::now();
  auto stalled = BlockingCall("Handler.Stall", true, 200ms);
  EXPECT_FALSE(stalled);
  EXPECT_LT(Clock::now() - start, 5s);
  release.set_value();
}

TEST_F(ServerTest, AsyncCallFromACoroutine) {
  StartServer();
  auto echoed = AwaitCall(io_.io(), port_, "Handler.Echo", {{"PeerIP", "10.0.0.2"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, json({{"PeerIP", "10.0.0.2"}}));
}

TEST_F(ServerTest, ListeningOnAPortInUseReportsAddressInUse) {
  StartServer();
  auto second = Server::Start(io_.io(), Pool(), port_, kToken, registry_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(std::errc::address_in_use)) << second.error().message();
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos)
      << second.error().message();
}

TEST_F(ServerTest, AfterStopConnectionsAreRefused) {
  StartServer();
  ASSERT_TRUE(BlockingCall("Handler.Echo", 1));
  ASSERT_TRUE(server_->Stop());
  EXPECT_TRUE(server_->Stop()) << "a second stop does nothing";
  auto refused = BlockingCall("Handler.Echo", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(std::errc::connection_refused)) << refused.error().message();
}

// --- The client against scripted servers

// The client side of the exchange as a fake server sees it.
struct Seen {
  std::string answer;
  std::string nonce;
  std::optional<std::string> after;  // bytes after the last server line, to the end
};

struct ClientCase {
  const char* name;
  // Writes what the fake server sends first; returns false to stop there.
  std::function<std::string()> challenge;
  // The proof line the fake server sends for the raw challenge and nonce.
  std::function<std::string(const std::string& challenge, const std::string& nonce, const Seen& seen)> proof;
  std::string want_error;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientTest, RefusesAServerThatCannotProveTheToken) {
  const ClientCase& c = GetParam();
  EnvGuard env({std::string(kEnvToken)});
  ::setenv(std::string(kEnvToken).c_str(), kToken.c_str(), 1);
  Seen seen;
  std::optional<FakeServer> fake;
  fake.emplace([&](RawSocket& peer) {
    const std::string challenge_line = c.challenge();
    if (!peer.Send(challenge_line)) return;
    if (!c.proof) {
      seen.after = peer.ReadToEnd();
      return;
    }
    const std::string challenge = detail::DecodeHex(foundation::text::TrimSpace(challenge_line)).value_or("");
    seen.answer = peer.ReadLine().value_or("");
    seen.nonce = peer.ReadLine().value_or("");
    const std::string nonce = detail::DecodeHex(seen.nonce).value_or("");
    peer.Send(c.proof(challenge, nonce, seen) + "\n");
    seen.after = peer.ReadToEnd();
  });
  IoThreads io;
  auto got = AwaitCall(io.io(), fake->port(), "Handler.Echo", "secret request",
                       {.connect_timeout = 3s, .handshake_timeout = 1s});
  ASSERT_FALSE(got) << c.name;
  EXPECT_EQ(got.error().message(), c.want_error) << c.name;
  fake.reset();  // the script has ended
  ASSERT_TRUE(seen.after.has_value()) << "the client closed the connection";
  EXPECT_EQ(*seen.after, "") << "nothing of the call was sent";
}

std::string RandomChallengeLine() { return detail::HexLower(std::string(32, '\x5a')) + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientTest,
    ::testing::Values(ClientCase{"proof_with_another_token", RandomChallengeLine,
                                 [](const std::string& ch, const std::string& nonce, const Seen&) {
                                   return detail::ServerProof("another token", nonce, ch);
                                 },
                                 "privileged RPC server proof is invalid"},
                      // A process posing as the server sends back what a real client
                      // would answer for the nonce as a challenge: the proof's context
                      // makes that worthless.
                      ClientCase{"reflected_answer", RandomChallengeLine,
                                 [](const std::string&, const std::string& nonce, const Seen&) {
                                   return detail::ChallengeAnswer(kToken, nonce);
                                 },
                                 "privileged RPC server proof is invalid"},
                      ClientCase{"echoed_answer", RandomChallengeLine,
                                 [](const std::string&, const std::string&, const Seen& seen) {
                                   return seen.answer;
                                 },
                                 "privileged RPC server proof is invalid"},
                      ClientCase{"upper_case_proof", RandomChallengeLine,
                                 [](const std::string& ch, const std::string& nonce, const Seen&) {
                                   std::string proof = detail::ServerProof(kToken, nonce, ch);
                                   for (char& x : proof)
                                     x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
                                   return proof;
                                 },
                                 "privileged RPC server proof is invalid"},
                      ClientCase{"challenge_of_256_digits", [] { return std::string(256, 'a') + "\n"; },
                                 nullptr, "privileged RPC challenge has invalid length"},
                      ClientCase{"challenge_of_257_bytes", [] { return std::string(257, 'a'); }, nullptr,
                                 "privileged RPC auth line is too long"},
                      ClientCase{"challenge_not_hex", [] { return std::string(64, 'g') + "\n"; }, nullptr,
                                 "privileged RPC challenge is not hexadecimal"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(ClientTest, AcceptsAServerThatProvesTheToken) {
  EnvGuard env({std::string(kEnvToken)});
  ::setenv(std::string(kEnvToken).c_str(), kToken.c_str(), 1);
  std::string request;
  FakeServer fake([&](RawSocket& peer) {
    const std::string challenge(32, '\x11');
    peer.Send(detail::HexLower(challenge) + "\r\n");
    EXPECT_EQ(peer.ReadLine(), detail::ChallengeAnswer(kToken, challenge));
    const std::string nonce = detail::DecodeHex(peer.ReadLine().value_or("")).value_or("");
    EXPECT_EQ(nonce.size(), 32u);
    peer.Send(detail::ServerProof(kToken, nonce, challenge) + "\n");
    request = peer.ReadLine().value_or("");
    peer.Send(R"({"result":{"Pid":42}})"
              "\n");
  });
  IoThreads io;
  auto got = AwaitCall(io.io(), fake.port(), "Handler.VpnStartEdge", {{"EdgePath", "edge"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, json({{"Pid", 42}}));
  EXPECT_EQ(json::parse(request),
            json({{"method", "Handler.VpnStartEdge"}, {"params", {{"EdgePath", "edge"}}}}));
}

TEST(ClientTest, ASilentServerFailsTheHandshakeAtItsLimit) {
  EnvGuard env({std::string(kEnvToken)});
  ::setenv(std::string(kEnvToken).c_str(), kToken.c_str(), 1);
  FakeServer fake([](RawSocket& peer) { (void)peer.ReadToEnd(); });
  IoThreads io;
  const auto start = Clock::now();
  auto got = AwaitCall(io.io(), fake.port(), "Handler.Echo", true, {.handshake_timeout = 200ms});
  EXPECT_FALSE(got);
  EXPECT_LT(Clock::now() - start, 5s);
}

// --- The process-wide instance

TEST(InstanceTest, PortTrimmedAndEmptyIgnored) {
  const std::string before = CurrentPort();
  SetPort(" 43011 ");
  EXPECT_EQ(CurrentPort(), "43011");
  SetPort("   ");
  EXPECT_EQ(CurrentPort(), "43011");
  SetPort(before);
}

TEST(InstanceTest, InitServerCallAndStop) {
  EnvGuard env({std::string(kEnvToken)});
  const std::string before = CurrentPort();
  // The process registry outlives a test (--gtest_repeat).
  if (!Handlers().Find("Handler.InstanceEcho")) {
    ASSERT_TRUE(
        Handlers().Register("InstanceEcho", [](const json& params) -> Result<json> { return params; }));
  }
  EXPECT_FALSE(
      Handlers().Register("InstanceEcho", [](const json& params) -> Result<json> { return params; }));

  auto port = AvailableLoopbackPort();
  ASSERT_TRUE(port);
  IoThreads io;
  ASSERT_TRUE(InitServer(io.io(), Pool(), " " + *port + " "));
  EXPECT_FALSE(CurrentAuthToken().empty()) << "the server made the token";
  EXPECT_EQ(CurrentPort(), before) << "InitServer does not change the port";
  Status again = InitServer(io.io(), Pool(), *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "privileged RPC server is already running");

  SetPort(*port);
  json reply;
  ASSERT_TRUE(Call(io.io(), "Handler.InstanceEcho", {{"Action", "start"}}, &reply));
  EXPECT_EQ(reply, json({{"Action", "start"}}));

  ASSERT_TRUE(Stop());
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(Call(io.io(), "Handler.InstanceEcho", true, &reply));
  // The server may start again, with the token already there.
  const std::string token = CurrentAuthToken();
  ASSERT_TRUE(InitServer(io.io(), Pool(), *port));
  EXPECT_EQ(CurrentAuthToken(), token);
  EXPECT_TRUE(Call(io.io(), "Handler.InstanceEcho", 7, &reply));
  EXPECT_EQ(reply, 7);
  ASSERT_TRUE(Stop());
  SetPort(before);
}

TEST(RegistryTest, NamesAreOperationsUnderTheHandler) {
  Registry registry;
  auto op = [](const json&) -> Result<json> { return json(true); };
  EXPECT_TRUE(registry.Register("Ping", op));
  EXPECT_TRUE(registry.Find("Handler.Ping"));
  EXPECT_FALSE(registry.Find("Ping"));
  EXPECT_FALSE(registry.Find("handler.ping"));
  EXPECT_FALSE(registry.Register("Ping", op));
  EXPECT_FALSE(registry.Register("", op));
  EXPECT_FALSE(registry.Register("Handler.Ping", op));
  EXPECT_FALSE(registry.Register("Empty", Operation()));
}

}  // namespace
}  // namespace lumora::privileged::rpc
