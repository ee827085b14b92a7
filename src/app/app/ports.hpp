#pragma once

// The operations the application core uses of subsystems that are built
// separately (WebRTC sessions, VPN, self-update, access control, network
// configuration, discovery, upload retention, the MQTT link, the status
// heart-beat). Each interface holds only what the core calls. A component that is not part of the build is
// simply absent (a null pointer or an empty factory in `Components`); the core then takes the documented
// error path instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/endpoint/endpoint.hpp"
#include "app/network_rules/network_rules.hpp"
#include "app/routes/routes.hpp"
#include "app/signaling_endpoint/signaling_endpoint.hpp"
#include "app/tunnel_handle/tunnel_handle.hpp"
#include "app/udp_broadcast/near_runtime.hpp"
#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"
#include "netconfig/network/inventory.hpp"
#include "webserver/websocket/websocket.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::webserver::handler_pattern {
class AccessGate;
}  // namespace lumora::webserver::handler_pattern

namespace lumora::foundation::io_threads {
class BlockingPool;
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads

namespace lumora::foundation::clock {
class Clock;
}  // namespace lumora::foundation::clock

namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences

namespace lumora::foundation::log_capture {
class LoggerWriter;
}  // namespace lumora::foundation::log_capture

namespace lumora::foundation::request {
class Request;
}  // namespace lumora::foundation::request

namespace lumora::foundation::utils {
class StopSignal;
}  // namespace lumora::foundation::utils

namespace lumora::foundation::safe_websocket {
class SafeWebSocket;
}  // namespace lumora::foundation::safe_websocket

namespace lumora::privileged::operations {
class ServiceManager;
}  // namespace lumora::privileged::operations

namespace lumora::tunnel::session_limits {
class SessionLimits;
}  // namespace lumora::tunnel::session_limits

namespace lumora::privileged::helper {
class Starter;
}  // namespace lumora::privileged::helper

namespace lumora::app {

class App;
struct incomingRequest;

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;

// ------------------------------------------------------------------ rights

// What a tunnel may do, and one tunnel as the core's message handlers see
// it (declared apart, so that the tunnel tools need not know the App).
using TunnelRights = tunnel_handle::TunnelRights;
using TunnelHandle = tunnel_handle::TunnelHandle;
using tunnel_handle::kErrTunnelClosed;

// ----------------------------------------------------------- network facts

// The inventory of the machine's network cards and interfaces (declared
// beside the network code, which implements it).
using NetworkInventory = netconfig::network::NetworkInventory;

// The network rules and the time service (declared apart, so that the
// endpoints that change them need not know the App).
using NtpState = network_rules::NtpState;
using NetworkRules = network_rules::NetworkRules;
using network_rules::kErrInvalidNtpConfiguration;

// ------------------------------------------------------------------ WebRTC

struct WebrtcSessionInfo {
  std::int64_t ID = 0;
  TimePoint StartedAt;
  bool Connected = false;
};

// Everything a session start needs (see WebrtcSessions::Start).
struct WebrtcStartParams {
  std::int64_t connectionID = 0;
  std::string name;
  std::string password;
  std::string vncGateways;  // preference texts as stored
  std::string rdpGateways;
  std::string secretKey;  // the device's key the gateway passwords are stored under ("" = plain)
  std::string webBookmarks;
  bool remoteDesktopInteraction = false;
  bool remoteConsoleEnabled = false;
  TunnelRights rights;
  bool localAdminRecovery = false;
  // Sets the local administrator's password on the device owner's request.
  std::function<Status(const std::string& password)> passwordResetHook;
  // Every data message of the tunnel, with the tunnel's one handle (the
  // same for every message of the session; it holds the tunnel weakly).
  std::function<void(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view message)> dataHook;
  // The tunnel's connection closed (a failed reason when it closed on an
  // error).
  std::function<void(const Status& reason)> closeHook;
};

// The setup values the session manager is built from.
struct WebrtcManagerConfig {
  std::string SignalServerUrl;
  std::string StunServerUrl;
  std::string TurnServerUrl;
  std::string TurnUsername;
  std::string TurnPassword;
};

// The WebRTC session manager.
class WebrtcSessions {
 public:
  virtual ~WebrtcSessions() = default;
  virtual std::vector<WebrtcSessionInfo> Sessions() = 0;
  // Starts a session and returns the room name the signalling service
  // confirmed. A started session is recorded verified, its heart-beat time
  // set to now.
  virtual Result<std::string> Start(WebrtcStartParams params) = 0;
  virtual bool HasConnection(std::int64_t id) = 0;
  // Marks the session verified when its signalling socket is open or its
  // peer is connected; false (nothing marked) otherwise.
  virtual bool VerifyConnection(std::int64_t id) = 0;
  virtual std::optional<TimePoint> HeartBeatTime(std::int64_t id) = 0;
  virtual bool SetHeartBeatTime(std::int64_t id, TimePoint t) = 0;
  virtual void ResetConnections() = 0;
  // Closes every session still unverified.
  virtual void RemoveUnverifiedConnections() = 0;
  virtual void RemoveAllConnections(const Status& reason) = 0;
  // Removes the session `id` only when it started at exactly `startedAt`:
  // its tunnel is torn down and its close hook called with no error. False
  // (nothing done) for an unknown id or another start.
  virtual bool removeSession(std::int64_t id, TimePoint startedAt) = 0;
  // Loads the device's ICE servers from the cloud service and applies them.
  virtual Status RefreshIceConfiguration(foundation::request::Request& rest, std::int32_t deviceId) = 0;
};

// --------------------------------------------------------------------- VPN

struct SupernodeBinary {
  std::string Url;
  std::string Sha256;
};

// What the core hands to the VPN controller when it builds it.
struct VpnControllerConfig {
  std::string AppName;
  std::string DataPath;
  std::string EdgePath;
  std::string TapDevice;
  std::function<Result<SupernodeBinary>(const std::string& supernodeVersion)> FetchSupernodeBinary;
  std::function<void(bool isServer, const Status& err)> OnStartEvent;
  // Server role: the ids of the server connections that closed; client role:
  // the connection id of the client connection, when it had data.
  std::function<void(bool isServer, const std::vector<std::int64_t>& serverConnections,
                     std::optional<std::int64_t> clientConnection, const Status& err)>
      OnCloseEvent;
};

// The controller's view of both roles at one moment.
struct VpnStatusSnapshot {
  bool connectedClient = false;
  bool connectedServer = false;
  std::size_t serverConnections = 0;
  // A copy of the client role's connection record (the JSON object the
  // controller keeps), null when there is none.
  std::shared_ptr<const nlohmann::json> clientConnectionData;
  // When the client session started; the epoch without one.
  TimePoint clientStartedAt{};
};

// One server connection of this device.
struct VpnServerSessionInfo {
  std::int64_t ID = 0;
  TimePoint StartedAt;
  bool Connected = false;  // a client is attached
};

// What ending one named VPN session did: whether one stopped, and the error
// of the attempt (both can be set).
struct VpnSessionStop {
  bool stopped = false;
  Status err;
};

class VpnController {
 public:
  virtual ~VpnController() = default;
  virtual VpnStatusSnapshot StatusSnapshot() = 0;
  // Ends connection `id`: the client connection when it is the running one,
  // else this device's server connection of that number; a number that
  // matches neither is no error.
  virtual Status DisconnectConnection(std::int64_t id) = 0;
  // Ends whatever client connection runs, as cancelled; server connections
  // are left alone.
  virtual Status DisconnectClient() = 0;
  // The server connections, in no particular order.
  virtual std::vector<VpnServerSessionInfo> ServerSessions() = 0;
  // Ends the client session of `connectionID` (above 0) when its record
  // carries that id and, when given, it started at `startedAt` (as
  // cancelled); otherwise nothing stops and there is no error.
  virtual VpnSessionStop disconnectClientSession(std::int64_t connectionID,
                                                 std::optional<TimePoint> startedAt) = 0;
  // Ends the server connection `id` (above 0) when, with `startedAt` given,
  // it started then; the server role stops with its last connection.
  virtual VpnSessionStop disconnectServerSession(std::int64_t id, std::optional<TimePoint> startedAt) = 0;
  virtual bool ConnectedServer() = 0;
  virtual bool ConnectedClient() = 0;
  virtual void DisconnectAll() = 0;
  virtual std::vector<std::int64_t> ServerConnectionIDs() = 0;
  virtual std::size_t ServerConnectionCount() = 0;
  virtual void ResetServerConnections() = 0;
  virtual void RemoveUnverifiedServerConnections() = 0;
  virtual bool HasServerConnection(std::int64_t id) = 0;
  virtual bool VerifyServerConnection(std::int64_t id) = 0;
  virtual std::optional<TimePoint> ServerConnectionHeartBeatTime(std::int64_t id) = 0;
  virtual bool SetServerConnectionHeartBeatTime(std::int64_t id, TimePoint t) = 0;
  // The stored transport mode (may be empty or unknown).
  virtual std::string TransportMode() = 0;
  virtual bool SupernodeUseTCP() = 0;
  // Disconnects everything and stops a privileged helper this process started.
  virtual void Shutdown() = 0;
  // A "vpn" connection request with status "request" (VPN enabled).
  virtual void HandleServerRequest(App& app, const incomingRequest& request) = 0;
};

// ------------------------------------------------------------- self-update

struct ReleaseInfo {
  std::string Version;
};

// The update-check status record.
struct UpdateCheckStatus {
  bool automaticChecks = false;
  std::int64_t intervalSeconds = 0;
  bool checking = false;
  std::optional<std::string> lastAttemptAt;  // RFC 3339, left out when absent
  std::optional<std::string> lastSuccessAt;
  std::string errorCode;                    // left out when empty
  std::vector<std::string> failedChannels;  // left out when empty
};

struct UpdateCheckSnapshot {
  std::map<std::string, ReleaseInfo> available;  // channel -> newest release
  std::map<std::string, Error> errors;           // channel -> error
  UpdateCheckStatus status;
};

struct ReleaseLists {
  std::map<std::string, std::vector<ReleaseInfo>> releases;
  std::map<std::string, Error> errors;
};

// The newest compatible release of each channel.
struct LatestReleaseList {
  std::map<std::string, ReleaseInfo> releases;
  std::map<std::string, Error> errors;
};

// The outcome of an update attempt as the updater stores it.
struct UpdateResult {
  std::string id;
  std::string status;  // "pending", "installed", "failed", "rolled-back"
  std::string code;
  std::string message;
  std::string channel;
  std::string fromVersion;
  std::string targetVersion;
  TimePoint timestamp;
};

// What this host offers an update (its "updateCompatibility").
struct HostCapabilities {
  std::string os;
  std::string arch;
  std::string variant;
  std::string libcFamily;
  std::string libcVersion;
  std::string osVersion;
  std::int64_t updateGuardProtocol = 0;
};

// What the core hands to the updater factory.
struct UpdaterConfig {
  std::string CurrentVersion;
  std::string Channel;
  std::string AppName;
  bool serviceExists = false;
  bool fromService = false;
  foundation::utils::StopSignal* stopChan = nullptr;
  // Download progress is written here, so that it reaches the log views.
  std::shared_ptr<foundation::log_capture::LoggerWriter> progressWriter;
  // The cloud's report of a failed cloud-requested update: PUT
  // "connections/<id>" with "status" "error" and `data`.
  std::function<Status(std::int64_t connectionID, const std::string& data)> report;
  // The security notice of an install that failed its integrity checks.
  std::function<void(std::string_view channel, std::string_view version, const Status& error)>
      notifyIntegrityViolation;
  // "Handler.StartUpdateHelper" of the service, for the update target.
  std::function<Status(std::string_view target, std::string_view channel, std::string_view version,
                       std::int64_t connectionID)>
      startPrivilegedUpdateHelper;
  // Run after each periodic update check: the browsers get the device
  // information with its update keys.
  std::function<void()> refreshed;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The 6 h update-check scheduler; returns when `ctx` ends.
  virtual void RunUpdateChecks(std::stop_token ctx) = 0;
  // A refresh of the update checker (a catalogue check unless one runs or
  // the last is recent enough) and the snapshot after it.
  virtual UpdateCheckSnapshot CheckUpdatesAvailable(std::stop_token ctx) = 0;
  // The checker's current snapshot, taken without a check.
  virtual UpdateCheckSnapshot CurrentSnapshot() = 0;
  // The stored result of the latest attempt when it is under 7 days old (a
  // pending one whose target version now runs counts as installed).
  virtual std::optional<UpdateResult> LatestResult() = 0;
  virtual HostCapabilities Compatibility() = 0;
  // Switches the channel the updater follows ("stable", "beta", "alpha").
  virtual void SetChannel(const std::string& channel) = 0;
  virtual ReleaseLists GetReleases(std::stop_token ctx) = 0;
  // The newest compatible release of "alpha", "beta" and "stable".
  virtual LatestReleaseList LatestReleases(std::stop_token ctx) = 0;
  // What the user is shown of an update error.
  virtual UpdateResult PublicFailure(const Error& err) = 0;
  // The channel and release of the newest version (first met among equals);
  // an empty channel for an empty map.
  virtual std::pair<std::string, ReleaseInfo> GetLatest(
      const std::map<std::string, ReleaseInfo>& releases) = 0;
  // The whole update run for a connection; `postInstall` is called after an
  // install.
  virtual Result<bool> UpdateVersion(const std::string& channel, const std::string& version,
                                     std::int64_t connectionID, std::function<void()> postInstall) = 0;
  // Reports the update error to the cloud service and marks it reported.
  virtual void ManageUpdateError(std::int64_t connectionID, const Error& err) = 0;
  // Watches the stored update result of the connection (up to 600 s, or
  // until `ctx` ends).
  virtual void MonitorUpdateResult(std::int64_t connectionID, std::stop_token ctx) = 0;
  // The configured restart function.
  virtual void Restart() = 0;
  // After a login: reports a stored, unreported update failure.
  virtual void ReportStoredUpdateFailure() = 0;
};

// ---------------------------------------------------------- access control

// The device record as the access control reads it, at each call (the
// first registration and the legacy token secret depend on it).
struct AccessDeviceRecord {
  bool exists = false;  // the App holds a device record
  std::int32_t Id = 0;  // 0 = not registered with the cloud service
  std::string SecretKey;
};

// What the App hands to the access-control factory when it builds the
// access control (after the application record is logged, before the
// routes are registered).
struct AccessControlConfig {
  // The setup's data directory, which holds the access-control database.
  std::string DataPath;
  // The preferences record shared with the rest of the runtime.
  std::shared_ptr<foundation::preferences::Preferences> Preferences;
  // Reads the App's device record under its lock; callable from any
  // thread while the App lives (afterwards it reports no record).
  std::function<AccessDeviceRecord()> Device;
  // The application record's name.
  std::string ApplicationName;
  std::shared_ptr<foundation::clock::Clock> Clock;
  // The process's io_context (Components::io); may be null.
  boost::asio::io_context* Io = nullptr;
};

// The access control as the core holds it; what its endpoints ask of it
// about one request is endpoint::Access.
class AccessControl : public endpoint::Access {
 public:
  virtual bool FailedClosed() = 0;
  virtual Status ResetLocalAdminFromLumoraOwner(const std::string& password) = 0;
  virtual Status Close() = 0;
  // The authorisation wrappers of the route table over this access
  // control; null leaves the App with Components::routeWrappers, else
  // closed wrappers.
  virtual std::shared_ptr<const routes::Wrappers> Wrappers() { return nullptr; }
  // The handlers of main-server routes that this access control serves,
  // by route path ("/auth/...", "/access-control/...").
  virtual std::map<std::string, webserver::http::Handler, std::less<>> Handlers() { return {}; }
  // An audit record of the runtime itself (no request behind it): the
  // actor named by `actorUsername`, `metadata` a JSON object. Fails without
  // a store.
  virtual Status RecordAudit(std::string_view actorUsername, std::string_view action,
                             std::string_view resource, std::string_view result,
                             const nlohmann::json& metadata) = 0;
  // Seals a secret in the store's vault (fails without a store).
  virtual Status PutSecret(std::string_view name, std::string_view plaintext) = 0;
  // Replaces every policy by the first-run set.
  virtual Status ConfigureInitialPolicies(bool protectedAccess) = 0;
  // Sets the built-in administrator's password (with the legacy shadow).
  // Every session of the administrator ends but the login session `r` was
  // made in, when it has one (the administrator who sets it stays signed
  // in). Fails with the code kErrAdministratorUnavailable when that account
  // cannot be found; any other error is the password change's.
  virtual Status SetAdministratorPassword(const webserver::http::Request& r, std::string_view password) = 0;
  // The built-in administrator still has its generated first password.
  virtual bool InitialCredentialsActive() = 0;
};

inline constexpr std::string_view kErrAdministratorUnavailable = "ERR_ADMINISTRATOR_UNAVAILABLE";

// ------------------------------------------------------- direct tunnels

// A tunnel that a browser negotiates with the runtime directly (declared
// with the "/signaling" endpoint).
using DirectTunnelParams = signaling_endpoint::DirectTunnelParams;
using DirectTunnel = signaling_endpoint::DirectTunnel;

// ------------------------------------------------------ smaller components

// The retention of staged uploads: the registry under the data directory
// and its hourly clean-up task.
class UploadRetention {
 public:
  virtual ~UploadRetention() = default;
  // Opens the registry of `dataPath` and starts the clean-up task, which
  // ends with `ctx`; returns at once. A registry that cannot be opened is
  // logged and leaves the runtime without clean-up.
  virtual void Start(const std::string& dataPath, std::stop_token ctx) = 0;
  // Waits for the clean-up task, then closes.
  virtual void Stop() = 0;
};

// Another runtime on the local network as it answered a search, and the
// subnets of its answer (declared beside the discovery endpoint, whose
// datagrams carry them).
using NearRuntime = udp_broadcast::NearRuntime;
using VerifiedSubnet = udp_broadcast::VerifiedSubnet;
// The near-runtime table: device id -> the first answer with that id.
using NearRuntimeTable = std::map<std::int64_t, NearRuntime>;

// What the App hands to the discovery factory when it builds the endpoint.
struct DiscoveryConfig {
  // The discovery port (DiscoveryPort of the setup and the preferences).
  std::string Port;
  // This runtime's "found" record, made afresh for each answer from the
  // device description; an error (already logged) means no answer.
  // Callable from any thread while the App lives, failing afterwards.
  std::function<Result<NearRuntime>()> Describe;
  std::shared_ptr<NetworkInventory> Network;
  // The clock of the search window; required.
  std::shared_ptr<foundation::clock::Clock> Clock;
  // The process's executors (the runtime context's), all required.
  boost::asio::io_context* Io = nullptr;
  foundation::io_threads::BlockingPool* Blocking = nullptr;
  foundation::io_threads::ThreadJoiner* Threads = nullptr;
};

// The local discovery endpoint with its "discover" listener and the search
// for other runtimes on the local networks. Each call returns at once; the
// search runs in a task of its own, serialised by the implementation.
class Discovery {
 public:
  virtual ~Discovery() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Starts the search for other runtimes (a "discover" broadcast, answers
  // collected for 30 s). Nothing new while one runs, and no error. A failed
  // broadcast is the error, and no search runs.
  virtual Status SearchNearRuntimes() = 0;
  // Stops a running near-runtime search timer.
  virtual void StopSearch() = 0;
  // A copy of the near-runtime table: absent before the first search, then
  // the answers of the latest search (kept after it ended).
  virtual std::optional<NearRuntimeTable> NearRuntimes() = 0;
  // A search runs (its timer is armed).
  virtual bool Searching() = 0;
};

// ---------------------------------------------------------------- host scan

// One host found by the host scan.
struct DiscoveredDevice {
  std::string ip;                // IPv4 address
  std::string macAddress;        // empty when the scan reported none
  std::string vendor;            // the MAC address's vendor; may be empty
  std::string hostname;          // may be empty
  std::string networkInterface;  // the device interface whose networks were scanned
  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// {"ip", "macAddress", "vendor", "hostname", "networkInterface"}, in this
// order.
void to_json(nlohmann::ordered_json& j, const DiscoveredDevice& d);

// The scan of the hosts on the networks of chosen interfaces. One scan runs
// at a time. Safe to use from several threads.
class HostScan {
 public:
  virtual ~HostScan() = default;
  // Scans the subnets of the named interfaces (names as a web request or
  // the preferences give them, unchecked; unknown ones are skipped) and
  // returns when the scan has ended. Returns at once, with no error, while
  // another scan runs. A failed listing of the interfaces is the error, and
  // no scan starts.
  virtual Status DiscoverDevices(const std::vector<std::string>& interfaceNames) = 0;
  // Cancels a running host scan; nothing without one.
  virtual void StopDiscoverDevices() = 0;
  // A copy of the hosts of the latest scan in the order found (while a scan
  // runs, those found so far); none before the first scan.
  virtual std::optional<std::vector<DiscoveredDevice>> DiscoveredDevices() = 0;
  // Whether a scan runs.
  virtual bool DiscoveringDevices() = 0;
};

// What the core hands to the host-scan factory.
struct HostScanConfig {
  // The application context: its end cancels a running scan.
  std::stop_token Context;
};

// ------------------------------------------------------------ tunnel tools

// The task manager and the runtime log as tunnels use them.
using TunnelTaskManager = tunnel_handle::TunnelTaskManager;
using TunnelRuntimeLogs = tunnel_handle::TunnelRuntimeLogs;

// The MQTT wake-up link.
class MqttLink {
 public:
  virtual ~MqttLink() = default;
  // Runs the link until `ctx` ends; sets the App's MQTT-connected flag and
  // requests check-requests bursts.
  virtual void Run(App& app, std::stop_token ctx) = 0;
  // Publishes the retained "offline" status and disconnects, within 5 s.
  virtual void Shutdown() = 0;
};

// One step of the status heart-beat.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Step(App& app) = 0;
};

// Everything the core is built with besides the settings records. Absent
// members are components that are not part of this build.
// The components of other subsystems the core runs with; each is optional
// (null: not in this build). The executors they and the core run on are not
// here: they are the runtime context's (app/runtime_context), which every
// App is built on.
struct Components {
  std::shared_ptr<NetworkInventory> network;
  std::shared_ptr<NetworkRules> networkRules;
  std::function<std::shared_ptr<VpnController>(VpnControllerConfig)> vpn;
  std::function<std::shared_ptr<WebrtcSessions>(const WebrtcManagerConfig&)> webrtc;
  // A failure is fatal (the update public key does not load).
  std::function<Result<std::shared_ptr<Updater>>(const UpdaterConfig&)> updater;
  std::function<std::shared_ptr<AccessControl>(const AccessControlConfig&)> accessControl;
  std::shared_ptr<UploadRetention> uploadRetention;
  std::function<std::shared_ptr<Discovery>(const DiscoveryConfig&)> discovery;
  // The local desktop-input tunnel.
  std::function<std::shared_ptr<TunnelHandle>(bool remoteDesktopInteraction, const TunnelRights& rights)>
      localInputTunnel;
  // The tunnels of "/signaling" (blocks while the tunnel dials; never on an
  // io thread).
  std::function<std::shared_ptr<DirectTunnel>(const DirectTunnelParams&)> directTunnel;
  // The caps of those tunnels, per user and in all; null takes the
  // runtime's.
  std::shared_ptr<tunnel::session_limits::SessionLimits> directSessionLimits;
  std::shared_ptr<MqttLink> mqtt;
  std::shared_ptr<StatusReporter> status;
  std::function<std::shared_ptr<HostScan>(const HostScanConfig&)> hostScan;
  std::shared_ptr<TunnelTaskManager> taskManager;
  std::shared_ptr<TunnelRuntimeLogs> runtimeLogs;
  // The annotation overlay can be shown on this display.
  std::function<bool()> annotationOverlayAvailable;
  // The web routes' handlers bound so far, and the authorisation wrappers of
  // the access-control layer. The access control's handlers join these (a
  // path given here keeps its handler); wrappers given here take the place
  // of the access control's. Without either, every wrapped route refuses
  // with 503 "ERR_ACCESS_CONTROL_UNAVAILABLE" (fails closed).
  routes::Handlers routeHandlers;
  std::shared_ptr<const routes::Wrappers> routeWrappers;
  // The runtime's own system service, acted on in-process by the fallback
  // of the service commands; null while this build has none.
  std::shared_ptr<privileged::operations::ServiceManager> serviceManager;
  // Starts the on-demand privileged helper of the service commands; null
  // means the system's elevation tools.
  std::shared_ptr<privileged::helper::Starter> privilegedHelperStarter;
  // Whether this process runs as root; empty means by its effective user id.
  std::function<bool()> processElevated;
};

}  // namespace lumora::app
