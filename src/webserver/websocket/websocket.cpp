#include "webserver/websocket/websocket.hpp"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "foundation/crypto/crypto.hpp"
#include "foundation/safe_websocket/beast_connection.hpp"
#include "foundation/safe_websocket/write_queue.hpp"
#include "foundation/text/text.hpp"
#include "webserver/webserver/takeover.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::webserver::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace bhttp = beast::http;

constexpr std::string_view kWebSocketVersion = "13";
// A close frame's payload is at most 125 bytes, two of them the status.
constexpr std::size_t kMaxCloseReason = 123;

std::error_code NotConnected() { return std::make_error_code(std::errc::not_connected); }

// True when one of the comma-separated values of the field is `token`
// (letter case aside), as "Connection: keep-alive, Upgrade".
bool HasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (const std::string& value : headers.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = foundation::text::TrimSpace(rest.substr(0, comma));
      if (foundation::text::EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The fields of the upgrade reply that the handshake itself sets; the
// handler chain's reply headers never replace them.
bool IsHandshakeField(std::string_view name) {
  for (std::string_view f :
       {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions",
        "Sec-WebSocket-Version", "Content-Length", "Transfer-Encoding"}) {
    if (foundation::text::EqualFold(name, f)) return true;
  }
  return false;
}

Status Refuse(http::ResponseWriter& w, int status, std::string_view text, std::string message) {
  http::Error(w, text, status);
  return Fail(Error("websocket: " + std::move(message)));
}

template <class WS>
class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection<WS>> {
 public:
  StreamConnection(WS ws, std::shared_ptr<void> keep, std::string remote, std::size_t readLimit)
      : keep_(std::move(keep)),
        ws_(std::move(ws)),
        remote_(std::move(remote)),
        executor_(ws_.get_executor()),
        read_limit_(readLimit) {}

  ~StreamConnection() override { RunEndHandlers(); }

  WS& stream() { return ws_; }

  void AsyncRead(std::function<void(std::error_code, Message)> done) override {
    net::post(executor_, [self = this->shared_from_this(), done = std::move(done)]() mutable {
      self->StartRead(std::move(done));
    });
  }

  void AsyncWrite(Message message, std::function<void(std::error_code)> done) override {
    Item item;
    item.kind = message.type == MessageType::kBinary ? Item::Kind::kBinary : Item::Kind::kText;
    item.data = std::move(message.data);
    item.done = std::move(done);
    item.timeout = std::chrono::nanoseconds(timeout_ns_.load());
    Post(std::move(item));
  }

  void AsyncWriteText(std::string text, std::function<void(std::error_code)> done) override {
    AsyncWrite(Message{MessageType::kText, std::move(text)}, std::move(done));
  }

  void AsyncClose(std::uint16_t code, std::string reason, std::function<void()> done) override {
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    Item item;
    item.kind = Item::Kind::kClose;
    item.close_code = code;
    item.data = std::move(reason);
    if (done) item.done = [done = std::move(done)](std::error_code) { done(); };
    Post(std::move(item));
  }

  void SetWriteDeadline(std::chrono::steady_clock::duration timeout) override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timeout_ns_.store(ns > 0 ? ns : 0);
  }

  void SetReadLimit(std::size_t bytes) override { read_limit_.store(bytes); }

  void CloseNetwork() override {
    if (RunningInThisThread()) {
      Close();
      return;
    }
    net::post(executor_, [self = this->shared_from_this()] { self->Close(); });
  }

  bool RunningInThisThread() const override {
    return foundation::safe_websocket::detail::RunningOnExecutor(executor_);
  }

  void OnEnd(std::function<void()> fn) override {
    if (!fn) return;
    {
      std::lock_guard lock(end_mu_);
      if (!ended_) {
        end_handlers_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  bool Ended() const override {
    std::lock_guard lock(end_mu_);
    return ended_;
  }

  const std::string& RemoteAddr() const override { return remote_; }

  // The socket closed by the handshake's failure (on the strand).
  void Abort() { Close(); }

 private:
  using Queue = foundation::safe_websocket::WriteQueue<WS>;
  using Item = typename Queue::Item;

  void Post(Item item) {
    // Always post: a write from a handler already on the strand must not
    // overtake writes posted before it.
    net::post(executor_, [self = this->shared_from_this(), item = std::move(item)]() mutable {
      self->queue_.Enqueue(std::move(item), self);
    });
  }

  void StartRead(std::function<void(std::error_code, Message)> done) {
    if (queue_.closed()) {
      done(NotConnected(), {});
      return;
    }
    if (reading_) {
      done(std::make_error_code(std::errc::operation_in_progress), {});
      return;
    }
    reading_ = true;
    ws_.read_message_max(read_limit_.load());
    ws_.async_read(read_buffer_, [self = this->shared_from_this(), done = std::move(done)](
                                     boost::system::error_code ec, std::size_t) mutable {
      self->reading_ = false;
      if (ec) {
        // The stream cannot be used after a failed read (a close from the
        // peer, a message over the limit, a network failure): the
        // connection has ended.
        self->read_buffer_.clear();
        self->Close();
        done(ec, {});
        return;
      }
      Message m;
      m.type = self->ws_.got_text() ? MessageType::kText : MessageType::kBinary;
      m.data = beast::buffers_to_string(self->read_buffer_.data());
      self->read_buffer_.clear();
      done({}, std::move(m));
    });
  }

  void Close() {
    if (queue_.closed()) return;
    queue_.MarkClosed();
    auto& tcp = beast::get_lowest_layer(ws_);
    boost::system::error_code ignored;
    tcp.socket().shutdown(net::socket_base::shutdown_both, ignored);
    tcp.close();
    RunEndHandlers();
  }

  void RunEndHandlers() {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(end_mu_);
      if (ended_) return;
      ended_ = true;
      handlers.swap(end_handlers_);
    }
    for (auto& fn : handlers) fn();
  }

  // What the stream needs (the TLS context), destroyed after it.
  const std::shared_ptr<void> keep_;
  WS ws_;
  const std::string remote_;
  const net::any_io_executor executor_;
  std::atomic<std::int64_t> timeout_ns_{0};
  std::atomic<std::size_t> read_limit_;
  // On the strand only. A failed write leaves the stream unusable: it
  // closes the connection.
  Queue queue_{ws_, [this] { Close(); }, /*close_on_failure=*/true, kCloseGrace};
  beast::flat_buffer read_buffer_;
  bool reading_ = false;
  // Any thread.
  mutable std::mutex end_mu_;
  bool ended_ = false;
  std::vector<std::function<void()>> end_handlers_;
};

// The caller's callback, run exactly once: with the result of the
// handshake, or with an error when the claim is dropped before the server
// hands the connection over (the handler failed, the server stopped).
class Pending {
 public:
  explicit Pending(ConnectionCallback done) : done_(std::move(done)) {}
  ~Pending() { Finish(Fail("websocket: the connection was not handed over")); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void Finish(Result<std::shared_ptr<Connection>> result) {
    if (called_.exchange(true)) return;
    if (done_) done_(std::move(result));
  }

 private:
  ConnectionCallback done_;
  std::atomic<bool> called_{false};
};

template <class Stream>
void Accept(Stream stream, TakenConnection& taken, const std::shared_ptr<Pending>& pending,
            std::string remote, std::size_t readLimit) {
  using WS = bws::stream<Stream>;
  auto conn = std::make_shared<StreamConnection<WS>>(WS(std::move(stream)), std::move(taken.keep),
                                                     std::move(remote), readLimit);
  WS& ws = conn->stream();
  ws.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  ws.read_message_max(readLimit);
  ws.set_option(bws::stream_base::decorator([headers = std::move(taken.headers)](bws::response_type& res) {
    // The handler chain's headers (the security headers among them) go
    // out as on any reply.
    for (const auto& [name, value] : headers.entries()) {
      if (!IsHandshakeField(name)) res.insert(name, value);
    }
  }));
  if (taken.buffer.size() != 0) {
    // A client sends nothing before the reply to its handshake; bytes that
    // came with the request would be lost to the frame reader.
    conn->Abort();
    pending->Finish(Fail("websocket: data received before the handshake reply"));
    return;
  }
  auto request = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(taken.request));
  ws.async_accept(*request, [conn, request, pending](boost::system::error_code ec) {
    if (ec) {
      conn->Abort();
      pending->Finish(Fail(Error::FromCode(ec).Wrap("websocket: handshake")));
      return;
    }
    pending->Finish(std::shared_ptr<Connection>(conn));
  });
}

class BridgeCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return kBridgeErrorCategoryName.data(); }
  std::string message(int value) const override { return "bridge error " + std::to_string(value); }
};

}  // namespace

bool DefaultOriginAllowed(const http::Request& r) { return !r.headers.Has("Origin") || IsOwnOrigin(r); }

Status Upgrade(const Upgrader& upgrader, http::ResponseWriter& w, http::Request& r, ConnectionCallback done) {
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    return Refuse(w, 405, "Method Not Allowed", "the request method is not GET");
  }
  if (!HasToken(r.headers, "Connection", "upgrade")) {
    return Refuse(w, 400, "Bad Request", "'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(r.headers, "Upgrade", "websocket")) {
    return Refuse(w, 400, "Bad Request", "'websocket' token not found in 'Upgrade' header");
  }
  if (foundation::text::TrimSpace(r.headers.Get("Sec-WebSocket-Version")) != kWebSocketVersion) {
    w.Header().Set("Sec-WebSocket-Version", std::string(kWebSocketVersion));
    return Refuse(w, 426, "Upgrade Required", "unsupported version: 13 not found in 'Sec-WebSocket-Version'");
  }
  const auto key =
      foundation::crypto::Decode(foundation::text::TrimSpace(r.headers.Get("Sec-WebSocket-Key")));
  if (!key || key->size() != 16) {
    return Refuse(w, 400, "Bad Request", "'Sec-WebSocket-Key' header is missing or not 16 bytes in base64");
  }
  const OriginCheck& check = upgrader.CheckOrigin;
  if (!(check ? check(r) : DefaultOriginAllowed(r))) {
    return Refuse(w, 403, "Forbidden", "request origin not allowed");
  }
  ConnectionTakeover* takeover = TakeoverOf(r);
  if (takeover == nullptr) {
    return Refuse(w, 500, "Internal Server Error", "the connection of the request cannot be taken over");
  }
  auto pending = std::make_shared<Pending>(std::move(done));
  takeover->Claim([pending, remote = r.remote_addr, limit = upgrader.ReadLimit](TakenConnection taken) {
    std::visit([&](auto& stream) { Accept(std::move(stream), taken, pending, remote, limit); }, taken.stream);
  });
  return Ok();
}

const std::error_category& BridgeErrorCategory() {
  static const BridgeCategoryImpl category;
  return category;
}

Error BridgeError(std::string message, std::string code, std::uint32_t nativeCode) {
  return Error(std::move(message), std::error_code(static_cast<int>(nativeCode), BridgeErrorCategory()))
      .WithCode(std::move(code));
}

std::string BridgeErrorCode(const Error& err) {
  if (err.code().empty()) return {};
  if (std::string_view(err.sys().category().name()) != kBridgeErrorCategoryName) return {};
  return err.code();
}

void closeWebSocketWithClientError(const std::shared_ptr<Connection>& conn, const Status& err) {
  if (!conn) return;
  std::string reason = err ? std::string() : BridgeErrorCode(err.error());
  if (reason.empty()) reason = kClientErrorReason;
  conn->AsyncClose(kCloseNormal, std::move(reason), {});
}

}  // namespace lumora::webserver::websocket
