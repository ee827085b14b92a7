#pragma once

// Runs a built zk-lumora-runtime as a child process for the integration
// tests: its own data and logs directories, an environment cleaned of the
// variables that would change what it does, standard output and error in
// one file, and waits with deadlines on its output and its exit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_support/test_support.hpp"

extern char** environ;

namespace lumora::integration {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kProcessDeadline = std::chrono::seconds(30);

// Variables of the test process that would change what the program does.
inline bool DroppedVariable(std::string_view entry) {
  constexpr std::string_view kPrefixes[] = {"DATA_PATH=",        "LOGS_PATH=",   "ZK_LUMORA_",
                                            "IS_DEVELOPMENT=",   "RPC_PORT=",    "WEB_SERVER_",
                                            "LOCAL_WEB_SERVER_", "LUMORA_TEST_", "UDP_BROADCAST_PORT="};
  for (std::string_view p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content of a file (mode 0600), creating the file.
inline bool WriteAll(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

// How often `part` stands in `text`.
inline int Count(std::string_view text, std::string_view part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// Empty when every line stands in `text` in this order; otherwise the first
// one missing or out of order.
inline std::optional<std::string> NotInOrder(std::string_view text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    if (found == std::string_view::npos) return line;
    at = found + line.size();
  }
  return std::nullopt;
}

using ::lumora::testing::test_support::FreeUdpPort;

// A plain HTTP GET of "/" at 127.0.0.1:port; the reply's status line, or
// empty when there was none within 10 s.
inline std::string StatusLine(int port) {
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

// The variables that lead a desktop user's runtime to its home and data
// directories (where it registers its URL scheme).
inline bool DesktopHomeVariable(std::string_view entry) {
  return entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
         entry.starts_with("XDG_CONFIG_HOME=");
}

// A private directory "<tmp>/<prefix>XXXXXX", removed at the end, with the
// places of the program's data and logs directories in it, and a home
// directory that stands in for the user's.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) : dir_(prefix) {}

  const fs::path& path() const { return dir_.path(); }
  fs::path Data() const { return dir_.path() / "data"; }
  fs::path Logs() const { return dir_.path() / "logs"; }
  fs::path Home() const { return dir_.path() / "home"; }
  // HOME, XDG_DATA_HOME and XDG_CONFIG_HOME inside Home().
  std::vector<std::string> HomeEnvironment() const {
    return {"HOME=" + Home().string(), "XDG_DATA_HOME=" + (Home() / ".local" / "share").string(),
            "XDG_CONFIG_HOME=" + (Home() / ".config").string()};
  }

 private:
  testing::test_support::TempDir dir_;
};

// One run of the program with the data and logs directories of `dir`. The
// web servers and the discovery endpoint take free ports. A process still running at the end
// is killed.
class RuntimeProcess {
 public:
  RuntimeProcess(std::string executable, const ScratchDir& dir, std::string name = "runtime")
      : executable_(std::move(executable)), dir_(dir), output_(dir.path() / (name + "-output.txt")) {}
  ~RuntimeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  // Starts the program with `args` and the extra variables `env`
  // ("NAME=value"); false when it could not be started.
  bool Spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    // A variable given in `env` replaces the one of this process.
    auto given = [&env](std::string_view entry) {
      const std::size_t end = entry.find('=');
      if (end == std::string_view::npos) return false;
      const std::string_view name = entry.substr(0, end + 1);
      for (const std::string& e : env) {
        if (e.starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!DroppedVariable(*e) && !DesktopHomeVariable(*e) && !given(*e)) environment.emplace_back(*e);
    }
    // Never the real home directory, unless `env` names one.
    for (const std::string& h : dir_.HomeEnvironment()) {
      if (!given(h)) environment.push_back(h);
    }
    environment.push_back("DATA_PATH=" + dir_.Data().string());
    environment.push_back("LOGS_PATH=" + dir_.Logs().string());
    // Port 0: the first free port, unless `env` names one (the first of
    // two entries of a name is the one the program reads).
    if (!given("WEB_SERVER_PORT=")) environment.push_back("WEB_SERVER_PORT=0");
    if (!given("LOCAL_WEB_SERVER_PORT=")) environment.push_back("LOCAL_WEB_SERVER_PORT=0");
    // The discovery endpoint on a free port rather than the fixed default.
    if (!given("UDP_BROADCAST_PORT="))
      environment.push_back("UDP_BROADCAST_PORT=" + std::to_string(FreeUdpPort()));
    environment.insert(environment.end(), env.begin(), env.end());
    args.insert(args.begin(), executable_);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  // The process id while it runs (-1 before Spawn and after its exit).
  pid_t pid() const { return pid_; }

  std::string Output() const { return ReadAll(output_); }

  // Waits until the output matches; the match's first group (or the whole
  // match), nothing after the deadline.
  std::optional<std::string> AwaitOutput(const std::regex& pattern,
                                         std::chrono::milliseconds deadline = kProcessDeadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = Output();
      std::smatch m;
      if (std::regex_search(text, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      // Another process writes the file: nothing to wait on but its content.
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits for the exit; the exit status (128 + signal when a signal ended
  // it), nothing after the deadline.
  std::optional<int> AwaitExit(std::chrono::milliseconds deadline = kProcessDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // waitpid has no time limit of its own.
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  std::string executable_;
  const ScratchDir& dir_;
  fs::path output_;
  pid_t pid_ = -1;
};

}  // namespace lumora::integration
