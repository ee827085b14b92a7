#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::entry::dispatch {

// The signals a runtime process treats as a request to quit: SIGINT,
// SIGTERM, SIGQUIT and SIGHUP. (SIGKILL cannot be caught and is not in it.)
std::vector<int> QuitSignals();
// The signals a privileged helper waits for: SIGINT, SIGTERM and SIGQUIT.
std::vector<int> HelperSignals();

// Catches a set of signals for as long as it lives and hands them out one
// by one (the handler only writes the signal number to a pipe). While it
// lives the process is not ended by those signals. One watch at a time per
// process; the previous handlers are restored when it is destroyed.
class SignalWatch {
 public:
  static Result<std::unique_ptr<SignalWatch>> Start(const std::vector<int>& signals);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  // The next caught signal; nothing when the time has passed or the watch
  // was cancelled. No timeout means wait until one of the two.
  std::optional<int> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Makes every Wait, present and future, return nothing. Thread-safe.
  void Cancel();

 private:
  struct Saved;
  SignalWatch(int readFd, int writeFd, std::unique_ptr<Saved> saved);

  int read_fd_;
  int write_fd_;
  std::unique_ptr<Saved> saved_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace lumora::entry::dispatch
