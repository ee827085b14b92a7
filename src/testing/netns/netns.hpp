#pragma once

// Test-only: moves the test program into a network namespace of its own, so
// that WebRTC peers find host candidates without any traffic leaving the
// machine. The namespace holds a veth pair with 192.0.2.1/24 and
// 192.0.2.2/24 (addresses that exist only inside it), loopback up and IPv6
// off. It belongs to the process alone and disappears with it: there is
// nothing to clean up, whatever way the process ends.
//
// Call EnterTestNetwork() at the start of main(), before any thread exists
// (a namespace change reaches only the calling thread and the threads it
// starts later).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace lumora::testing::netns {

// Empty when the program runs in its own namespace; otherwise why not.
inline std::string& TestNetworkProblem() {
  static std::string problem = "EnterTestNetwork() was not called";
  return problem;
}

inline bool InTestNetwork() { return TestNetworkProblem().empty(); }

namespace detail {

// Runs a program with an argument vector (no shell); true when it exited 0.
inline bool RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace detail

inline bool EnterTestNetwork() {
  std::string& problem = TestNetworkProblem();
  if (geteuid() != 0) {
    problem = "needs root to create a network namespace (run the tests as root)";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    problem = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return false;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "lumora-va", "type", "veth", "peer", "name", "lumora-vb"},
      {"ip", "addr", "add", "192.0.2.1/24", "dev", "lumora-va"},
      {"ip", "addr", "add", "192.0.2.2/24", "dev", "lumora-vb"},
      {"ip", "link", "set", "lumora-va", "up"},
      {"ip", "link", "set", "lumora-vb", "up"},
  };
  for (const auto& step : steps) {
    if (!detail::RunProgram(step)) {
      std::string line;
      for (const std::string& a : step) line += (line.empty() ? "" : " ") + a;
      problem = "network namespace set-up failed at: " + line;
      return false;
    }
  }
  // Link-local IPv6 candidates would only slow the checks down.
  std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
  problem.clear();
  return true;
}

// A second network namespace beside the test's own, linked to it by a veth
// pair: kHostAddress/29 on "lumora-pa" in the test's namespace and
// kPeerAddress/29 on "lumora-pb" in the peer's, whose MAC address is
// kPeerMac. The namespace is held by a child process that dies with the
// test program (and is killed by the destructor), so it leaves nothing
// behind. Programs run inside it through Wrap (nsenter with the holder's
// namespace). Create it from a program that has entered its test network.
class PeerNetwork {
 public:
  static constexpr const char* kHostInterface = "lumora-pa";
  static constexpr const char* kPeerInterface = "lumora-pb";
  static constexpr const char* kHostAddress = "198.51.100.1";
  static constexpr const char* kPeerAddress = "198.51.100.2";
  static constexpr int kPrefix = 29;
  // A prefix that the usual MAC vendor tables name.
  static constexpr const char* kPeerMac = "00:00:0c:12:34:56";

  // Null, with the reason in `problem`, when it cannot be made.
  static std::unique_ptr<PeerNetwork> Create(std::string* problem) {
    if (!InTestNetwork()) {
      *problem = TestNetworkProblem();
      return nullptr;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      *problem = std::string("pipe: ") + std::strerror(errno);
      return nullptr;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      *problem = std::string("fork: ") + std::strerror(errno);
      ::close(ready[0]);
      ::close(ready[1]);
      return nullptr;
    }
    if (pid == 0) {
      // Only system calls from here: the parent may have threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    const bool read = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    std::unique_ptr<PeerNetwork> peer(new PeerNetwork(pid));
    if (!read || ok != '1') {
      *problem = "cannot create the peer network namespace";
      return nullptr;
    }
    const std::string ns = std::to_string(pid);
    const std::string host = std::string(kHostAddress) + "/" + std::to_string(kPrefix);
    const std::string remote = std::string(kPeerAddress) + "/" + std::to_string(kPrefix);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", kHostInterface, "type", "veth", "peer", "name", kPeerInterface, "netns", ns},
        {"ip", "addr", "add", host, "dev", kHostInterface},
        {"ip", "link", "set", kHostInterface, "up"},
        peer->Wrap({"ip", "link", "set", "lo", "up"}),
        peer->Wrap({"ip", "link", "set", kPeerInterface, "address", kPeerMac}),
        peer->Wrap({"ip", "addr", "add", remote, "dev", kPeerInterface}),
        peer->Wrap({"ip", "link", "set", kPeerInterface, "up"}),
    };
    for (const auto& step : steps) {
      if (!detail::RunProgram(step)) {
        std::string line;
        for (const std::string& a : step) line += (line.empty() ? "" : " ") + a;
        *problem = "peer network set-up failed at: " + line;
        return nullptr;
      }
    }
    // As in the test's own namespace: no IPv6 (best effort).
    // sysctl is in a system directory, which the PATH of a test runner need
    // not name.
    const std::string sysctl = ::access("/usr/sbin/sysctl", X_OK) == 0 ? "/usr/sbin/sysctl" : "sysctl";
    (void)detail::RunProgram(peer->Wrap({sysctl, "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
    return peer;
  }

  ~PeerNetwork() {
    // The pair is deleted here, at once: the kernel tears a dead namespace
    // down later, and until then the next test could not add its pair.
    (void)detail::RunProgram({"ip", "link", "del", kHostInterface});
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PeerNetwork(const PeerNetwork&) = delete;
  PeerNetwork& operator=(const PeerNetwork&) = delete;

  // The namespace file of the peer ("/proc/<pid>/ns/net").
  std::string NamespacePath() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

  // `argv` run inside the peer namespace (every other namespace shared).
  std::vector<std::string> Wrap(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"nsenter", "--net=" + NamespacePath(), "--"};
    for (std::string& a : argv) out.push_back(std::move(a));
    return out;
  }

  // Runs `argv` inside the peer namespace; true when it exited 0.
  bool Run(std::vector<std::string> argv) const { return detail::RunProgram(Wrap(std::move(argv))); }

 private:
  explicit PeerNetwork(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Skips the running GoogleTest test when the program is not in its own
// namespace, with the reason.
#define LUMORA_SKIP_WITHOUT_TEST_NETWORK()                            \
  do {                                                                \
    if (!::lumora::testing::netns::InTestNetwork()) {                 \
      GTEST_SKIP() << ::lumora::testing::netns::TestNetworkProblem(); \
    }                                                                 \
  } while (0)

// True when the arguments only ask for the list of tests.
inline bool OnlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

}  // namespace lumora::testing::netns
