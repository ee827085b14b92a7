#include "testing/xvfb/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

extern char** environ;

namespace lumora::testing::xvfb {
namespace {

struct Server {
  std::optional<std::string> display;
  std::string problem;
  pid_t pid = -1;
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::map<int, Server>& Servers() {
  static std::map<int, Server> servers;
  return servers;
}

void StopPrivateServers() {
  for (auto& [depth, server] : Servers()) {
    if (server.pid > 0) {
      kill(server.pid, SIGTERM);
      waitpid(server.pid, nullptr, 0);
      server.pid = -1;
    }
  }
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string value;
  std::getline(in, value);
  return value;
}

// Starts "Xvfb -displayfd" and reads the display number it writes.
Server StartPrivate(int depth, const std::string& authority_file = {}, int width = 1920, int height = 1080) {
  Server server;
  int fds[2];
  if (pipe(fds) != 0) {
    server.problem = std::string("pipe: ") + std::strerror(errno);
    return server;
  }
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp"};
  if (!authority_file.empty()) {
    argv.push_back("-auth");
    argv.push_back(authority_file);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    server.problem = std::string("cannot start Xvfb (install the xvfb package): ") + std::strerror(rc);
    return server;
  }
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    server.problem = "Xvfb at depth " + std::to_string(depth) + " did not start";
    return server;
  }
  server.pid = pid;
  server.display = ":" + number;
  return server;
}

Server& Find(int depth) {
  std::lock_guard lock(Mu());
  auto it = Servers().find(depth);
  if (it != Servers().end()) return it->second;
  Server server;
  if (const char* dir = std::getenv("LUMORA_XVFB_DIR"); dir != nullptr && *dir != '\0') {
    const std::string value = ReadTrimmed(std::string(dir) + "/display-" + std::to_string(depth));
    if (value.empty()) {
      server.problem = "the Xvfb fixture has no display of depth " + std::to_string(depth);
    } else {
      server.display = value;
    }
  } else {
    static const bool registered = [] { return std::atexit(StopPrivateServers) == 0; }();
    (void)registered;
    server = StartPrivate(depth);
  }
  return Servers().emplace(depth, std::move(server)).first->second;
}

}  // namespace

PrivateXvfb::PrivateXvfb(int depth, const std::string& authority_file, int width, int height) {
  Server server = StartPrivate(depth, authority_file, width, height);
  display_ = std::move(server.display);
  problem_ = std::move(server.problem);
  pid_ = server.pid;
}

PrivateXvfb::~PrivateXvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void PrivateXvfb::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::string> XvfbDisplay(int depth) { return Find(depth).display; }

std::string XvfbProblem(int depth) { return Find(depth).problem; }

}  // namespace lumora::testing::xvfb
