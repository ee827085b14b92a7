#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

namespace lumora::foundation::safe_websocket {

// One WebSocket connection as the writer sees it. Writes are queued on the
// connection's strand and go out one at a time, in call order.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Queues `text` as one text message. `done` runs on the connection's strand
  // once the message is written or has failed; it is never called from
  // within AsyncWriteText itself.
  virtual void AsyncWriteText(std::string text, std::function<void(std::error_code)> done) = 0;

  // Time limit of each write queued after this call, counted from the start
  // of that write on the socket; zero means none. A write that exceeds it
  // fails with std::errc::timed_out and the network connection is closed.
  virtual void SetWriteDeadline(std::chrono::steady_clock::duration timeout) = 0;

  // Closes the TCP connection at once: the write in progress and every read
  // end with an error, later writes fail without being sent.
  virtual void CloseNetwork() = 0;

  // True when called from a handler running on the connection's strand.
  virtual bool RunningInThisThread() const = 0;
};

// Serialises JSON messages onto one WebSocket from any number of threads.
// With a write timeout the writer gives up for good after the first failed
// write: the connection is closed and every later write (also those already
// queued behind the failed one) returns the same error without being sent.
// Without a timeout a failed write is only returned and the next is tried.
class SafeWebSocket : public std::enable_shared_from_this<SafeWebSocket> {
 public:
  static std::shared_ptr<SafeWebSocket> New(std::shared_ptr<WebSocketConnection> conn);
  // A timeout that is not positive means no time limit.
  static std::shared_ptr<SafeWebSocket> NewWithWriteTimeout(std::shared_ptr<WebSocketConnection> conn,
                                                            std::chrono::steady_clock::duration timeout);

  SafeWebSocket(const SafeWebSocket&) = delete;
  SafeWebSocket& operator=(const SafeWebSocket&) = delete;

  // Writes `value` as one JSON text message. Callable from any thread, the
  // connection's strand included. `done` (may be empty) runs on the
  // connection's strand, or on the calling thread before this returns when
  // the writer has already given up.
  void AsyncWriteJSON(const nlohmann::json& value, std::function<void(Status)> done);

  // As AsyncWriteJSON, for a text that is JSON already (the caller made it,
  // with invalid UTF-8 replaced): written as it is.
  void AsyncWriteText(std::string text, std::function<void(Status)> done);

  // Writes `value` and blocks the calling thread until it is written or has
  // failed. Must not be called on the connection's strand (it would wait for
  // itself); there it returns an error without writing.
  Status WriteJSON(const nlohmann::json& value);

  const std::shared_ptr<WebSocketConnection>& connection() const { return conn; }

 private:
  SafeWebSocket(std::shared_ptr<WebSocketConnection> connection, std::chrono::steady_clock::duration timeout);

  void OnWritten(std::error_code ec, const std::function<void(Status)>& done);

  const std::shared_ptr<WebSocketConnection> conn;
  const std::chrono::steady_clock::duration writeTimeout;
  // Held while a message is handed to the connection's queue, so that the
  // queue order is the call order.
  std::mutex mu;
  Status writeErr;  // guarded by mu; the first timed write failure, kept for good
};

}  // namespace lumora::foundation::safe_websocket
