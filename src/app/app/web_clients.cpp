// "/ws", the live channel of the web interface: the recent log lines, then
// each new line as it is written, beside the broadcasts that other parts of
// the runtime send to every registered client (the clock and the
// certificate notice).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "webserver/http/http.hpp"
#include "webserver/websocket/websocket.hpp"

namespace lumora::app {

namespace {

namespace log_capture = foundation::log_capture;
namespace websocket = webserver::websocket;
using foundation::safe_websocket::SafeWebSocket;

// A console message around one line's JSON text.
inline constexpr std::string_view kConsolePrefix = R"({"type":"console","logs":[)";
inline constexpr std::string_view kConsoleSuffix = "]}";
inline constexpr std::chrono::seconds kWriteTimeout{5};
inline constexpr std::size_t kSubscriptionQueue = 128;

// One "/ws" connection. The forwarder and the clean-up run on `strand_`;
// the reads and the writes on the connection's own.
//
// The forwarder holds no thread while it waits for a line: the capture
// calls the subscription's callback on the logging thread when a line lands
// in the empty queue, and the callback only posts a forwarder step to
// `strand_`. Each step writes at most one line and the next step follows
// that write's completion, so while a write is under way new lines wait in
// the capture's queue (and a page that cannot keep up loses the lines
// beyond its 128 there), and the logger is told nothing more until the
// forwarder has emptied the queue: one post per burst, not per line.
class LogStream : public std::enable_shared_from_this<LogStream> {
 public:
  LogStream(App& app, boost::asio::io_context& io, std::shared_ptr<void> hold)
      : app_(app), strand_(boost::asio::make_strand(io)), hold_(std::move(hold)) {}

  // The upgrade's result, on the connection's strand.
  void OnConnection(Result<std::shared_ptr<websocket::Connection>> conn) {
    if (!conn) {
      foundation::logger::Debug("upgrade:", conn.error().message());
      return;
    }
    conn_ = std::move(*conn);
    socket_ = SafeWebSocket::NewWithWriteTimeout(conn_, kWriteTimeout);
    // Weak: the capture keeps the callback until the clean-up cancels the
    // subscription, and a call may still come just after that.
    sub_ = app_.loggerWriter()->SubscribeWithSnapshot(kSubscriptionQueue, [weak = weak_from_this()] {
      if (auto self = weak.lock()) boost::asio::post(self->strand_, [self] { self->Forward(); });
    });
    // A bare array of the recent lines, each line's text made once for
    // every page that shows it.
    std::string snapshot = "[";
    for (const auto& line : sub_.snapshot) {
      if (snapshot.size() > 1) snapshot += ',';
      snapshot += line->JSON();
    }
    snapshot += ']';
    sub_.snapshot.clear();
    socket_->AsyncWriteText(std::move(snapshot),
                            [self = shared_from_this()](Status st) { self->OnSnapshotWritten(st); });
  }

 private:
  void OnSnapshotWritten(const Status& st) {
    if (!st) {
      sub_.cancel();
      conn_->CloseNetwork();
      hold_.reset();
      return;
    }
    const std::size_t clients = app_.AddWebClient(socket_);
    foundation::logger::Infof("Adding web client #{}", clients);
    // The runtime's shutdown ends the forwarder. Weak: the callback is
    // owned by this object.
    onAppStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        app_.Context(), std::function<void()>([weak = weak_from_this()] {
          if (auto self = weak.lock()) boost::asio::post(self->strand_, [self] { self->CancelForwarder(); });
        }));
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->forwarderStarted_ = true;
      self->Forward();
    });
    Read();
  }

  // Messages of the browser are discarded: reading them is what notices the
  // end of the connection.
  void Read() {
    conn_->AsyncRead([self = shared_from_this()](std::error_code ec, websocket::Message) {
      if (!ec) {
        self->Read();
        return;
      }
      foundation::logger::Debug("READ ERROR:", ec.message());
      boost::asio::post(self->strand_, [self] { self->OnReadEnded(); });
    });
  }

  // One step of the forwarder, on `strand_`: run for every call of the
  // capture, after each write and on cancellation. At most one write is in
  // flight; a step that finds one under way leaves the queue to the step
  // that follows it.
  void Forward() {
    if (!forwarderStarted_ || forwarderDone_ || writing_) return;
    if (forwarderCanceled_) {
      StopForwarder();
      return;
    }
    if (auto line = sub_.queue->TryPop()) {
      writing_ = true;
      // {"type":"console","logs":[<the line>]}, around the line's shared text.
      const std::string& text = (*line)->JSON();
      std::string command;
      command.reserve(kConsolePrefix.size() + text.size() + kConsoleSuffix.size());
      command.append(kConsolePrefix).append(text).append(kConsoleSuffix);
      socket_->AsyncWriteText(std::move(command), [self = shared_from_this()](Status st) {
        boost::asio::post(self->strand_, [self, ok = st.has_value()] {
          self->writing_ = false;
          if (!ok) {
            self->StopForwarder();
            return;
          }
          self->Forward();
        });
      });
      return;
    }
    if (sub_.queue->Closed()) StopForwarder();
    // Else the queue is empty: the next line that lands in it brings the
    // capture's call, and with it the next step.
  }

  void CancelForwarder() {
    forwarderCanceled_ = true;
    // Idle, the forwarder stops now; with a write under way, at the step
    // after it.
    Forward();
  }

  void StopForwarder() {
    if (forwarderDone_) return;
    forwarderDone_ = true;
    conn_->CloseNetwork();
    if (readEnded_) CleanUp();
  }

  void OnReadEnded() {
    readEnded_ = true;
    conn_->CloseNetwork();
    if (forwarderDone_) {
      CleanUp();
      return;
    }
    // An idle forwarder stops at once and cleans up; one waiting for a
    // write stops when that write fails on the closed connection, and the
    // clean-up goes on then.
    CancelForwarder();
  }

  // After the forwarder has stopped, so that no write of this connection
  // follows its removal from the registry.
  void CleanUp() {
    const std::size_t clients = app_.RemoveWebClient(socket_);
    foundation::logger::Infof("Removing web client #{}", clients);
    sub_.cancel();
    conn_->CloseNetwork();
    onAppStop_.reset();
    // Last: the App may go once nothing of this connection runs any more.
    hold_.reset();
  }

  App& app_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  // Counts as a task of the App (its shutdown waits for the clean-up).
  std::shared_ptr<void> hold_;
  std::shared_ptr<websocket::Connection> conn_;
  std::shared_ptr<SafeWebSocket> socket_;
  log_capture::SnapshotSubscription sub_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onAppStop_;
  // On strand_.
  bool forwarderStarted_ = false;
  bool writing_ = false;
  bool forwarderCanceled_ = false;
  bool forwarderDone_ = false;
  bool readEnded_ = false;
};

}  // namespace

Status AccessControl::UpgradeWebSocket(webserver::http::ResponseWriter& w, webserver::http::Request&,
                                       webserver::websocket::OriginCheck,
                                       webserver::websocket::ConnectionCallback) {
  w.WriteHeader(500);
  return Fail(std::string(kLocalAccessControlUnavailable));
}

webserver::http::Handler App::WebsocketHandler() {
  return [this](webserver::http::ResponseWriter& w, webserver::http::Request& r) {
    if (!accessControl_) {
      foundation::logger::Debug("upgrade:", kLocalAccessControlUnavailable);
      w.WriteHeader(500);
      return;
    }
    std::shared_ptr<void> hold = HoldTask();
    if (!hold) {
      // The shutdown has begun.
      w.WriteHeader(503);
      return;
    }
    auto stream = std::make_shared<LogStream>(*this, context_.io(), std::move(hold));
    const Status st = accessControl_->UpgradeWebSocket(
        w, r, websocket::DefaultOriginAllowed, [stream](Result<std::shared_ptr<websocket::Connection>> conn) {
          stream->OnConnection(std::move(conn));
        });
    if (!st) foundation::logger::Debug("upgrade:", st.error().message());
  };
}

}  // namespace lumora::app
