// "/terminal", the web interface's interactive shell: one pseudo-terminal
// shell on the device at a time, typed into and read over a WebSocket.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "app/app/terminal_input.hpp"
#include "channels/terminal/terminal.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"
#include "webserver/websocket/websocket.hpp"

namespace lumora::app {

namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;
namespace websocket = webserver::websocket;
using channels::terminal::Session;
using foundation::safe_websocket::SafeWebSocket;

inline constexpr std::string_view kTerminalPath = "/terminal";
inline constexpr std::size_t kTerminalReadLimit = 32768;
inline constexpr std::size_t kTerminalMaxInput = 8192;
inline constexpr std::size_t kTerminalOutputChunk = 4096;
inline constexpr std::chrono::milliseconds kTerminalCloseDelay{200};
inline constexpr std::string_view kTerminalInputTooLarge = "terminal input chunk too large";
inline constexpr std::string_view kTerminalRequestFailed = "terminal request failed";

// What the browser may see of an error.
std::string terminalServerClientError(const Error* err) {
  if (err != nullptr && err->message() == kTerminalInputTooLarge) return std::string(kTerminalInputTooLarge);
  return std::string(kTerminalRequestFailed);
}

// A read that failed because the connection ended as connections do: a
// close message (any status), an end of file, a cancellation.
bool webSocketCloseError(const std::error_code& ec) {
  // The connection hands over the facility's codes as std::error_code.
  auto is = [&ec](boost::system::error_code code) { return ec == static_cast<std::error_code>(code); };
  return is(boost::beast::websocket::error::closed) || is(boost::asio::error::eof) ||
         is(boost::asio::error::operation_aborted) || ec == std::errc::operation_canceled;
}

nlohmann::json ServerMessage(std::string type) { return nlohmann::json{{"type", std::move(type)}}; }

// Starts a task of the App that its shutdown waits for; false, with the
// function not run, once the shutdown has begun.
using TaskStarter = std::function<bool(std::function<void()>)>;

// One open terminal: the read loop runs on the connection's reads, the
// output and the exit of the shell in tasks of the App; every write goes
// through the one SafeWebSocket.
class TerminalSocket : public std::enable_shared_from_this<TerminalSocket> {
 public:
  TerminalSocket(App& app, TaskStarter startTask, channels::terminal::Config config,
                 std::shared_ptr<void> slot, std::shared_ptr<void> hold)
      : app_(app),
        startTask_(std::move(startTask)),
        config_(std::move(config)),
        slot_(std::move(slot)),
        hold_(std::move(hold)) {}

  void OnConnection(Result<std::shared_ptr<websocket::Connection>> conn) {
    if (!conn) {
      logger::Debug("terminal upgrade:", conn.error().message());
      Release();
      return;
    }
    conn_ = std::move(*conn);
    conn_->SetReadLimit(kTerminalReadLimit);
    socket_ = SafeWebSocket::New(conn_);
    Result<std::unique_ptr<Session>> started = channels::terminal::Start(app_.Runtime().launcher(), config_);
    if (!started) {
      logger::Info("Error starting terminal session");
      logger::Error(started.error());
      nlohmann::json m = ServerMessage("error");
      m["error"] = kTerminalRequestFailed;
      socket_->AsyncWriteJSON(m, [self = shared_from_this()](const Status&) { self->Finish(); });
      return;
    }
    session_ = std::move(*started);
    nlohmann::json ready = ServerMessage("ready");
    if (!session_->WorkDir().empty()) ready["cwd"] = session_->WorkDir();
    if (!session_->Shell().empty()) ready["shell"] = session_->Shell();
    if (std::string user = channels::terminal::CurrentUsername(); !user.empty()) ready["user"] = user;
    socket_->AsyncWriteJSON(ready, nullptr);
    // The runtime's shutdown ends the terminal. Weak: the callback is owned
    // by this object.
    onAppStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        app_.Context(), std::function<void()>([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->Finish();
        }));
    // The App's shutdown waits for both tasks (and joins their threads).
    // Without them the terminal ends at once.
    if (!startTask_([self = shared_from_this()] { self->forwardTerminalOutput(); }) ||
        !startTask_([self = shared_from_this()] { self->forwardTerminalExit(); })) {
      logger::Debug("terminal:", "the runtime is shutting down");
      Finish();
      return;
    }
    Read();
  }

 private:
  void Read() {
    conn_->AsyncRead([self = shared_from_this()](std::error_code ec, websocket::Message message) {
      if (ec) {
        // A close, an end of file or a cancellation is the ordinary end.
        if (!webSocketCloseError(ec)) logger::Debug("terminal read:", ec.message());
        self->Finish();
        return;
      }
      std::optional<terminalClientMessage> m = DecodeClientMessage(message.data);
      if (!m) {
        logger::Debug("terminal read:", "the message does not decode");
        self->Finish();
        return;
      }
      if (!self->handleTerminalClientMessage(*m) || self->outputDone_) {
        self->Finish();
        return;
      }
      self->Read();
    });
  }

  // False when the loop stops.
  bool handleTerminalClientMessage(const terminalClientMessage& m) {
    Status st;
    if (m.Type == "close") return false;
    if (m.Type == "input") {
      if (m.Data.size() > kTerminalMaxInput) {
        st = Fail(std::string(kTerminalInputTooLarge));
      } else if (Result<std::size_t> wrote = session_->Write(m.Data); !wrote) {
        st = Fail(wrote.error());
      }
    } else if (m.Type == "resize") {
      st = session_->Resize(m.Cols, m.Rows);
    }
    if (!st) {
      if (st.error().message() != kTerminalInputTooLarge) logger::Error(st.error());
      nlohmann::json e = ServerMessage("error");
      e["error"] = terminalServerClientError(&st.error());
      socket_->AsyncWriteJSON(e, nullptr);
    }
    return true;
  }

  void forwardTerminalOutput() {
    std::array<char, kTerminalOutputChunk> buffer{};
    for (;;) {
      Result<std::size_t> n = session_->Read(buffer);
      if (n && *n > 0) {
        nlohmann::json m = ServerMessage("output");
        m["data"] = std::string(buffer.data(), *n);
        if (!socket_->WriteJSON(m)) break;
        continue;
      }
      if (!n && !ctx_.stop_requested()) {
        logger::Error(n.error());
        nlohmann::json e = ServerMessage("error");
        e["error"] = kTerminalRequestFailed;
        (void)socket_->WriteJSON(e);
      }
      break;
    }
    outputDone_ = true;
  }

  void forwardTerminalExit() {
    Result<int> code = session_->Wait(ctx_.get_token());
    nlohmann::json m = ServerMessage("exit");
    int value = code ? *code : -1;
    if (value != 0) m["code"] = value;
    if (!code && !ctx_.stop_requested()) {
      logger::Error(code.error());
      m["error"] = kTerminalRequestFailed;
    }
    (void)socket_->WriteJSON(m);
    ctx_.request_stop();
    std::this_thread::sleep_for(kTerminalCloseDelay);
    conn_->CloseNetwork();
  }

  // The handler's end: the shell, the context, the connection, the slot.
  void Finish() {
    if (finished_.exchange(true)) return;
    // Stopped first: the output and exit tasks then take the close that
    // follows as the end, not as a failure to report.
    ctx_.request_stop();
    if (session_) (void)session_->Close();
    if (conn_) conn_->CloseNetwork();
    Release();
  }

  void Release() {
    std::lock_guard lock(releaseMu_);
    slot_.reset();
    hold_.reset();
  }

  App& app_;
  const TaskStarter startTask_;
  const channels::terminal::Config config_;
  std::mutex releaseMu_;
  std::shared_ptr<void> slot_;
  std::shared_ptr<void> hold_;
  std::shared_ptr<websocket::Connection> conn_;
  std::shared_ptr<SafeWebSocket> socket_;
  std::shared_ptr<Session> session_;
  std::stop_source ctx_;
  std::atomic<bool> outputDone_{false};
  std::atomic<bool> finished_{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> onAppStop_;
};

}  // namespace

bool App::beginTerminalSession() {
  std::lock_guard lock(terminalMu_);
  if (terminalActive_) return false;
  terminalActive_ = true;
  return true;
}

void App::endTerminalSession() {
  std::lock_guard lock(terminalMu_);
  terminalActive_ = false;
}

void App::TerminalHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kTerminalPath, w, r, {"GET"})) return;
  const auto prefs = Preferences_->Snapshot();
  if (!prefs.RemoteConsoleEnabled) {
    webserver::http::Error(w, "Remote terminal disabled", 403);
    return;
  }
  if (!prefs.SettingsRequireAuth) {
    webserver::http::Error(w, "Remote terminal requires settings authentication", 403);
    return;
  }
  if (!accessControl_) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (auto st = hp::verifyMiddleware(accessControl_->Gate(), w, r); !st) return;
  if (!beginTerminalSession()) {
    webserver::http::Error(w, "Another terminal session is already active", 409);
    return;
  }
  std::shared_ptr<void> slot(nullptr, [this](void*) { endTerminalSession(); });
  std::shared_ptr<void> hold = HoldTask();
  if (!hold) {
    w.WriteHeader(503);
    return;
  }
  channels::terminal::Config config{.Cols = queryUint16(r.QueryValue("cols")),
                                    .Rows = queryUint16(r.QueryValue("rows")),
                                    .WorkDir = r.QueryValue("cwd")};
  TaskStarter startTask = [this](std::function<void()> task) {
    return StartTask(std::move(task), TaskLength::kLong);
  };
  auto terminal = std::make_shared<TerminalSocket>(*this, std::move(startTask), std::move(config),
                                                   std::move(slot), std::move(hold));
  const Status st = accessControl_->UpgradeWebSocket(
      w, r, websocket::DefaultOriginAllowed, [terminal](Result<std::shared_ptr<websocket::Connection>> conn) {
        terminal->OnConnection(std::move(conn));
      });
  if (!st) logger::Debug("terminal upgrade:", st.error().message());
}

}  // namespace lumora::app
