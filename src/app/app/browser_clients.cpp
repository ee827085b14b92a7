// The browser clients (the command channels of the trusted local page) and
// the broadcasts that reach them: responses, the info message and the VPN
// stop log.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/records.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "vpn/vpn_log/log.hpp"
#include "vpn/vpn_log/sanitize.hpp"

namespace lumora::app {

namespace {

using foundation::safe_websocket::SafeWebSocket;

constexpr std::string_view kCommandInfo = "info";
constexpr std::string_view kCommandVpnStopLog = "vpn-stop-log";
constexpr std::string_view kErrorWritingJSON = "Error writing JSON to web socket";
constexpr std::string_view kErrorWritingVpnStopLog = "Error writing VPN stop log to web socket";
constexpr std::string_view kWriteTimedOut = "browser client did not take the message in time";

// One message on its way to a set of pages. The browser clients' writers
// have no time limit of their own (the channel's replies may be long), so
// the limit is kept here: a page that has not taken the message when the
// timer fires has its connection closed, which fails that write and every
// one queued behind it. The writes themselves go out in parallel, so a
// stalled page delays nobody else.
class BoundedWrite : public std::enable_shared_from_this<BoundedWrite> {
 public:
  BoundedWrite(std::vector<std::shared_ptr<SafeWebSocket>> writers, std::string_view errorText)
      : errorText_(errorText) {
    entries_.reserve(writers.size());
    for (auto& writer : writers) entries_.push_back({std::move(writer)});
    pending_ = entries_.size();
  }

  // The limit counts from the moment every writer holds the message (its
  // encoding is the caller's time, not the page's). Without an io_context
  // there is no timer, and no limit.
  void Start(boost::asio::io_context* io, const nlohmann::json& message, std::chrono::milliseconds limit) {
    // Not under the lock: a writer that has given up completes at once, on
    // this thread.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].writer->AsyncWriteJSON(message,
                                         [self = shared_from_this(), i](Status st) { self->Done(i, st); });
    }
    if (io == nullptr) return;
    std::lock_guard lock(mu_);
    if (pending_ == 0) return;
    timer_.emplace(*io);
    timer_->expires_after(limit);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Expire();
    });
  }

 private:
  struct Entry {
    std::shared_ptr<SafeWebSocket> writer;
    bool done = false;
    bool timedOut = false;
  };

  void Done(std::size_t i, const Status& st) {
    bool timedOut = false;
    {
      std::lock_guard lock(mu_);
      entries_[i].done = true;
      timedOut = entries_[i].timedOut;
      if (--pending_ == 0 && timer_) timer_->cancel();
    }
    if (st) return;
    foundation::logger::Info(errorText_);
    foundation::logger::Error(timedOut ? Error(std::string(kWriteTimedOut)) : st.error());
  }

  void Expire() {
    std::vector<std::shared_ptr<SafeWebSocket>> stalled;
    {
      std::lock_guard lock(mu_);
      for (Entry& e : entries_) {
        if (e.done) continue;
        e.timedOut = true;
        stalled.push_back(e.writer);
      }
    }
    for (const auto& writer : stalled) writer->connection()->CloseNetwork();
  }

  const std::string_view errorText_;
  std::mutex mu_;
  // The writers never change after construction; their flags are guarded
  // by mu_.
  std::vector<Entry> entries_;
  std::size_t pending_ = 0;                         // guarded by mu_
  std::optional<boost::asio::steady_timer> timer_;  // guarded by mu_
};

nlohmann::json ToJSON(const BrowserClientResponse& response) {
  nlohmann::ordered_json ordered = response;
  return nlohmann::json(ordered);
}

}  // namespace

// ------------------------------------------------------------------ registry

std::size_t App::addBrowserClient(std::shared_ptr<SafeWebSocket> writer) {
  std::unique_lock lock(browserClientsMu);
  browserClients_.push_back(std::move(writer));
  return browserClients_.size();
}

std::size_t App::removeBrowserClient(const std::shared_ptr<SafeWebSocket>& writer) {
  std::unique_lock lock(browserClientsMu);
  const auto it = std::find(browserClients_.begin(), browserClients_.end(), writer);
  if (it != browserClients_.end()) browserClients_.erase(it);
  return browserClients_.size();
}

std::vector<std::shared_ptr<SafeWebSocket>> App::browserClientsSnapshot() const {
  std::shared_lock lock(browserClientsMu);
  return browserClients_;
}

// ---------------------------------------------------------------- broadcasts

void App::writeBrowserClients(std::vector<std::shared_ptr<SafeWebSocket>> writers,
                              const nlohmann::json& message, std::string_view errorText) {
  if (writers.empty()) return;
  auto write = std::make_shared<BoundedWrite>(std::move(writers), errorText);
  write->Start(&context_.io(), message, kBrowserClientWriteLimit);
}

void App::broadcastBrowserResponse(const BrowserClientResponse& response) {
  writeBrowserClients(browserClientsSnapshot(), ToJSON(response), kErrorWritingJSON);
}

void App::broadcastBrowserInfo(bool checkUpdates) {
  nlohmann::ordered_json info = getInfoMessage(checkUpdates);
  broadcastBrowserResponse({.command = std::string(kCommandInfo),
                            .message = std::make_shared<const nlohmann::json>(std::move(info))});
}

void App::writeVpnStopLog(const std::shared_ptr<SafeWebSocket>& writer, std::optional<std::int64_t> pid,
                          std::int64_t connectionId, const vpn::vpn_log::Log& log) {
  const nlohmann::json sanitized = vpn::vpn_log::SanitizeLog(log);
  const BrowserClientResponse response{.command = std::string(kCommandVpnStopLog),
                                       .pid = pid,
                                       .connectionId = connectionId,
                                       .message = std::make_shared<const nlohmann::json>(sanitized)};
  if (!writer) {
    broadcastBrowserResponse(response);
    return;
  }
  writeBrowserClients({writer}, ToJSON(response), kErrorWritingVpnStopLog);
}

}  // namespace lumora::app
