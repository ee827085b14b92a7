#include "testing/xclip/xclip.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace lumora::testing::xclip {
namespace {

using namespace std::chrono_literals;

// Starts argv[0] with its standard input from `in` and its output to
// `out` (both /dev/null when empty); -1 when it did not start.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

Xclip::Xclip(std::string display) : display_(std::move(display)) {}

Xclip::~Xclip() { EndCopiers(); }

void Xclip::EndCopiers() {
  for (pid_t pid : copiers_) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  copiers_.clear();
}

void Xclip::SignalCopiers(int signal) {
  for (pid_t pid : copiers_) ::kill(pid, signal);
}

bool Xclip::Copy(const std::string& text, const std::string& target, std::chrono::milliseconds deadline) {
  // The copiers that lost the selection have ended.
  std::erase_if(copiers_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
  const std::string input = dir_.File("copy-" + std::to_string(files_++));
  test_support::WriteFile(input, text);
  // In the foreground, so that it stays a child of ours.
  const pid_t pid =
      Spawn({"xclip", "-i", "-quiet", "-selection", "clipboard", "-display", display_, "-t", target, input},
            "", "");
  if (pid < 0) return false;
  copiers_.push_back(pid);
  const auto end = std::chrono::steady_clock::now() + test_support::Scaled(deadline);
  while (std::chrono::steady_clock::now() < end) {
    if (Paste(target) == text) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<std::string> Xclip::Paste(const std::string& target) {
  const std::string output = dir_.File("paste");
  const pid_t pid =
      Spawn({"xclip", "-o", "-selection", "clipboard", "-display", display_, "-t", target}, "", output);
  if (pid < 0) return std::nullopt;
  // xclip waits for the owner's answer without a limit: one that never
  // comes fails the paste after a while.
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + test_support::Scaled(20s);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return test_support::ReadFile(output);
}

bool Xclip::WaitPaste(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + test_support::Scaled(deadline);
  while (std::chrono::steady_clock::now() < end) {
    if (Paste() == text) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace lumora::testing::xclip
