#include "entry/dispatch/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

namespace lumora::entry::dispatch {
namespace {

// The write end of the active watch's pipe; -1 when none is active.
std::atomic<int> g_write_fd{-1};

// Byte written by Cancel; signal numbers are never 0.
constexpr unsigned char kCancelByte = 0;

extern "C" void OnWatchedSignal(int sig) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    // A full pipe drops the signal: one pending request is enough.
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

std::vector<int> QuitSignals() { return {SIGINT, SIGTERM, SIGQUIT, SIGHUP}; }
std::vector<int> HelperSignals() { return {SIGINT, SIGTERM, SIGQUIT}; }

struct SignalWatch::Saved {
  std::vector<std::pair<int, struct sigaction>> previous;
};

SignalWatch::SignalWatch(int readFd, int writeFd, std::unique_ptr<Saved> saved)
    : read_fd_(readFd), write_fd_(writeFd), saved_(std::move(saved)) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const std::vector<int>& signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno("signal pipe", errno);
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail("a signal watch is already active");
  }
  auto saved = std::make_unique<Saved>();
  for (int sig : signals) {
    struct sigaction sa = {};
    sa.sa_handler = OnWatchedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old = {};
    if (::sigaction(sig, &sa, &old) != 0) {
      const int err = errno;
      for (auto& [s, prev] : saved->previous) ::sigaction(s, &prev, nullptr);
      g_write_fd.store(-1);
      ::close(fds[0]);
      ::close(fds[1]);
      return Error::FromErrno("watch signal " + std::to_string(sig), err);
    }
    saved->previous.emplace_back(sig, old);
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(fds[0], fds[1], std::move(saved)));
}

SignalWatch::~SignalWatch() {
  for (auto& [sig, prev] : saved_->previous) ::sigaction(sig, &prev, nullptr);
  g_write_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

void SignalWatch::Cancel() {
  cancelled_.store(true);
  const unsigned char b = kCancelByte;
  [[maybe_unused]] const ssize_t n = ::write(write_fd_, &b, 1);
}

std::optional<int> SignalWatch::Wait(std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  while (!cancelled_.load()) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1'000'000'000));
    }
    pollfd p{.fd = read_fd_, .events = POLLIN, .revents = 0};
    const int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc <= 0) continue;
    unsigned char b = 0;
    const ssize_t n = ::read(read_fd_, &b, 1);
    if (n == 1 && b != kCancelByte) return static_cast<int>(b);
  }
  return std::nullopt;
}

}  // namespace lumora::entry::dispatch
