#include "testing/xvfb/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumora::testing::xvfb {
namespace {

// The displays a private server may take: from a number of the process
// (concurrent test programs start apart) upwards; the fixture's servers
// take the lowest free ones.
constexpr int kFirstDisplay = 10;
constexpr int kDisplaySpread = 100;
constexpr int kDisplaysTried = 100;
constexpr auto kStartLimit = std::chrono::seconds(20);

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

// A server listens on the socket of display `n`. The socket is a file, seen
// from every network namespace; the name in the abstract namespace that a
// server also listens on is not.
bool Answers(int n) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return connected;
}

// The process named by display `n`'s lock file; 0 without one.
pid_t LockHolder(int n) {
  const std::string text = ReadTrimmed("/tmp/.X" + std::to_string(n) + "-lock");
  const char* begin = text.c_str();
  while (*begin == ' ') ++begin;
  return static_cast<pid_t>(std::atol(begin));
}

// Starts "Xvfb :N" on the first free display from a number of this process
// on. The server locks its display (/tmp/.X<N>-lock), so two servers never
// take one display; "-displayfd", which picks a display by itself, takes no
// lock and looks only at the abstract socket names of its own network
// namespace, so that a server started in another namespace would replace
// the socket file of a display in use. A display whose socket answers is
// passed over (a server that holds no lock); one whose lock is held makes
// the server end at once, and the next is tried.
// Starts the server with its output to /dev/null. Started from the main
// thread, it is killed when the program ends, however it ends (a crash, an
// abort, a kill by a test runner) and not only through the destructors: a
// server left behind would hold its display and memory. The signal comes
// when the starting thread ends, so a server started from another thread
// does without it.
// Empty once started, else why not.
std::string SpawnServer(const std::vector<char*>& args, pid_t& pid) {
  const pid_t parent = getpid();
  const bool on_main_thread = gettid() == parent;
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) {
    if (null_in >= 0) close(null_in);
    if (null_out >= 0) close(null_out);
    return std::string("cannot start Xvfb: ") + std::strerror(errno);
  }
  // An exec that fails reports its errno through this pipe; it closes on a
  // successful one.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(null_in);
    close(null_out);
    return std::string("cannot start Xvfb: ") + std::strerror(errno);
  }
  pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (on_main_thread && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
    dup2(null_in, STDIN_FILENO);
    dup2(null_out, STDOUT_FILENO);
    dup2(null_out, STDERR_FILENO);
    execvp(args[0], args.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  const int fork_errno = errno;
  close(report[1]);
  close(null_in);
  close(null_out);
  if (pid < 0) {
    close(report[0]);
    return std::string("cannot start Xvfb: ") + std::strerror(fork_errno);
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    waitpid(pid, nullptr, 0);
    pid = -1;
    return std::string("cannot start Xvfb (install the xvfb package): ") + std::strerror(exec_errno);
  }
  return {};
}

Server StartPrivate(int depth, const std::string& authority_file = {}, int width = 1920, int height = 1080) {
  Server server;
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  const int first = kFirstDisplay + static_cast<int>(getpid() % kDisplaySpread);
  for (int n = first; n < first + kDisplaysTried; ++n) {
    if (Answers(n)) continue;
    // No reset when the last client leaves: a client connecting meanwhile
    // would be turned away.
    std::vector<std::string> argv = {
        "Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    if (!authority_file.empty()) {
      argv.push_back("-auth");
      argv.push_back(authority_file);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (std::string why = SpawnServer(args, pid); !why.empty()) {
      server.problem = std::move(why);
      return server;
    }
    // Up once it holds the lock and its socket answers; ended at once when
    // the display was taken.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool ended = false;
    while (!ended && !(LockHolder(n) == pid && Answers(n))) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
      } else if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        server.problem = "Xvfb at depth " + std::to_string(depth) + " did not start on :" + std::to_string(n);
        return server;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (ended) continue;
    server.pid = pid;
    server.display = ":" + std::to_string(n);
    return server;
  }
  server.problem = "no free X display for Xvfb from :" + std::to_string(first);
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
