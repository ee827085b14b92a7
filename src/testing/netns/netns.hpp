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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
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
