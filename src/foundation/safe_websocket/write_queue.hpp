#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace lumora::foundation::safe_websocket {

// The write queue of one WebSocket connection: messages (and a closing
// handshake) go out one at a time, in the order they were queued, each
// with its own time limit.
//
// Thread contract: everything here runs on the connection's strand, the
// executor of `Stream`, where every `done` callback runs too. The owner
// posts to the strand before calling Enqueue (never dispatches: a write
// queued by a handler already on the strand must not overtake the writes
// posted before it).
//
// Bounds: one write is in progress at a time; the queue holds what its
// callers queue (they bound it: a SafeWebSocket gives up after a failed
// timed write, the endpoints write one reply per message).
//
// Drop and close rules:
// - A write whose time limit (Item::timeout, zero for none) passes closes
//   the connection (`close`) and completes with std::errc::timed_out.
// - With `close_on_failure`, a write that fails closes the connection.
// - A close item sends the close frame after the writes queued before it,
//   then closes the connection: when the peer has answered, or after
//   `close_grace` at the latest.
// - Once the connection is closed (MarkClosed), the write in progress
//   completes with its error, every item behind it completes with
//   std::errc::not_connected without being sent, and so does every later
//   one.
// - When the handler of the write in progress is destroyed without running
//   (its io_context shut down), the queued items are dropped without their
//   callbacks being run: they may own the connection, which would then
//   never go away.
template <class Stream>
class WriteQueue {
 public:
  struct Item {
    enum class Kind { kText, kBinary, kClose };
    Kind kind = Kind::kText;
    std::string data;  // the message, or the close reason (at most 123 bytes)
    std::uint16_t close_code = 1000;
    std::function<void(std::error_code)> done;  // may be empty
    std::chrono::nanoseconds timeout{0};
  };

  // `close` closes the connection's socket and calls MarkClosed; it is
  // called on the strand.
  WriteQueue(Stream& ws, std::function<void()> close, bool close_on_failure,
             std::chrono::steady_clock::duration close_grace = std::chrono::seconds(1))
      : ws_(ws),
        close_(std::move(close)),
        close_on_failure_(close_on_failure),
        close_grace_(close_grace),
        write_timer_(ws.get_executor()),
        close_timer_(ws.get_executor()) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `item`; `owner` (the connection) is kept alive by the write in
  // progress and its timers.
  void Enqueue(Item item, std::shared_ptr<void> owner) {
    if (closed_) {
      if (item.done) item.done(NotConnected());
      return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() == 1) StartWrite(std::move(owner));
  }

  // The connection is closed: nothing more is sent (see above).
  void MarkClosed() {
    if (closed_) return;
    closed_ = true;
    write_timer_.cancel();
    close_timer_.cancel();
  }
  bool closed() const { return closed_; }

  static std::error_code NotConnected() { return std::make_error_code(std::errc::not_connected); }

 private:
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  typename Stream::executor_type>;

  // The queue as held by the handler of the write in progress (see the
  // drop rule above).
  class InFlight {
   public:
    InFlight(WriteQueue* queue, std::shared_ptr<void> owner) : queue_(queue), owner_(std::move(owner)) {}
    InFlight(InFlight&& other) noexcept : queue_(other.queue_), owner_(std::move(other.owner_)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (owner_) queue_->DropQueue();
    }
    std::shared_ptr<void> Release() { return std::move(owner_); }

   private:
    WriteQueue* queue_;
    std::shared_ptr<void> owner_;
  };

  // The queue is never empty while a write is in progress, and a write is
  // in progress whenever the queue is not empty (outside OnWritten).
  void StartWrite(std::shared_ptr<void> owner) {
    Item& item = queue_.front();
    if (item.kind == Item::Kind::kClose) {
      // The closing handshake ends when the peer answers; a peer that does
      // not answer is cut after the grace time.
      close_timer_.expires_after(close_grace_);
      close_timer_.async_wait([this, owner](boost::system::error_code ec) {
        if (!ec) close_();
      });
      namespace bws = boost::beast::websocket;
      ws_.async_close(bws::close_reason(static_cast<bws::close_code>(item.close_code), item.data),
                      [this, write = InFlight(this, std::move(owner))](boost::system::error_code ec) mutable {
                        auto kept = write.Release();
                        close_();
                        OnWritten(ec, std::move(kept));
                      });
      return;
    }
    const std::uint64_t generation = ++generation_;
    timed_out_ = false;
    if (item.timeout.count() > 0) {
      write_timer_.expires_after(item.timeout);
      write_timer_.async_wait([this, owner, generation](boost::system::error_code ec) {
        if (ec || generation != generation_) return;
        timed_out_ = true;
        close_();
      });
    }
    ws_.binary(item.kind == Item::Kind::kBinary);
    // Handlers without an executor of their own complete on the stream's
    // executor, the strand.
    ws_.async_write(boost::asio::buffer(item.data), [this, write = InFlight(this, std::move(owner))](
                                                        boost::system::error_code ec, std::size_t) mutable {
      auto kept = write.Release();
      if (ec && close_on_failure_) close_();
      OnWritten(ec, std::move(kept));
    });
  }

  void DropQueue() {
    std::deque<Item> dropped;
    dropped.swap(queue_);
  }

  void OnWritten(boost::system::error_code ec, std::shared_ptr<void> owner) {
    write_timer_.cancel();
    ++generation_;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    std::error_code result = ec;
    if (timed_out_) result = std::make_error_code(std::errc::timed_out);
    if (item.done) item.done(result);
    if (queue_.empty()) return;
    if (!closed_) {
      StartWrite(std::move(owner));
      return;
    }
    // Closed meanwhile (the deadline, a failure, or a close from `done`):
    // nothing queued is sent any more.
    std::deque<Item> rest;
    rest.swap(queue_);
    for (Item& r : rest) {
      if (r.done) r.done(NotConnected());
    }
  }

  Stream& ws_;
  const std::function<void()> close_;
  const bool close_on_failure_;
  const std::chrono::steady_clock::duration close_grace_;
  Timer write_timer_;
  Timer close_timer_;
  // On the strand only.
  std::deque<Item> queue_;
  std::uint64_t generation_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
};

}  // namespace lumora::foundation::safe_websocket
