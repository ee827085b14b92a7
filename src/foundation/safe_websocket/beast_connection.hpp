#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/safe_websocket/write_queue.hpp"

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
// only one thread runs it. The writes of this class (its WriteQueue, whose
// rules apply), its deadline timer and its close run there; the owner's
// reader initiates its reads there too, and stream() may only be touched
// there.
template <class Stream>
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  using executor_type = typename Stream::executor_type;

  explicit BeastConnection(Stream ws) : ws_(std::move(ws)), executor_(ws_.get_executor()) {}

  void AsyncWriteText(std::string text, std::function<void(std::error_code)> done) override {
    // Always post (never dispatch): a write from a handler already on the
    // strand must not overtake writes posted before it.
    typename Queue::Item item;
    item.data = std::move(text);
    item.done = std::move(done);
    item.timeout = std::chrono::nanoseconds(timeout_ns_.load());
    boost::asio::post(strand(), [self = this->shared_from_this(), item = std::move(item)]() mutable {
      self->queue_.Enqueue(std::move(item), self);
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
  // A failed write is only reported: the writer decides (SafeWebSocket
  // closes after a failed timed write).
  using Queue = WriteQueue<Stream>;

  void Close() {
    if (queue_.closed()) return;
    queue_.MarkClosed();
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    boost::system::error_code ignored;
    tcp.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    tcp.close();
  }

  Stream ws_;
  const executor_type executor_;
  std::atomic<std::int64_t> timeout_ns_{0};
  Queue queue_{ws_, [this] { Close(); }, /*close_on_failure=*/false};
};

// Takes over a connected WebSocket stream made on a strand (see above).
template <class Stream>
std::shared_ptr<BeastConnection<Stream>> MakeBeastConnection(Stream ws) {
  return std::make_shared<BeastConnection<Stream>>(std::move(ws));
}

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
extern template class BeastConnection<PlainWebSocket>;

}  // namespace lumora::foundation::safe_websocket
