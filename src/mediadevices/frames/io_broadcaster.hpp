#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/release.hpp"

// The generic broadcaster: one source read by many readers through a ring,
// for items of any kind (video frames, audio chunks).
namespace lumora::mediadevices::frames::io {

// Slot count used when BroadcasterConfig::BufferSize is 0.
inline constexpr std::uint32_t defaultBroadcasterRingSize = 32;
// Poll interval used when BroadcasterConfig::PollDuration is 0.
inline constexpr std::chrono::nanoseconds defaultBroadcasterRingPollDuration = std::chrono::milliseconds(33);

// The refusal of an empty source by ReplaceSource.
inline constexpr std::string_view kErrNilSource = "Source can't be nil";
// The error of an item read while the broadcaster has no source.
inline constexpr std::string_view kErrNoSource = "broadcaster has no source";

// What one Read gives: the item (`T` is a cheap handle such as a shared
// pointer; a value that tests false is an empty item), the function the
// consumer calls once it no longer uses the item, and the error. A reader may
// give an item together with an error.
template <typename T>
struct ReadResult {
  T data{};
  ReleaseFunc release;
  Status err;
};

template <typename T>
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult<T> Read() = 0;
};

// A plain function usable as a Reader.
template <typename T>
class ReaderFunc final : public Reader<T> {
 public:
  // `fn` must not be empty.
  explicit ReaderFunc(std::function<ReadResult<T>()> fn) : fn_(std::move(fn)) { assert(fn_); }
  ReadResult<T> Read() override { return fn_(); }

 private:
  std::function<ReadResult<T>()> fn_;
};

struct BroadcasterConfig {
  // Ring slots; 0 means defaultBroadcasterRingSize.
  std::uint32_t BufferSize = 0;
  // How long a reader that waits for the item being read sleeps between two
  // looks; 0 (or less) means defaultBroadcasterRingPollDuration.
  std::chrono::nanoseconds PollDuration{0};
};

// Applied by a reader of NewReader to every non-empty item it returns.
template <typename T>
using CopyFunc = std::function<T(T)>;

namespace detail {

// An atomically replaceable shared reference: load and store may be called
// from any task at once. The reference is guarded by a spin flag held only
// to copy or swap the pointer (a few instructions, no allocation, no call
// out); the old value is released after the flag. This is the same scheme
// as the standard library's atomic shared pointer, whose load in this
// toolchain releases its flag without ordering and so races with a later
// store.
template <typename P>
class AtomicRef {
 public:
  AtomicRef() = default;
  explicit AtomicRef(P value) : value_(std::move(value)) {}
  AtomicRef(const AtomicRef&) = delete;
  AtomicRef& operator=(const AtomicRef&) = delete;

  P load() const {
    Lock();
    P copy = value_;
    Unlock();
    return copy;
  }

  // The old value, swapped into `value`, is released on return, after the
  // flag.
  void store(P value) {
    Lock();
    value_.swap(value);
    Unlock();
  }

 private:
  void Lock() const {
    for (int spins = 0;; ++spins) {
      if (!locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire)) {
        return;
      }
      if (spins >= 64) std::this_thread::yield();
    }
  }
  void Unlock() const { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  P value_;
};

// One ring slot's entry: the item, its sequence number and the error the
// source returned with it.
template <typename T>
struct broadcasterData {
  T data;
  std::uint32_t count;
  Status err;
};

// The ring of the last BufferSize items. `state` holds, in its low 32 bits,
// the count of the next item to be produced, and bit 63 while one reader is
// reading the source; bits 32 to 62 stay 0.
template <typename T>
class broadcasterRing {
 public:
  static constexpr std::uint64_t kReadingBit = std::uint64_t{1} << 63;

  // `first` is the count of the first item produced (0 but in tests of
  // counts near the wrap-around).
  broadcasterRing(std::uint32_t size, std::chrono::nanoseconds poll, std::uint32_t first = 0)
      : state(first),
        size_(size),
        buffer(std::make_unique<AtomicRef<std::shared_ptr<const broadcasterData<T>>>[]>(size)),
        pollDuration(poll) {}

  // The count of the next item to be produced.
  std::uint32_t NextCount() const {
    return static_cast<std::uint32_t>(state.load(std::memory_order_acquire));
  }

  // Takes the source for item `c` when `c` is the next item and nobody is
  // reading; true when the caller now owns the reading bit.
  bool TryTake(std::uint32_t c) {
    std::uint64_t expected = c;
    return state.compare_exchange_strong(expected, std::uint64_t{c} | kReadingBit, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
  }

  // Stores the entry of the item the caller read and releases the reading
  // bit.
  void Publish(std::shared_ptr<const broadcasterData<T>> entry) {
    std::uint32_t c = entry->count;
    buffer[c % size_].store(std::move(entry));
    state.store(static_cast<std::uint32_t>(c + 1), std::memory_order_release);
  }

  // The entry of item `c`, or of the oldest item still held after it when
  // `c` has been overwritten; waits while `c` is being read from the source.
  std::shared_ptr<const broadcasterData<T>> Get(std::uint32_t c) const {
    for (;;) {
      while (state.load(std::memory_order_acquire) == (std::uint64_t{c} | kReadingBit)) {
        std::this_thread::sleep_for(pollDuration);
      }
      std::shared_ptr<const broadcasterData<T>> entry = buffer[c % size_].load();
      if (entry != nullptr && entry->count == c) return entry;
      ++c;
    }
  }

 private:
  std::atomic<std::uint64_t> state;
  std::uint32_t size_;
  std::unique_ptr<AtomicRef<std::shared_ptr<const broadcasterData<T>>>[]> buffer;
  std::chrono::nanoseconds pollDuration;
};

// What a broadcaster shares with its readers, which keep it alive.
template <typename T>
struct BroadcasterShared {
  BroadcasterShared(std::shared_ptr<Reader<T>> src, std::uint32_t size, std::chrono::nanoseconds poll,
                    std::uint32_t first = 0)
      : source(std::move(src)), buffer(size, poll, first) {}

  AtomicRef<std::shared_ptr<Reader<T>>> source;
  broadcasterRing<T> buffer;
};

// A reader of the ring with its own count.
template <typename T>
class RingReader final : public Reader<T> {
 public:
  RingReader(std::shared_ptr<BroadcasterShared<T>> shared, CopyFunc<T> copy)
      : shared_(std::move(shared)), copy_(std::move(copy)), count_(shared_->buffer.NextCount() - 1) {}

  ReadResult<T> Read() override {
    std::uint32_t c = count_ + 1;
    std::shared_ptr<const broadcasterData<T>> entry;
    if (shared_->buffer.TryTake(c)) {
      // This reader owns the reading bit: read the source once, outside any
      // lock. The source's release function is dropped.
      std::shared_ptr<Reader<T>> src = shared_->source.load();
      ReadResult<T> r;
      if (src != nullptr) {
        r = src->Read();
      } else {
        r.err = Error(std::string(kErrNoSource));
      }
      auto made =
          std::make_shared<broadcasterData<T>>(broadcasterData<T>{std::move(r.data), c, std::move(r.err)});
      entry = made;
      shared_->buffer.Publish(std::move(made));
    } else {
      entry = shared_->buffer.Get(c);
    }
    count_ = entry->count;
    T data = entry->data;
    if (static_cast<bool>(data) && copy_) data = copy_(std::move(data));
    ReadResult<T> out{std::move(data), ReleaseFunc(), {}};
    if (!entry->err.has_value()) out.err = entry->err;
    return out;
  }

 private:
  std::shared_ptr<BroadcasterShared<T>> shared_;
  CopyFunc<T> copy_;
  std::uint32_t count_;
};

}  // namespace detail

// Fans one source out to any number of readers. The first reader to ask for
// an item reads it from the source; every reader that asks for the same item
// receives the same item and error, in order. A reader that falls more than
// BufferSize items behind skips forward to the oldest item still held. The
// broadcaster starts no task: reading happens inside the readers' Read.
//
// Any number of tasks may read through different readers at once; one
// reader is used by one task at a time. ReplaceSource and Source may be
// called from any task at any time. Readers keep working after the
// broadcaster is gone.
template <typename T>
class Broadcaster {
 public:
  // An empty source leaves the broadcaster without one; reading it then
  // gives items with the error kErrNoSource.
  explicit Broadcaster(std::shared_ptr<Reader<T>> source, const BroadcasterConfig& config = {})
      : shared_(std::make_shared<detail::BroadcasterShared<T>>(
            std::move(source), config.BufferSize != 0 ? config.BufferSize : defaultBroadcasterRingSize,
            config.PollDuration > std::chrono::nanoseconds::zero() ? config.PollDuration
                                                                   : defaultBroadcasterRingPollDuration)) {}
  Broadcaster(Broadcaster&&) noexcept = default;
  Broadcaster& operator=(Broadcaster&&) noexcept = default;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A reader whose first read asks for the next item to be produced. `copy`
  // (optional) is applied to every non-empty item it returns.
  std::shared_ptr<Reader<T>> NewReader(CopyFunc<T> copy) const {
    return std::make_shared<detail::RingReader<T>>(shared_, std::move(copy));
  }

  // Makes `source` the source of every later source read (a read already
  // under way finishes on the old one). An empty source is refused with
  // kErrNilSource and the old source kept.
  Status ReplaceSource(std::shared_ptr<Reader<T>> source) {
    if (source == nullptr) return Error(std::string(kErrNilSource));
    shared_->source.store(std::move(source));
    return Ok();
  }

  // The current source reader (empty when there is none).
  std::shared_ptr<Reader<T>> Source() const { return shared_->source.load(); }

 private:
  std::shared_ptr<detail::BroadcasterShared<T>> shared_;
};

template <typename T>
std::shared_ptr<Broadcaster<T>> NewBroadcaster(std::shared_ptr<Reader<T>> source,
                                               const BroadcasterConfig& config = {}) {
  return std::make_shared<Broadcaster<T>>(std::move(source), config);
}

}  // namespace lumora::mediadevices::frames::io
