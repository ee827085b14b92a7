#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::foundation::log_capture {

// Lines kept in the ring of a LoggerWriter.
inline constexpr std::size_t kMaxSize = 512;

// One captured line.
struct LogMessage {
  std::int64_t id = 0;
  std::chrono::system_clock::time_point timestamp;
  // The line as written (its line end included), without the leading
  // carriage return of a replacement.
  std::string message;
  // The line redraws the previous one (it began with "\r") and shares its id.
  bool replace = false;
};

// {"id":1,"timestamp":"2024-05-01T10:00:00.123456789+02:00","message":"...","replace":false}
void to_json(nlohmann::json& j, const LogMessage& m);

// Numbers one line. Ids are process-wide: every ordinary line takes the next
// one (starting at 1, and again at 1 after the largest id); a line starting
// with "\r" is a replacement that keeps the last id.
LogMessage NewLogMessage(std::string_view line);

// One captured line as its readers share it: the capture makes it once and
// hands the same copy to the ring and to every subscriber, and nobody
// changes it after that. Its JSON text (to_json's, invalid UTF-8 replaced by
// U+FFFD) is made once, by the first reader that asks for it, on that
// reader's thread.
class CapturedLine {
 public:
  explicit CapturedLine(LogMessage message) : message_(std::move(message)) {}
  CapturedLine(const CapturedLine&) = delete;
  CapturedLine& operator=(const CapturedLine&) = delete;

  const LogMessage& message() const { return message_; }
  const std::string& JSON() const;

 private:
  const LogMessage message_;
  mutable std::once_flag jsonOnce_;
  mutable std::string json_;
};

using SharedLine = std::shared_ptr<const CapturedLine>;
using MessageQueue = bounded_queue::BoundedQueue<SharedLine>;

// Told that a subscriber's queue has a line to read. It runs on the thread
// that wrote the line, after the capture's lock is released, once for each
// line that lands in the queue while it is empty: lines that come while
// earlier ones still wait add no call, so a reader that falls behind is
// told once per burst, not once per line. Several writing threads may run
// it at the same time. It must return quickly and never wait (handing the
// work to the reader's executor is what it is for), and it must not log:
// as the logger's writer the capture runs under the logger's output lock.
//
// A reader that, once told, pops until TryPop finds the queue empty and
// only then waits for the next call misses no line. A call may still come
// just after cancel returns (from a write that was under way), so it must
// stay harmless then.
using ReadyCallback = std::function<void()>;

// A subscriber's queue and the function that ends the subscription. Cancel
// removes the queue from the writer and closes it (messages already queued
// can still be read); calling it again does nothing.
struct Subscription {
  std::shared_ptr<MessageQueue> queue;
  std::function<void()> cancel;
};

struct SnapshotSubscription {
  // The ring at the moment of subscribing, oldest first; the queue receives
  // exactly the lines written after the last of these.
  std::vector<SharedLine> snapshot;
  std::shared_ptr<MessageQueue> queue;
  std::function<void()> cancel;
};

// Sits in front of standard output as the logger's writer: every write is
// one line, which is numbered, kept in a ring of the last kMaxSize lines and
// offered to every subscriber, then passed on unchanged to `next`.
//
// Offering never waits: a subscriber whose queue is full misses the line.
// The write to `next` happens outside the capture lock, so a slow terminal
// holds up no other writer's capture. Subscriptions may outlive the writer.
class LoggerWriter final : public logger::Writer {
 public:
  // `next` may be null: lines are then only captured.
  explicit LoggerWriter(std::shared_ptr<logger::Writer> next = logger::StdoutWriter());
  LoggerWriter(const LoggerWriter&) = delete;
  LoggerWriter& operator=(const LoggerWriter&) = delete;

  void Write(std::string_view data) override;

  // A copy of the ring, oldest first.
  std::vector<LogMessage> GetBuffer() const;

  // A new subscriber with room for `buffer` messages; `on_ready` (may be
  // empty) is called as ReadyCallback describes.
  Subscription Subscribe(std::size_t buffer, ReadyCallback on_ready = {});

  // The ring and a new subscriber, taken at one instant: no line is lost or
  // repeated between the two.
  SnapshotSubscription SubscribeWithSnapshot(std::size_t buffer, ReadyCallback on_ready = {});

 private:
  struct State;
  struct Subscriber;

  static std::function<void()> MakeCancel(const std::shared_ptr<State>& state,
                                          const std::shared_ptr<MessageQueue>& queue);

  std::shared_ptr<logger::Writer> next;
  std::shared_ptr<State> state_;
};

namespace detail {
// Sets the process-wide last id; for tests of the numbering's wrap-around.
void SetLastID(std::int64_t id);
}  // namespace detail

}  // namespace lumora::foundation::log_capture
