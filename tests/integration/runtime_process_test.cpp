// Runs the built zk-lumora-runtime as a real process: it serves its web
// interface, ends in order on SIGTERM, and refuses an update it cannot run.
// Each run has its own data and logs directories.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_EXE;
constexpr auto kDeadline = 30s;

bool Dropped(std::string_view entry) {
  constexpr std::string_view kPrefixes[] = {"DATA_PATH=", "LOGS_PATH=", "ZK_LUMORA_",      "IS_DEVELOPMENT=",
                                            "RPC_PORT=",  "WEB_SERVER", "LOCAL_WEB_SERVER"};
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A plain HTTP request to 127.0.0.1:port; the reply's status line.
std::string StatusLine(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while (reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

class RuntimeBody : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "runtime-body-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path Output() const { return dir_ / "output.txt"; }

  void Spawn(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!Dropped(*e)) env.emplace_back(*e);
    }
    env.push_back("DATA_PATH=" + (dir_ / "data").string());
    env.push_back("LOGS_PATH=" + (dir_ / "logs").string());
    // Port 0: the first free port.
    env.push_back("WEB_SERVER_PORT=0");
    env.push_back("LOCAL_WEB_SERVER_PORT=0");
    args.insert(args.begin(), kExecutable);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(::posix_spawn(&pid_, kExecutable, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits until the output matches; the match's first group.
  std::optional<std::string> AwaitOutput(const std::regex& pattern) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = ReadAll(Output());
      std::smatch m;
      if (std::regex_search(text, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      // Another process writes the file: nothing to wait on but its content.
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits for the exit; the exit status, or nullopt after the deadline.
  std::optional<int> AwaitExit() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(RuntimeBody, ServesTheWebInterfaceAndShutsDownInOrderOnSigterm) {
  Spawn({});
  const auto port =
      AwaitOutput(std::regex(R"(Starting web server \(TLS=true, local UI: http://localhost:(\d+)\))"));
  ASSERT_TRUE(port) << ReadAll(Output());
  ASSERT_TRUE(
      AwaitOutput(std::regex(R"(Starting local web server \(TLS=false, local UI: http://localhost:\d+\))")))
      << ReadAll(Output());

  EXPECT_THAT(StatusLine(std::stoi(*port)), HasSubstr("HTTP/1.1 200")) << "the web interface answers";

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const auto status = AwaitExit();
  ASSERT_TRUE(status) << "no exit within the deadline\n" << ReadAll(Output());
  EXPECT_EQ(*status, 0) << ReadAll(Output());

  const std::string out = ReadAll(Output());
  const std::vector<std::string> inOrder = {
      "Device file not found at " + (dir_ / "data" / ".device.env").string(),
      "Skipping tray initialization: no graphical session available",
      "External request to quit",
      "Stop web server",
      "Stop local web server",
  };
  std::size_t at = 0;
  for (const std::string& line : inOrder) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
  EXPECT_THAT(out, Not(HasSubstr("Shutdown did not finish")));
  // The records are saved and the lock is left behind, free.
  EXPECT_TRUE(fs::exists(dir_ / "data" / ".device.env"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / ".features.env"));
}

TEST_F(RuntimeBody, WebServerOffForThisRunOnly) {
  Spawn({"-w=false"});
  ASSERT_TRUE(AwaitOutput(std::regex("Skipping tray initialization"))) << ReadAll(Output());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const auto status = AwaitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(ReadAll(Output()), Not(HasSubstr("Starting web server")));
  EXPECT_THAT(ReadAll(dir_ / "data" / ".preferences.env"), Not(HasSubstr("WEB_SERVER_ENABLED=\"false\"")))
      << "without -s nothing is written";
}

TEST_F(RuntimeBody, SaveWritesTheOverridesAndUpdateFailsClearly) {
  Spawn({"-s", "-w=false", "-p", "secret-pass", "-u"});
  const auto status = AwaitExit();
  ASSERT_TRUE(status) << ReadAll(Output());
  EXPECT_EQ(*status, 1);
  const std::string out = ReadAll(Output());
  EXPECT_THAT(out, HasSubstr("Error updating device"));
  EXPECT_THAT(out, HasSubstr("self-update is not available in this build"));
  EXPECT_THAT(out, Not(HasSubstr("Starting web server")));
  const std::string prefs = ReadAll(dir_ / "data" / ".preferences.env");
  EXPECT_THAT(prefs, HasSubstr("WEB_SERVER_ENABLED=\"false\""));
  EXPECT_THAT(prefs, HasSubstr(R"(CONNECTIONS_PASSWORD="\$2b\$10\$)"));
  EXPECT_THAT(prefs + out, Not(HasSubstr("secret-pass"))) << "only the hash is kept";
}

}  // namespace
