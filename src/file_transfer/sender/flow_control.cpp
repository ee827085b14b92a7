#include "file_transfer/sender/flow_control.hpp"

namespace lumora::file_transfer::sender {

void LowBufferSignal::Post() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool LowBufferSignal::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return pending_ || closed_; });
  if (closed_) return false;
  pending_ = false;
  return true;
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

Status SendWithFlowControl(const FlowChannel& channel, std::string_view bytes, LowBufferSignal& low) {
  while (channel.bufferedAmount() > kMaxBufferedBytes) {
    if (!low.Wait(kBufferPollInterval)) return Error(std::string(kErrDownloadStopped));
  }
  if (low.Closed()) return Error(std::string(kErrDownloadStopped));
  return channel.send(bytes);
}

}  // namespace lumora::file_transfer::sender
