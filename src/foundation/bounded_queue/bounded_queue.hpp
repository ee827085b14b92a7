#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace lumora::foundation::bounded_queue {

// What a push does when the queue is full.
enum class Overflow {
  kDropNew,     // the new value is refused (TryPush returns false)
  kDropOldest,  // the oldest queued value is discarded to make room
};

// A FIFO queue with a fixed capacity and a drop rule, safe for any number of
// producers and consumers. Pushing never blocks; popping may wait, and every
// wait ends when the given stop token is stopped or the queue is closed.
//
// What Offer did with a value.
enum class Offered {
  kRefused,  // not queued, for the reasons TryPush returns false
  kQueued,   // queued behind values that were already waiting
  kFirst,    // queued into an empty queue
};

// Close() refuses further pushes and wakes every waiting consumer; values
// queued before the close can still be popped, after which Pop returns
// nothing. A queue of capacity 0 holds nothing: every push is refused.
//
// A consumer that cannot block a thread (one on an event loop) pairs Offer
// with TryPop instead of waiting in Pop: the producer signals it whenever
// Offer returns kFirst, and the consumer, once signalled, pops until TryPop
// finds the queue empty before it waits for the next signal. Emptiness is
// decided under the lock that orders pushes and pops, so no value can land
// between the consumer's last TryPop and the signal it is owed.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, Overflow overflow = Overflow::kDropNew)
      : capacity_(capacity), overflow_(overflow) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the value without waiting. Returns false when the value was not
  // queued: the queue is closed, its capacity is 0, or (kDropNew) it is full.
  bool TryPush(T value) { return Offer(std::move(value)) != Offered::kRefused; }

  // As TryPush, and tells whether the queue was empty before the value came.
  // A value that is refused is not copied.
  Offered Offer(const T& value) { return OfferImpl(value); }
  Offered Offer(T&& value) { return OfferImpl(std::move(value)); }

  // The oldest value, or nothing when the queue is empty. Never waits.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for a value. Returns nothing when `stop` is stopped or the queue is
  // closed and drained. A value already queued is returned even when `stop`
  // is stopped.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    ++waiters_;
    ready_.wait(lock, stop, [this] { return !items_.empty() || closed_; });
    --waiters_;
    return TakeLocked();
  }

  // As Pop, but also returns nothing once `timeout` has passed.
  template <typename Rep, typename Period>
  std::optional<T> Pop(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A timeout too long to express as a deadline is no timeout at all.
    using Seconds = std::chrono::duration<double>;
    if (Seconds(timeout) >= Seconds(Clock::time_point::max() - now) / 2) return Pop(std::move(stop));
    const auto deadline = now + std::chrono::ceil<Clock::duration>(timeout);
    std::unique_lock lock(mu_);
    ++waiters_;
    ready_.wait_until(lock, stop, deadline, [this] { return !items_.empty() || closed_; });
    --waiters_;
    return TakeLocked();
  }

  // Refuses further pushes and wakes every waiting consumer. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // A copy of the queued values, oldest first; the queue is left unchanged.
  std::vector<T> Snapshot() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Empty() const { return Size() == 0; }
  std::size_t Capacity() const { return capacity_; }

 private:
  template <typename U>
  Offered OfferImpl(U&& value) {
    // A full drop-new queue refuses without the lock: a producer that
    // feeds many queues, most of them full, then stays off the locks their
    // consumers hold. The size is written under mu_, so it is the queue's
    // size at the moment it is read.
    if (overflow_ == Overflow::kDropNew && size_.load(std::memory_order_acquire) >= capacity_) {
      return Offered::kRefused;
    }
    Offered result = Offered::kQueued;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || capacity_ == 0) return Offered::kRefused;
      if (items_.empty()) {
        result = Offered::kFirst;
      } else if (items_.size() >= capacity_) {
        if (overflow_ == Overflow::kDropNew) return Offered::kRefused;
        items_.pop_front();
      }
      items_.push_back(std::forward<U>(value));
      size_.store(items_.size(), std::memory_order_release);
      // Waking costs a lock of the condition's own even when nobody waits;
      // a consumer counts itself under mu_ before it checks for a value, so
      // one that is about to wait still finds this one.
      wake = waiters_ > 0;
    }
    if (wake) ready_.notify_one();
    return result;
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    return v;
  }

  const std::size_t capacity_;
  const Overflow overflow_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool closed_ = false;
  // Consumers inside Pop's wait.
  int waiters_ = 0;
  // items_.size(), written under mu_ and read without it.
  std::atomic<std::size_t> size_{0};
};

}  // namespace lumora::foundation::bounded_queue
