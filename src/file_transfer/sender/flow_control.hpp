#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "foundation/base/result.hpp"

// The send step of every frame a download sends: it holds back while the
// "file" channel has more than 1 MiB waiting in its send buffer, and looks
// again when the channel reports its buffer low or after 200 ms at the
// latest. Frames are not queued: the caller's thread waits here.
namespace lumora::file_transfer::sender {

// More than this many buffered bytes hold the next frame back.
inline constexpr std::uint64_t kMaxBufferedBytes = 1048576;
// The longest wait before the buffer is looked at again.
inline constexpr std::chrono::milliseconds kBufferPollInterval{200};

inline constexpr std::string_view kErrDownloadStopped = "download stopped";

// A signal queue of capacity one for the channel's buffered-amount-low
// events: a post while one is pending is absorbed, and a post wakes one
// waiter. Closing it (the tunnel's end) wakes every waiter for good.
class LowBufferSignal {
 public:
  // Never waits.
  void Post();
  // Waits until a signal is pending (and takes it), the signal is closed, or
  // `timeout` passes. False once closed.
  bool Wait(std::chrono::milliseconds timeout);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The channel as the send step sees it.
struct FlowChannel {
  std::function<std::uint64_t()> bufferedAmount;
  std::function<Status(std::string_view bytes)> send;
};

// Waits while `channel` holds more than kMaxBufferedBytes (each round until
// `low` fires or kBufferPollInterval passes), then sends `bytes` as one
// binary message; the send's error is the result. A closed `low` ends the
// wait with "download stopped".
Status SendWithFlowControl(const FlowChannel& channel, std::string_view bytes, LowBufferSignal& low);

}  // namespace lumora::file_transfer::sender
