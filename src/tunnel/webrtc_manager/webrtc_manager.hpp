#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "tunnel/session_limits/session_limits.hpp"

// The sessions the cloud service asks for: one tunnel per connection
// request, keyed by the request id, confirmed and pruned by the request
// poller and reported to the core when they end.
namespace lumora::tunnel::webrtc_manager {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// A tunnel as the manager drives it. The tunnel's own listeners are
// registered when it is made, so the manager's run after them.
class ManagedTunnel {
 public:
  virtual ~ManagedTunnel() = default;
  // Asks the signalling service for a room and waits for it.
  virtual Result<std::string> Start(std::int64_t id, const std::string& name,
                                    const std::string& password) = 0;
  // Ends the tunnel's context; then Reset releases everything.
  virtual void Cancel() = 0;
  virtual void Reset() = 0;
  // The signalling socket is open.
  virtual bool WsConnecting() = 0;
  // The peer exists and reports connected.
  virtual bool PeerConnected() = 0;
  virtual void OnConnect(std::function<void()> listener) = 0;
  virtual void OnClose(std::function<void()> listener) = 0;
  virtual void OnData(std::function<void(std::string_view message)> listener) = 0;
  // The tunnel's rights test and its control channel, for the core's
  // handlers of data messages (an envelope's members keep their order).
  virtual bool CapabilityAllowed(std::string_view code) const = 0;
  virtual Status Send(const nlohmann::ordered_json& envelope) = 0;
  // Stopped when the tunnel's context ends (never, for a tunnel that cannot
  // tell).
  virtual std::stop_token Done() const { return {}; }
};

// Everything a tunnel of the manager is made from.
struct TunnelParams {
  std::string vncGatewaysList;
  std::string rdpGatewaysList;
  std::string gatewaysSecretKey;  // decrypts the gateway passwords of the lists ("" = plain)
  std::string webBookmarksList;
  bool remoteDesktopInteraction = false;
  bool remoteConsoleEnabled = false;
  std::optional<std::vector<std::string>> userPermissionCodes;
  std::optional<std::map<std::string, bool>> userCapabilities;
  bool localAdminRecovery = false;
  std::function<Status(const std::string& password)> resetLocalAdminPassword;
};

// Makes a tunnel (it dials its signalling socket at once).
using TunnelFactory = std::function<std::shared_ptr<ManagedTunnel>(const TunnelParams& params)>;

struct StartParams {
  std::int64_t id = 0;
  std::string name;
  std::string password;
  TunnelParams tunnel;
  // Every data message, with the tunnel (alive for the call).
  std::function<void(const std::shared_ptr<ManagedTunnel>& tunnel, std::string_view message)> onDataEvent;
  std::function<void(const Status& err)> onCloseEvent;
};

// A snapshot of one session.
struct Session {
  std::int64_t ID = 0;
  TimePoint StartedAt;
  bool Connected = false;
};

class WebrtcManager {
 public:
  // Every session holds a place of `limits` from before its tunnel is made
  // until its close has ended; null takes the runtime's caps.
  explicit WebrtcManager(TunnelFactory factory,
                         std::shared_ptr<session_limits::SessionLimits> limits = nullptr);
  ~WebrtcManager();
  WebrtcManager(const WebrtcManager&) = delete;
  WebrtcManager& operator=(const WebrtcManager&) = delete;

  // Starts a session and returns the room. A session already registered
  // under the id is closed first (its close callback runs with no error).
  // A session over the caps of the limits is refused with their error
  // before any tunnel is made. On failure nothing is registered and the
  // half-built tunnel is torn down.
  Result<std::string> Start(StartParams params);

  // Removes the session only when it was registered at exactly `startedAt`.
  bool RemoveSession(std::int64_t id, TimePoint startedAt);
  // Removes the session whatever its start time.
  void RemoveConnection(std::int64_t id, const Status& err);
  // Removes every session and returns once every close callback has
  // returned, those a tunnel's own close had under way as well (but for one
  // under way on the calling thread), so that their owner may go next.
  void RemoveAllConnections(const Status& err);

  // The request poller's confirmation round.
  void ResetConnections();
  bool VerifyConnection(std::int64_t id);
  void RemoveUnverifiedConnections();

  void ForEach(const std::function<void(std::int64_t id)>& callback);
  std::vector<std::int64_t> ConnectionIDs() const;
  bool HasConnection(std::int64_t id) const;
  std::vector<Session> Sessions() const;
  std::optional<TimePoint> HeartBeatTime(std::int64_t id) const;
  bool SetHeartBeatTime(std::int64_t id, TimePoint t);

 private:
  struct Conn {
    std::int64_t id = 0;
    std::uint64_t serial = 0;  // tells apart sessions of one id
    std::shared_ptr<ManagedTunnel> connection;
    bool verified = false;
    std::shared_ptr<std::atomic<bool>> connected;
    std::function<void(const Status&)> onCloseEvent;
    TimePoint startTime;
    TimePoint HeartBeatTime;
    // Given back once the tunnel has been torn down.
    session_limits::Slot slot;
  };

  // Deletes the record first, then tears its tunnel down and calls its
  // close callback outside the lock. `serial` and `startedAt`, when given,
  // must match the record.
  bool removeSession(std::int64_t id, std::optional<std::uint64_t> serial, std::optional<TimePoint> startedAt,
                     const Status& err);
  // Tears down a record taken out of Connections (which counted it in
  // closing_ under the same lock) and calls its close callback.
  void finishClose(Conn& record, const Status& err);

  TunnelFactory factory_;
  const std::shared_ptr<session_limits::SessionLimits> limits_;
  mutable std::shared_mutex mu;  // over Connections and its records
  std::map<std::int64_t, Conn> Connections;
  // The records out of Connections whose close has not ended; guarded by mu.
  int closing_ = 0;
  std::condition_variable_any closed_;
  std::atomic<std::uint64_t> next_serial_{1};
};

}  // namespace lumora::tunnel::webrtc_manager
