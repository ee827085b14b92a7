#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace lumora::desktop::clipboard {

// The texts a clipboard watch hands to its reader: a FIFO with a fixed
// capacity whose producer waits for room (texts are never dropped) and
// whose consumer waits for a text. Every wait ends when its stop token is
// stopped or the queue is closed. Close refuses further texts; texts queued
// before it can still be popped. Safe for any number of threads.
class ClipboardUpdates {
 public:
  explicit ClipboardUpdates(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  ClipboardUpdates(const ClipboardUpdates&) = delete;
  ClipboardUpdates& operator=(const ClipboardUpdates&) = delete;

  // Waits for room and queues the text. False when the queue was closed or
  // `stop` was stopped first: the text is not queued.
  bool Push(std::string text, std::stop_token stop = {});

  // Waits for a text. Nothing when `stop` is stopped or the queue is closed
  // and drained.
  std::optional<std::string> Pop(std::stop_token stop = {});

  // As Pop, but also nothing once `timeout` has passed.
  std::optional<std::string> Pop(std::stop_token stop, std::chrono::milliseconds timeout);

  void Close();
  bool Closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::string> items_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

}  // namespace lumora::desktop::clipboard
