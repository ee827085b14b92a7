#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/safe_websocket/safe_websocket.hpp"

namespace lumora::foundation::safe_websocket {

namespace detail {
// True on the thread that runs a handler of `ex`: a strand (of an io_context
// or of any executor), or a plain io_context executor whose io_context runs
// on one thread.
bool RunningOnExecutor(const boost::asio::any_io_executor& ex);
}  // namespace detail

// A WebSocketConnection over a Beast WebSocket stream (plain or TLS) whose
// lowest layer is a beast::tcp_stream.
//
// The stream's executor is the connection's strand: make the stream on a
// strand (boost::asio::make_strand(ioc)), or on the io_context itself when
// only one thread runs it. The writes of this class, its deadline timer and
// its close run there; the owner's reader initiates its reads there too, and
// stream() may only be touched there.
template <class Stream>
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  using executor_type = typename Stream::executor_type;

  explicit BeastConnection(Stream ws)
      : ws_(std::move(ws)), executor_(ws_.get_executor()), timer_(executor_) {}

  void AsyncWriteText(std::string text, std::function<void(std::error_code)> done) override {
    // Always post (never dispatch): a write from a handler already on the
    // strand must not overtake writes posted before it.
    Item item{std::move(text), std::move(done), std::chrono::nanoseconds(timeout_ns_.load())};
    boost::asio::post(strand(), [self = this->shared_from_this(), item = std::move(item)]() mutable {
      self->Enqueue(std::move(item));
    });
  }

  void SetWriteDeadline(std::chrono::steady_clock::duration timeout) override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timeout_ns_.store(ns > 0 ? ns : 0);
  }

  void CloseNetwork() override {
    if (RunningInThisThread()) {
      Close();
      return;
    }
    boost::asio::post(strand(), [self = this->shared_from_this()] { self->Close(); });
  }

  bool RunningInThisThread() const override {
    return detail::RunningOnExecutor(boost::asio::any_io_executor(strand()));
  }

  // The connection's strand: the stream's executor.
  const executor_type& strand() const { return executor_; }
  Stream& stream() { return ws_; }

 private:
  struct Item {
    std::string text;
    std::function<void(std::error_code)> done;
    std::chrono::nanoseconds timeout;
  };

  static std::error_code NotConnected() { return std::make_error_code(std::errc::not_connected); }

  // The queue is never empty while a write is in progress, and a write is in
  // progress whenever the queue is not empty (outside OnWrite).
  void Enqueue(Item item) {
    if (closed_) {
      if (item.done) item.done(NotConnected());
      return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() == 1) StartWrite();
  }

  void StartWrite() {
    Item& item = queue_.front();
    const std::uint64_t generation = ++generation_;
    timed_out_ = false;
    if (item.timeout.count() > 0) {
      timer_.expires_after(item.timeout);
      timer_.async_wait([self = this->shared_from_this(), generation](boost::system::error_code ec) {
        if (ec || generation != self->generation_) return;
        self->timed_out_ = true;
        self->Close();
      });
    }
    ws_.text(true);
    // Handlers without an executor of their own complete on the stream's
    // executor, the strand.
    ws_.async_write(boost::asio::buffer(item.text),
                    [write = InFlight(this->shared_from_this())](
                        boost::system::error_code ec, std::size_t) mutable { write.Release()->OnWrite(ec); });
  }

  // The connection as held by the handler of the write in progress. Asio
  // destroys a handler without running it only when its io_context shuts
  // down; the queued writes then never complete either, and their `done`
  // callbacks, which may own this connection (a SafeWebSocket's do), would
  // keep it alive for good. So a handler destroyed unrun takes the queue
  // with it. Nothing runs on the strand any more at that point.
  class InFlight {
   public:
    explicit InFlight(std::shared_ptr<BeastConnection> conn) : conn_(std::move(conn)) {}
    InFlight(InFlight&& other) noexcept : conn_(std::move(other.conn_)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (conn_) conn_->DropQueue();
    }
    std::shared_ptr<BeastConnection> Release() { return std::move(conn_); }

   private:
    std::shared_ptr<BeastConnection> conn_;
  };

  void DropQueue() {
    std::deque<Item> dropped;
    dropped.swap(queue_);
  }

  void OnWrite(boost::system::error_code ec) {
    timer_.cancel();
    ++generation_;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    std::error_code result = ec;
    if (timed_out_) result = std::make_error_code(std::errc::timed_out);
    if (item.done) item.done(result);
    if (queue_.empty()) return;
    if (!closed_) {
      StartWrite();
      return;
    }
    // Closed meanwhile (the deadline, or CloseNetwork from `done`): nothing
    // queued is sent any more.
    std::deque<Item> rest;
    rest.swap(queue_);
    for (Item& r : rest) {
      if (r.done) r.done(NotConnected());
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    boost::system::error_code ignored;
    tcp.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    tcp.close();
  }

  Stream ws_;
  const executor_type executor_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>, executor_type>
      timer_;
  std::atomic<std::int64_t> timeout_ns_{0};
  // Touched on the strand only.
  std::deque<Item> queue_;
  std::uint64_t generation_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
};

// Takes over a connected WebSocket stream made on a strand (see above).
template <class Stream>
std::shared_ptr<BeastConnection<Stream>> MakeBeastConnection(Stream ws) {
  return std::make_shared<BeastConnection<Stream>>(std::move(ws));
}

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
extern template class BeastConnection<PlainWebSocket>;

}  // namespace lumora::foundation::safe_websocket
