#include "file_transfer/sender/flow_control.hpp"

#include <algorithm>

namespace lumora::file_transfer::sender {

void LowBufferSignal::Post() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  // Every waiter looks: one that only pauses leaves the signal to a Wait.
  cv_.notify_all();
}

bool LowBufferSignal::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return pending_ || closed_; });
  if (closed_) return false;
  pending_ = false;
  return true;
}

bool LowBufferSignal::Pause(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, timeout, [this] { return closed_; });
}

void LowBufferSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool LowBufferSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::uint64_t> SendWithFlowControl(const FlowChannel& channel, std::string_view bytes,
                                          LowBufferSignal& low, SentBytes* sent) {
  // A closing channel drains slowly or not at all; its send refuses the
  // frame at once.
  while (channel.bufferedAmount() > kMaxBufferedBytes && channel.open()) {
    if (!low.Wait(kBufferPollInterval)) return Fail(std::string(kErrDownloadStopped));
  }
  if (low.Closed()) return Fail(std::string(kErrDownloadStopped));
  if (Status s = channel.send(bytes); !s) return Fail(s.error());
  return sent != nullptr ? sent->Add(bytes.size()) : 0;
}

Status WaitUntilSent(const FlowChannel& channel, const SentBytes& sent, std::uint64_t mark,
                     LowBufferSignal& low) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    // In this order: a count taken before the buffered amount never claims
    // more than has left, and the channel still open after both were read
    // was open while its buffer drained (a closing stack drops its buffer).
    const std::uint64_t taken = sent.Taken();
    const std::uint64_t buffered = channel.bufferedAmount();
    if (!channel.open()) return Error(std::string(kErrChannelClosedWithFrames));
    if (taken >= buffered && taken - buffered >= mark) return Ok();
    if (!low.Pause(pause)) return Error(std::string(kErrDownloadStopped));
    pause = std::min(2 * pause, kBufferPollInterval);
  }
}

}  // namespace lumora::file_transfer::sender
