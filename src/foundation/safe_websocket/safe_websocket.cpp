#include "foundation/safe_websocket/safe_websocket.hpp"

#include <exception>
#include <future>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumora::foundation::safe_websocket {
namespace {

constexpr std::string_view kOnStrandText = "WriteJSON called on the connection's own strand";
constexpr std::string_view kAbandonedText = "websocket write abandoned";
constexpr std::string_view kWriteContext = "websocket write";
constexpr std::string_view kEncodeContext = "websocket encode";

Error WriteError(std::error_code ec) { return Error::FromCode(ec).Wrap(kWriteContext); }

}  // namespace

std::shared_ptr<SafeWebSocket> SafeWebSocket::New(std::shared_ptr<WebSocketConnection> conn) {
  return std::shared_ptr<SafeWebSocket>(new SafeWebSocket(std::move(conn), {}));
}

std::shared_ptr<SafeWebSocket> SafeWebSocket::NewWithWriteTimeout(
    std::shared_ptr<WebSocketConnection> conn, std::chrono::steady_clock::duration timeout) {
  return std::shared_ptr<SafeWebSocket>(new SafeWebSocket(std::move(conn), timeout));
}

SafeWebSocket::SafeWebSocket(std::shared_ptr<WebSocketConnection> connection,
                             std::chrono::steady_clock::duration timeout)
    : conn(std::move(connection)), writeTimeout(timeout.count() > 0 ? timeout : timeout.zero()) {
  if (writeTimeout.count() > 0) conn->SetWriteDeadline(writeTimeout);
}

void SafeWebSocket::AsyncWriteJSON(const nlohmann::json& value, std::function<void(Status)> done) {
  std::string text;
  try {
    // Invalid UTF-8 in strings becomes U+FFFD instead of failing the message.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    if (done) done(Error(e.what()).Wrap(kEncodeContext));
    return;
  }
  AsyncWriteText(std::move(text), std::move(done));
}

void SafeWebSocket::AsyncWriteText(std::string text, std::function<void(Status)> done) {
  Status kept;
  {
    std::lock_guard lock(mu);
    if (!writeErr) {
      kept = writeErr;
    } else {
      conn->AsyncWriteText(std::move(text), [self = shared_from_this(), done = std::move(done)](
                                                std::error_code ec) { self->OnWritten(ec, done); });
      return;
    }
  }
  if (done) done(std::move(kept));
}

void SafeWebSocket::OnWritten(std::error_code ec, const std::function<void(Status)>& done) {
  Status result;
  bool close = false;
  {
    std::lock_guard lock(mu);
    if (writeTimeout.count() > 0) {
      if (!writeErr) {
        // Queued behind a write that already failed: nothing of it went out.
        result = writeErr;
      } else if (ec) {
        writeErr = WriteError(ec);
        result = writeErr;
        close = true;
      }
    } else if (ec) {
      result = WriteError(ec);
    }
  }
  // On the strand the connection closes at once, so nothing queued behind
  // this write reaches the socket.
  if (close) conn->CloseNetwork();
  if (done) done(std::move(result));
}

Status SafeWebSocket::WriteJSON(const nlohmann::json& value) {
  if (conn->RunningInThisThread()) return Fail(std::string(kOnStrandText));
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> future = promise->get_future();
  AsyncWriteJSON(value, [promise](Status s) { promise->set_value(std::move(s)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The completion was destroyed without running (the io_context is gone).
    return Fail(std::string(kAbandonedText));
  }
}

}  // namespace lumora::foundation::safe_websocket
