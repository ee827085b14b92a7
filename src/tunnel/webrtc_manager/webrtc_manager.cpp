#include "tunnel/webrtc_manager/webrtc_manager.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumora::tunnel::webrtc_manager {

namespace {

// The managers whose close callbacks run on this thread, innermost last.
thread_local std::vector<const WebrtcManager*> closing_here;

}  // namespace

WebrtcManager::WebrtcManager(TunnelFactory factory, std::shared_ptr<session_limits::SessionLimits> limits)
    : factory_(std::move(factory)),
      limits_(limits ? std::move(limits) : std::make_shared<session_limits::SessionLimits>()) {}

WebrtcManager::~WebrtcManager() = default;

Result<std::string> WebrtcManager::Start(StartParams params) {
  // A new request under a known id replaces the old session: close it
  // first, so that it never lingers unreported.
  removeSession(params.id, std::nullopt, std::nullopt, Ok());

  // The cloud's requests carry no user: its sessions count in the total.
  Result<session_limits::Slot> slot = limits_->Admit({});
  if (!slot) return Fail(std::move(slot).error());

  std::shared_ptr<ManagedTunnel> tunnel = factory_ ? factory_(params.tunnel) : nullptr;
  if (!tunnel) return Fail("cannot create the tunnel");

  const std::int64_t id = params.id;
  const std::uint64_t serial = next_serial_.fetch_add(1);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  tunnel->OnConnect([connected] { connected->store(true); });
  // The close of this session removes this session only, never a later one
  // registered under the same id.
  tunnel->OnClose([this, id, serial] { removeSession(id, serial, std::nullopt, Ok()); });
  std::weak_ptr<ManagedTunnel> weak = tunnel;
  tunnel->OnData([weak, on_data = params.onDataEvent](std::string_view message) {
    if (!on_data) return;
    if (auto t = weak.lock()) on_data(t, message);
  });

  Result<std::string> room = tunnel->Start(id, params.name, params.password);
  if (!room) {
    tunnel->Cancel();
    tunnel->Reset();
    return room;
  }

  Conn record;
  record.id = id;
  record.serial = serial;
  record.connection = std::move(tunnel);
  record.verified = true;
  record.connected = std::move(connected);
  record.onCloseEvent = std::move(params.onCloseEvent);
  record.startTime = Clock::now();
  record.HeartBeatTime = record.startTime;
  record.slot = std::move(*slot);

  std::optional<Conn> replaced;
  {
    std::unique_lock lock(mu);
    auto it = Connections.find(id);
    if (it != Connections.end()) {
      replaced = std::move(it->second);
      it->second = std::move(record);
      ++closing_;
    } else {
      Connections.emplace(id, std::move(record));
    }
  }
  // A session of the same id started meanwhile: it ends here.
  if (replaced) finishClose(*replaced, Ok());
  return room;
}

bool WebrtcManager::removeSession(std::int64_t id, std::optional<std::uint64_t> serial,
                                  std::optional<TimePoint> startedAt, const Status& err) {
  Conn record;
  {
    std::unique_lock lock(mu);
    auto it = Connections.find(id);
    if (it == Connections.end()) return false;
    if (serial.has_value() && it->second.serial != *serial) return false;
    if (startedAt.has_value() && it->second.startTime != *startedAt) return false;
    record = std::move(it->second);
    Connections.erase(it);
    ++closing_;
  }
  finishClose(record, err);
  return true;
}

void WebrtcManager::finishClose(Conn& record, const Status& err) {
  struct Done {
    WebrtcManager& m;
    ~Done() {
      closing_here.pop_back();
      std::unique_lock lock(m.mu);
      --m.closing_;
      m.closed_.notify_all();
    }
  };
  closing_here.push_back(this);
  Done done{*this};
  if (record.connection) {
    record.connection->Cancel();
    record.connection->Reset();
  }
  record.slot.reset();
  if (record.onCloseEvent) record.onCloseEvent(err);
}

bool WebrtcManager::RemoveSession(std::int64_t id, TimePoint startedAt) {
  return removeSession(id, std::nullopt, startedAt, Ok());
}

void WebrtcManager::RemoveConnection(std::int64_t id, const Status& err) {
  removeSession(id, std::nullopt, std::nullopt, err);
}

void WebrtcManager::RemoveAllConnections(const Status& err) {
  for (std::int64_t id : ConnectionIDs()) removeSession(id, std::nullopt, std::nullopt, err);
  // A close that took its record out before the loop may still be running
  // its callback (a tunnel's own close, on its thread): wait for it. One on
  // this thread (this call made from a close callback) cannot end first.
  const auto here = static_cast<int>(std::count(closing_here.begin(), closing_here.end(), this));
  std::unique_lock lock(mu);
  closed_.wait(lock, [&] { return closing_ <= here; });
}

void WebrtcManager::ResetConnections() {
  std::unique_lock lock(mu);
  for (auto& [id, record] : Connections) record.verified = false;
}

bool WebrtcManager::VerifyConnection(std::int64_t id) {
  std::shared_ptr<ManagedTunnel> tunnel;
  {
    std::shared_lock lock(mu);
    auto it = Connections.find(id);
    if (it == Connections.end() || !it->second.connection) return false;
    tunnel = it->second.connection;
  }
  // The tunnel is asked outside the lock: its state has locks of its own.
  if (!tunnel->WsConnecting() && !tunnel->PeerConnected()) return false;
  std::unique_lock lock(mu);
  auto it = Connections.find(id);
  if (it == Connections.end() || it->second.connection != tunnel) return false;
  it->second.verified = true;
  return true;
}

void WebrtcManager::RemoveUnverifiedConnections() {
  std::vector<std::pair<std::int64_t, std::uint64_t>> unverified;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, record] : Connections) {
      if (!record.verified) unverified.emplace_back(id, record.serial);
    }
  }
  for (const auto& [id, serial] : unverified) {
    removeSession(id, serial, std::nullopt, Error(fmt::format("Connection {} is not verified\n", id)));
  }
}

void WebrtcManager::ForEach(const std::function<void(std::int64_t id)>& callback) {
  for (std::int64_t id : ConnectionIDs()) callback(id);
}

std::vector<std::int64_t> WebrtcManager::ConnectionIDs() const {
  std::shared_lock lock(mu);
  std::vector<std::int64_t> ids;
  ids.reserve(Connections.size());
  for (const auto& [id, record] : Connections) ids.push_back(id);
  return ids;
}

bool WebrtcManager::HasConnection(std::int64_t id) const {
  std::shared_lock lock(mu);
  return Connections.count(id) > 0;
}

std::vector<Session> WebrtcManager::Sessions() const {
  std::shared_lock lock(mu);
  std::vector<Session> out;
  out.reserve(Connections.size());
  for (const auto& [id, record] : Connections) {
    out.push_back(Session{id, record.startTime, record.connected && record.connected->load()});
  }
  return out;
}

std::optional<TimePoint> WebrtcManager::HeartBeatTime(std::int64_t id) const {
  std::shared_lock lock(mu);
  auto it = Connections.find(id);
  if (it == Connections.end()) return std::nullopt;
  return it->second.HeartBeatTime;
}

bool WebrtcManager::SetHeartBeatTime(std::int64_t id, TimePoint t) {
  std::unique_lock lock(mu);
  auto it = Connections.find(id);
  if (it == Connections.end()) return false;
  it->second.HeartBeatTime = t;
  return true;
}

}  // namespace lumora::tunnel::webrtc_manager
