#pragma once

#include <atomic>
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
// latest. Frames are not queued: the caller's thread waits here. The end of
// a download waits in the same way until its frames have left the buffer.
namespace lumora::file_transfer::sender {

// More than this many buffered bytes hold the next frame back.
inline constexpr std::uint64_t kMaxBufferedBytes = 1048576;
// The longest wait before the buffer is looked at again.
inline constexpr std::chrono::milliseconds kBufferPollInterval{200};

inline constexpr std::string_view kErrDownloadStopped = "download stopped";
inline constexpr std::string_view kErrChannelClosedWithFrames =
    "the channel closed before the frames left its send buffer";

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
  // Waits until the signal is closed or `timeout` passes, leaving a pending
  // signal to a Wait. False once closed.
  bool Pause(std::chrono::milliseconds timeout);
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
  // False once the channel is closing or closed.
  std::function<bool()> open;
};

// The running total of the bytes one channel took from the send step, so
// that the step can tell when a message has left the channel's buffer: the
// bytes taken minus the bytes buffered have left. Any thread.
class SentBytes {
 public:
  // Counts a message the channel took; the total including it.
  std::uint64_t Add(std::uint64_t bytes) { return taken_.fetch_add(bytes) + bytes; }
  std::uint64_t Taken() const { return taken_.load(); }

 private:
  std::atomic<std::uint64_t> taken_{0};
};

// Waits while `channel` holds more than kMaxBufferedBytes (each round until
// `low` fires or kBufferPollInterval passes) and is open, then sends `bytes`
// as one binary message; the send's error is the result (a closed channel
// refuses it). A closed `low` ends the wait with "download stopped". When
// `sent` is given, the bytes the channel took are counted there, and the
// result's value is the total that marks this message.
Result<std::uint64_t> SendWithFlowControl(const FlowChannel& channel, std::string_view bytes,
                                          LowBufferSignal& low, SentBytes* sent = nullptr);

// Waits until the first `mark` bytes counted in `sent` have left the
// channel's send buffer, looking again after 1 ms, then twice as long each
// round up to kBufferPollInterval (the low-buffer events are left to the
// frames held back). A channel found closing or closed before that ends
// the wait with kErrChannelClosedWithFrames (its buffer may have been
// dropped), a closed `low` with "download stopped".
Status WaitUntilSent(const FlowChannel& channel, const SentBytes& sent, std::uint64_t mark,
                     LowBufferSignal& low);

}  // namespace lumora::file_transfer::sender
