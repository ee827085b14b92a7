#pragma once

// The application object of a runtime process: built once with every
// component of the main program in a fixed order, it links the device to the
// cloud service (login and registration, the connection-request poller and
// its answers) and tears everything down in a fixed order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app/ports.hpp"
#include "app/app/records.hpp"
#include "app/app/tray_connection.hpp"
#include "app/app/wait_group.hpp"
#include "app/preferences_endpoint/preferences_endpoint.hpp"
#include "app/runtime_context/runtime_context.hpp"
#include "foundation/application/application.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "vpn/vpn_log/log.hpp"
#include "webserver/certificates/ip_address.hpp"
#include "webserver/http/http.hpp"

namespace lumora::foundation::io_threads {
class IoThreads;
class BoundedBlockingPool;
}  // namespace lumora::foundation::io_threads

namespace lumora::foundation::device {
class Device;
}  // namespace lumora::foundation::device
namespace lumora::foundation::features {
class Features;
}  // namespace lumora::foundation::features
namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences
namespace lumora::channels::console {
class Session;
}  // namespace lumora::channels::console
namespace lumora::foundation::setup {
class Setup;
}  // namespace lumora::foundation::setup
namespace lumora::foundation::scheduler {
class Scheduler;
}  // namespace lumora::foundation::scheduler
namespace lumora::foundation::safe_websocket {
class SafeWebSocket;
}  // namespace lumora::foundation::safe_websocket
namespace lumora::foundation::utils {
class EmbedFS;
}  // namespace lumora::foundation::utils
namespace lumora::webserver {
class WebServer;
}  // namespace lumora::webserver

namespace lumora::app {

// Log and wire texts of the core.
inline constexpr std::string_view kLoginCookie = "x-access-token";
inline constexpr std::string_view kErrDeviceLogin = "ERR_DEVICE_LOGIN";
inline constexpr std::string_view kErrMacAddress = "ERR_MAC_ADDRESS";
inline constexpr std::string_view kDeviceCredentialsNotAvailable = "device credentials are not available";
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kWebrtcDisabledAnswer = "{\"error\": \"webrtc-disabled\"}";
inline constexpr std::string_view kVpnDisabledAnswer = "{\"error\": \"vpn-disabled\"}";
inline constexpr std::string_view kOwnerAuthorizationMissing = "owner authorization missing";
inline constexpr std::string_view kLocalAccessControlUnavailable = "local access control unavailable";
inline constexpr std::string_view kWebrtcPermissionDenied = "webrtc permission denied";
inline constexpr std::string_view kAppNotInitialized = "app not initialized";

// How the core runs; nothing here changes what it sends.
struct Options {
  // Extra trusted CA certificates (PEM file) of the REST client.
  std::string caFile;
  std::chrono::milliseconds restTimeout{60'000};
  // Pause between failed login or registration attempts.
  std::chrono::milliseconds loginRetryPeriod{30'000};
  // A confirmed connection older than this gets a heart-beat GET.
  std::chrono::milliseconds heartBeatMaxAge{30'000};
  // Tick of the check-requests fallback while MQTT is down.
  std::chrono::milliseconds checkRequestsFallbackPeriod{20'000};
  // Delays of the schedulers; the setup's values when absent.
  std::optional<std::chrono::milliseconds> checkRequestsInterval;
  std::optional<std::chrono::milliseconds> statusInterval;
  std::chrono::milliseconds clockTick{900};
  // Wait between the post-install hook and the restart.
  std::chrono::milliseconds restartDelay{500};
  // Called with the name of each construction and teardown step.
  std::function<void(std::string_view step)> onStep;
  // Make the log capture the destination of the logger's standard output.
  bool installLogCapture = true;
};

class App {
 public:
  // Builds the application object in the fixed order, on the process's
  // runtime context (app/runtime_context): its executors run every task,
  // timer and socket of the core, its clock and random source are the
  // core's and those of the clients it makes (REST client, schedulers,
  // periodic tasks; the calendar time stamps the heart-beats), its records
  // are the settings the core reads and changes, its role says what the
  // process is, and the core takes itself off its wait group once its
  // shutdown has run; the shutdown starts when its stop signal closes (a
  // serving process). The context's members outlive the App. Fails only
  // when the updater cannot be built (its public key does not load), which
  // is fatal. The composition root (app/composition) builds the process's
  // App; tests build theirs on the test context of src/testing.
  static Result<std::shared_ptr<App>> New(const runtime_context::RuntimeContext& context,
                                          Components components = {}, Options options = {});

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---------------------------------------------------------- device login
  // Blocks until the device is registered or logged in, or the application
  // stops; then starts the cloud tasks. Single-flight.
  void InitDevice();
  Status RegisterDevice();
  Status loginDevice();
  Result<DeviceInfo> requestDeviceLogin();
  // The REST client's authentication-recovery hook.
  Status renewDeviceAuthentication();
  Result<DeviceInfo> GetDeviceInfo();
  std::map<std::string, bool> lumoraCapabilitySnapshot();
  std::string readVersions();
  bool isNotHiddenNetworkInterfaces(std::string_view name);
  // The device record's id (0 while the device is not registered).
  std::int32_t DeviceId() const;
  // The network inventory of this build; null without one.
  NetworkInventory* Network() const { return components_.network.get(); }
  // This runtime as it answers a discovery search: the device description
  // (whose failure is returned), the device id, the host name, the subnets
  // of the interfaces shown keyed by their address, none verified, the main
  // web server's real port and the setup's TLS switch.
  Result<NearRuntime> NearRuntimeRecord();
  // DELETE "connections/<id>/device" (id above 0); failures are logged.
  void deleteDeviceConnection(std::int64_t connectionID);

  // --------------------------------------------------- connection requests
  // Requests a burst: triggers the running scheduler, or runs it here.
  void InitTimerCheckRequests();
  // One poll (the scheduler's task).
  void timerCheckRequests();
  // Starts the fallback task and returns.
  void TimerCheckRequestsFallback();
  // Handles one record of a poll and answers the cloud service about it.
  void manageRequest(const incomingRequest& request);
  // Answers a failed request with status "error".
  void manageError(std::int64_t connectionID, const Status& err, std::string_view kind,
                   const std::optional<std::vector<vpn::vpn_log::Log>>& logs);
  void refreshWebrtcIceConfiguration();

  // ------------------------------------------------------------ lifecycle
  // Starts the clock broadcast to the web-interface clients.
  void InitDateAndTime();
  // The shutdown sequence; only the first call acts.
  void Destroy();

  // -------------------------------------------------------------- readers
  bool Logged() const { return logged_.load(); }
  bool Stopping() const { return stopping_.load(); }
  std::stop_token Context() const { return ctx_.get_token(); }
  std::string deviceLoginErrorCode() const;
  std::string SystemInfo() const;
  foundation::request::Request& Rest() { return *request_; }
  const std::string& browserClientToken() const { return browserClientToken_; }
  const std::shared_ptr<foundation::log_capture::LoggerWriter>& loggerWriter() const { return loggerWriter_; }
  webserver::WebServer* WebServer() const { return webServer_.get(); }
  webserver::WebServer* LocalWebServer() const { return localWebServer_.get(); }
  // Starts both web servers (binding and a first certificate run on the
  // blocking pool: this returns at once).
  void StartWebServers();
  // The main web server's address of the local web interface.
  std::string LocalWebUiUrl() const;
  const std::string& UdpBroadcastPort() const { return udpBroadcastPort_; }
  std::string authSecret() const;

  // The MQTT link keeps this flag.
  void SetMqttConnected(bool connected) { mqttConnected_.store(connected); }
  bool MqttConnected() const { return mqttConnected_.load(); }
  // What the MQTT link reads besides DeviceId: the setup's broker host
  // name and the App's clock (its waits run on it).
  std::string MqttBrokerName() const;
  foundation::clock::Clock& clock() const { return context_.clock(); }
  // The runtime context the App was built on.
  const runtime_context::RuntimeContext& Runtime() const { return context_; }
  // Starts a task that runs InitTimerCheckRequests (an MQTT wake-up). False
  // once the shutdown has begun.
  bool StartCheckRequestsTask();

  // The web-interface WebSocket clients.
  std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>> webClientsSnapshot() const;
  // Both return the number of clients registered afterwards.
  std::size_t AddWebClient(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client);
  std::size_t RemoveWebClient(const std::shared_ptr<foundation::safe_websocket::SafeWebSocket>& client);

  // The handler of "/ws", the web interface's live channel: the recent log
  // lines, then every new one, and the registry's broadcasts (see
  // web_clients.cpp). Its only gate is the route's authorisation wrapper.
  webserver::http::Handler WebsocketHandler();

  // The handler of "/terminal", the web interface's shell (see
  // app/terminal_socket), and its slot: one such terminal at a time.
  void TerminalHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  bool beginTerminalSession();
  void endTerminalSession();

  // "/signaling" (app/signaling_endpoint): a browser that reaches the device
  // directly negotiates a tunnel over this WebSocket, with no cloud service
  // in between. The main server's route gives the tunnel what the caller's
  // rights allow; the local server's serves the trusted page on this
  // machine (its Host, Origin and token proven) with the remote desktop
  // only. The tunnel belongs to the request and is listed in the tray as a
  // direct session until it ends.
  void SignalingServerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void LocalSignalingServerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);

  // The scheduler of the check-requests bursts.
  foundation::scheduler::Scheduler& CheckRequestsScheduler() { return *checkRequestsScheduler_; }

  // -------------------------------------------------- runtime status (status.cpp)
  // The updater's stored result of the latest attempt; none without one.
  std::optional<UpdateResult> latestUpdateResult();
  // The update checker's current snapshot (empty without an updater).
  UpdateCheckSnapshot updateCheckSnapshot();
  // A refresh of the update checker with `ctx`, then its snapshot (empty
  // without an updater).
  UpdateCheckSnapshot checkUpdatesAvailable(std::stop_token ctx);
  // This host's update compatibility record (empty without an updater).
  HostCapabilities UpdateCompatibility();
  // The access control (null when this build has none).
  AccessControl* accessControl() const { return accessControl_.get(); }
  // The host scan (null when this build has none).
  HostScan* hostScan() const { return hostScan_.get(); }

  // ------------------------------- browser clients, info message, VPN status
  // (browser_clients.cpp, info_message.cpp, vpn_status.cpp,
  // localhost_endpoints.cpp; the free helpers are in browser_clients.hpp)

  // The browser clients: the writers of the local page's command channels,
  // in the order of addition, compared by identity. Each channel adds
  // itself once and removes itself when its reading ends. Both return the
  // number registered afterwards; removing a writer that is not registered
  // changes nothing.
  std::size_t addBrowserClient(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> writer);
  std::size_t removeBrowserClient(const std::shared_ptr<foundation::safe_websocket::SafeWebSocket>& writer);
  // A copy of the members; later changes do not affect it.
  std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>> browserClientsSnapshot() const;

  // Writes the response to every browser client, outside the registry's
  // lock, and returns without waiting. A page that has not taken the
  // message within kBrowserClientWriteLimit has its connection closed (its
  // channel then ends and removes itself); the others get it all the same.
  // The limit is kept by a timer on the process's io_context. A failed
  // write is logged; nothing is removed from the registry here.
  void broadcastBrowserResponse(const BrowserClientResponse& response);
  // Broadcasts {"command":"info","message": getInfoMessage(checkUpdates)}.
  void broadcastBrowserInfo(bool checkUpdates);
  // One "vpn-stop-log" message carrying the sanitised record: to `writer`
  // (under the same time limit), or to every browser client without one.
  void writeVpnStopLog(const std::shared_ptr<foundation::safe_websocket::SafeWebSocket>& writer,
                       std::optional<std::int64_t> pid, std::int64_t connectionId,
                       const vpn::vpn_log::Log& log);
  // How long one write to a browser client may take.
  static constexpr std::chrono::seconds kBrowserClientWriteLimit{5};

  // The runtime status the local pages receive as "info".
  struct InfoMessage {
    std::string version;                       // "<major>.<minor>.<patch>"
    std::string localWebUiUrl;                 // left out when empty
    std::map<std::string, bool> capabilities;  // left out when empty
    HostCapabilities updateCompatibility;
    // "fastVpn" is a fixed record, written by to_json.
    std::map<std::string, std::vector<foundation::network_records::Subnet>>
        fastVpnNetworkInterfaces;               // left out when empty
    std::string fastVpnNetworkInterfacesError;  // left out when empty
    std::string updateVersion;                  // left out when empty
    // "updateRelease" {channel, version}, always written.
    std::string updateReleaseChannel;
    std::string updateReleaseVersion;
    std::map<std::string, std::string> updateReleases;  // left out when empty
    UpdateCheckStatus updateCheck;
    std::optional<UpdateResult> lastUpdateResult;  // left out when absent
    VpnRuntimeStatus vpn;
    // The VPN client's connection record without its observation token;
    // written as null when there is none.
    std::shared_ptr<const nlohmann::json> clientConnectionData;
    std::int64_t clientConnectionsAmount = 0;
    std::int64_t serverConnectionsAmount = 0;

    friend void to_json(nlohmann::ordered_json& j, const InfoMessage& m);
  };
  // Builds the info message; with `checkUpdates` (and an updater) the
  // release catalogue is checked first, which may take as long as that
  // check. Takes no lock of its own.
  InfoMessage getInfoMessage(bool checkUpdates);

  // The networks a fast VPN server may share: interface name to its IPv4
  // subnets (address and prefix length trimmed), without the TAP device,
  // the hidden interfaces, subnets whose mask is not 0..32 and interfaces
  // left without subnets. An inventory failure is returned unchanged.
  Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>>
  fastVpnShareableNetworkInterfaces();

  // The VPN roles' status with the redacted summary of the client
  // connection, and the controller's record itself (see VpnRuntimeStatus).
  VpnRuntimeStatus vpnRuntimeStatus();

  // An admitted VPN client start: its context ends when the start is
  // cancelled; `startedAt` names the start.
  struct VpnClientStart {
    std::stop_token ctx;
    TimePoint startedAt;
  };
  // The client start guard: admits one VPN client start at a time, none
  // while either VPN role is connected. The start task calls
  // finishVpnClientStart with the same id when it ends, whatever the
  // outcome; a cancel leaves the record in place until then.
  std::optional<VpnClientStart> tryBeginVpnClientStart(std::int64_t connectionID);
  // Clears the record when it is the start of `connectionID`.
  void finishVpnClientStart(std::int64_t connectionID);
  // Cancels the start in progress, if any.
  void cancelVpnClientStart();
  // Cancels the start in progress only when it is that of `connectionID`
  // (at least 1) and, when given, began at `startedAt`; true when it did.
  bool cancelVpnClientStartMatching(std::int64_t connectionID, std::optional<TimePoint> startedAt);

  // "/disconnect-vpn" and "/disconnect-all" of the local server: the
  // trusted local page stops one VPN connection or the VPN client.
  void BrowserDisconnectVpnHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void BrowserDisconnectAllHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // -- end of browser clients

  // ------------------------------- native connections (tray_connections.cpp)
  // The sessions this runtime holds itself, as the tray lists them: the
  // direct sessions of the runtime's own signalling, the VPN's server
  // sessions and client connection, and the WebRTC tunnels the cloud
  // service brokered. trayDirectMu and trayPeersMu are never held together,
  // with vpnClientStartMu, or across a call out of the registry (a close
  // function, the VPN, the WebRTC manager); the list takes each in turn.

  // Registers a direct session that is connecting, with the peer's display
  // name (cleaned here) and the function that ends it (may be empty); its id
  // is -1, -2, -3, ... in the order of registration, never reused.
  std::int64_t addTrayDirectSession(std::string_view peer, std::function<void()> close);
  // Connected: the session shows as connected (an unknown id is ignored).
  // Not connected: the session is forgotten.
  void updateTrayDirectSession(std::int64_t id, bool connected);
  // Forgets the session unless it is connected: the end of its signalling
  // WebSocket leaves a connected tunnel listed until the tunnel closes.
  void removePendingTrayDirectSession(std::int64_t id);
  // Forgets the session and, after the registry's lock is released, calls
  // its close function (which may call back into the registry). False for an
  // unknown id.
  bool disconnectTrayDirectSession(std::int64_t id);
  // The direct sessions and the WebRTC manager's sessions.
  std::size_t controlConnectionCount();
  // Replaces the table of the users behind brokered requests with the one
  // of this poll ("vpn", "webrtc" and "local-admin-recovery" requests with
  // an id above 0).
  void rememberTrayPeers(const std::vector<incomingRequest>& requests);
  // The display name of the user behind request `id`: the user's name, else
  // "User #<id>" for a known user, else "Remote peer".
  std::string trayIncomingPeer(std::int64_t id);
  // What this device tells the other side about itself: the device record's
  // id (0 without one) and the cleaned host name (empty when unknown).
  std::pair<std::int32_t, std::string> trayDeviceIdentity();
  // Every native session, sorted by direction, then kind, then id.
  std::vector<TrayConnection> TrayConnections();
  // Ends the listed session that `connection` names (same id, kind,
  // direction and start), with an audit record of the attempt. A session
  // that is no longer listed, or was replaced by a later one with the same
  // id, is left alone and nothing is recorded.
  TrayDisconnectResult DisconnectTrayConnection(const TrayConnection& connection);
  // -- end of native connections

  // ------------------------------------------- "/command" (app/command)
  // One system action of the web interface, chosen by the body's "type";
  // the capability it needs follows from the type.
  void CommandHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // The task manager's endpoints ("/task-manager", "/task-manager/kill",
  // "/task-manager/reboot").
  void TaskManagerHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void TaskManagerKillHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void TaskManagerRebootHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // Reboots the machine and, on success, closes the stop signal.
  Status rebootDevice();
  // Makes sure the main server's certificate covers this device's names and
  // addresses and `extraIPs`, regenerating only what is missing or invalid.
  // True when a new certificate was made; every web-interface client has
  // then been sent {"type":"certificatesGenerated"}.
  Result<bool> RepairCertificates(const std::vector<webserver::certificates::IpAddress>& extraIPs);
  // -- end of command

  // ------------------------- service commands (service_commands.cpp)
  // Runs "install" or "uninstall" through the privileged helper, else the
  // fallback (may be empty).
  Status runServiceCommandWithElevation(std::string_view action,
                                        const std::function<Status()>& localFallback);
  // The in-process fallbacks of the two service commands.
  Status installServiceLocally();
  Status uninstallServiceLocally();
  // -- end of service commands

  // ------------------------------------- "/preferences" (app/preferences_endpoint)
  // POST "/preferences" (see preferences_endpoint::PreferencesEndpoint).
  void PreferencesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  using PortFreeCheck = preferences_endpoint::PortFreeCheck;
  static bool validateConfigurableTcpPort(webserver::http::ResponseWriter& w, std::string_view name,
                                          std::int64_t port, const std::vector<std::int64_t>& allowedPorts,
                                          const PortFreeCheck& isPortFree = {}) {
    return preferences_endpoint::validateConfigurableTcpPort(w, name, port, allowedPorts, isPortFree);
  }
  // -- end of preferences

  // ------------- "/device", "/device-details", "/register", "/runtime-mode"
  // (app/device_status, registration.cpp)
  void DeviceHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void DeviceDetailsHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // POST "/register": only for a signed-in manager of the access control.
  // The reply waits for the cloud service to accept the device without
  // holding a handler thread; one registration waits at a time, and the
  // others are answered 409 at once.
  void RegisterHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void RuntimeModeHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // "/update" (GET: the available updates; POST: one update), "/latest-
  // releases" and "/releases" of the main server.
  void UpdateHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void LatestReleasesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  void ReleasesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // POST "/disconnect-all": every remote connection of the device ends (the
  // reply does not wait for them to have closed).
  void DisconnectAllHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // The process's updater; null in a build without one.
  std::shared_ptr<Updater> updater() const { return updater_; }
  // -- end of device status

  // ------------------------------------------- "/console" (app/console_endpoint)
  // POST "/console": a console request run in the App's console session;
  // blocks for the whole command and answers its events in one JSON reply,
  // every error text made client-safe.
  void ConsoleHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // -- end of console

 private:
  struct Registration {
    std::int32_t id = 0;
    std::string password;
  };

  explicit App(const runtime_context::RuntimeContext& context);

  // The tasks of one lifetime (see StartTask); defined in app.cpp.
  struct TaskGroup;
  // A periodic handler on the io_context; defined in app.cpp.
  class Ticker;
  // How long a task runs, which decides where it runs.
  enum class TaskLength {
    // Until it returns, which may be as long as the context: a thread of
    // the process's joiner.
    kLong,
    // A bounded piece of blocking work: the process's blocking pool, or as
    // a long task when the pool refuses it.
    kFinite,
  };

  void Step(std::string_view name) const;
  // The retention of staged uploads under the data directory, with its
  // clean-up task on the context; the stop waits for that task.
  void startUploadRetention();
  void stopUploadRetention();
  // Starts a task of the context; the shutdown waits for it (JoinTasks).
  // False, with `fn` not run, once the shutdown has begun or when no thread
  // could take it (logged).
  bool StartTask(std::function<void()> fn, TaskLength length = TaskLength::kLong);
  bool StartTaskIn(const std::shared_ptr<TaskGroup>& group, std::function<void()> fn, TaskLength length);
  // Refuses new tasks of the group and waits for those running, except the
  // calling one when it is one of them.
  static void WaitTasks(TaskGroup& group);
  void JoinTasks();
  // Counts as a running task of the context until the returned value is
  // released, without a thread: the shutdown waits for it. Null once the
  // shutdown has begun.
  std::shared_ptr<void> HoldTask();
  foundation::io_threads::ThreadJoiner& Joiner() const;
  // Runs `tick` every `period` on the io_context, kept in `slot` (under
  // tickersMu_) until stopped.
  void StartTicker(std::chrono::milliseconds period, std::function<void()> tick,
                   std::shared_ptr<Ticker> App::*slot);
  void StopTicker(std::shared_ptr<Ticker> App::*slot);
  // Sends the time to the web-interface clients (the clock broadcast).
  void BroadcastTime();
  TimePoint Now() const;
  Result<std::string> RandomBytes(std::size_t n) const;
  void setAuthSecret(std::string secret);
  void recordDeviceLoginError(const Status& err);
  Status createSecretKey(const std::optional<Registration>& registration);
  // The login or registration form of a device description.
  std::map<std::string, std::vector<std::string>> DeviceForm(const DeviceInfo& info) const;
  void InitTimerStatus();

  // Request handling.
  void manageUpdateCheck(const incomingRequest& request);
  void manageUpdate(const incomingRequest& request);
  void manageWebrtc(const incomingRequest& request, bool localAdminRecovery);
  void manageVpn(const incomingRequest& request);
  void manageConfirmation(const incomingRequest& request);
  // PUT "connections/<id>" with status and, when given, data.
  void sendAnswer(std::int64_t connectionID, std::string_view status, const std::optional<std::string>& data);
  // -- tunnel messages (tunnel_messages.cpp)
  // Every data message of a tunnel: starts one task that handles it, and
  // returns.
  void onWebrtcData(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view message);
  // The message's work, in its task.
  void handleWebrtcData(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view message);
  // "discover-devices": a scan of the networks of the VPN interfaces, then
  // its list (or its error) on the tunnel.
  void discoverDevicesForTunnel(TunnelHandle& tunnel);
  // Handed on to the task manager and the runtime-log stream; nothing
  // without them.
  void handleWebrtcTaskManagerList(const std::shared_ptr<TunnelHandle>& tunnel,
                                   const nlohmann::json& message);
  void handleWebrtcTaskManagerKill(const std::shared_ptr<TunnelHandle>& tunnel,
                                   const nlohmann::json& message);
  void handleWebrtcTaskManagerReboot(const std::shared_ptr<TunnelHandle>& tunnel,
                                     const nlohmann::json& message);
  void sendRuntimeLogBuffer(const std::shared_ptr<TunnelHandle>& tunnel);
  void subscribeRuntimeLogs(const std::shared_ptr<TunnelHandle>& tunnel);
  void unsubscribeRuntimeLogs(const std::shared_ptr<TunnelHandle>& tunnel);
  // -- end of tunnel messages

  // The process's runtime context (its members outlive the App).
  const runtime_context::RuntimeContext context_;

  // Settings and identity (the context's records).
  foundation::application::Application application_;
  std::shared_ptr<foundation::setup::Setup> Setup_;
  std::shared_ptr<foundation::preferences::Preferences> Preferences_;
  std::shared_ptr<foundation::device::Device> Device_;
  std::shared_ptr<foundation::features::Features> Features_;
  std::shared_ptr<const foundation::utils::EmbedFS> staticFiles_;
  std::string currentVersion_;
  // Guards the fields of the device record (never held across a call out).
  mutable std::mutex deviceMu_;
  // Held while the device's secret key changes and the stored gateway lists
  // are rewritten under it, and while a tunnel is handed the lists with the
  // key they were written under, so that the two always belong together.
  // Taken before deviceMu_ and authMu.
  std::mutex secretKeyMu_;

  // Cloud link.
  std::unique_ptr<foundation::request::Request> request_;
  std::atomic<bool> mqttConnected_{false};

  // Web servers.
  std::unique_ptr<webserver::WebServer> webServer_;
  std::unique_ptr<webserver::WebServer> localWebServer_;

  // Components of other subsystems (null when not in this build).
  Components components_;
  std::shared_ptr<VpnController> vpn_;
  std::shared_ptr<WebrtcSessions> webrtcManager_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<AccessControl> accessControl_;
  std::shared_ptr<Discovery> UdpBroadcast_;
  std::shared_ptr<HostScan> hostScan_;
  std::shared_ptr<TunnelHandle> fastRemoteDesktopControl_;
  std::string udpBroadcastPort_;

  // Life cycle.
  std::stop_source ctx_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> destroyed_{false};
  WaitGroup* wg_ = nullptr;
  foundation::utils::StopSignal* stopChan_ = nullptr;
  bool serviceExists_ = false;
  bool fromService_ = false;
  bool bootstrapRuntime_ = false;
  // The tasks of the context, waited for by the shutdown.
  std::shared_ptr<TaskGroup> tasks_;
  std::atomic<bool> clockStarted_{false};
  std::mutex tickersMu_;
  std::shared_ptr<Ticker> clockTicker_;     // guarded by tickersMu_; lives as long as the object
  std::shared_ptr<Ticker> fallbackTicker_;  // guarded by tickersMu_; lives as long as the context
  std::atomic<bool> fallbackBurst_{false};
  std::shared_ptr<std::atomic<bool>> updateChecksDone_;
  // Starts the stop task once the stop signal is closed (serving runtime).
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStopSignal_;

  // Device login.
  std::mutex initMutex;
  mutable std::shared_mutex deviceLoginMu;
  std::string deviceLoginErrorCode_;  // guarded by deviceLoginMu
  std::atomic<bool> logged_{false};
  // Set while a registration from the web interface runs: one at a time
  // waits for the cloud service (registration.cpp).
  std::atomic<bool> registrationRunning_{false};
  // The cloud service's data about the device for "/device-details": one
  // request to the cloud at a time, on a task of its own, and the replies
  // that wait for its answer (registration.cpp). Each is a request of its
  // own connection, so the server's connection caps bound them.
  struct DeviceDetailsFetch;
  std::mutex deviceDetailsMu_;
  std::shared_ptr<DeviceDetailsFetch>
      deviceDetailsFetch_;  // guarded by deviceDetailsMu_; null when none runs
  mutable std::mutex systemInfoMu_;
  std::string SystemInfo_;  // guarded by systemInfoMu_

  // Local clients.
  mutable std::mutex webClientsMu;
  std::shared_ptr<std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>>> webClients_;
  std::string browserClientToken_;

  // Legacy single-password mode.
  mutable std::shared_mutex authMu;
  std::string authSecret_;  // guarded by authMu

  std::shared_ptr<foundation::log_capture::LoggerWriter> loggerWriter_;

  // Schedulers.
  std::unique_ptr<foundation::scheduler::Scheduler> checkRequestsScheduler_;
  std::unique_ptr<foundation::scheduler::Scheduler> statusScheduler_;

  Options options_;

  // Binds the web API's handlers that this object serves.
  void bindApiHandlers(routes::Handlers& handlers);

  // -- the endpoint components (detail/endpoints.hpp, endpoints.cpp), each
  // with the narrow ports it reaches the App through. Built once the fields
  // they read are set, before the routes are bound; they live as long as
  // the App.
  struct Endpoints;
  void InitEndpoints();
  std::unique_ptr<Endpoints> endpoints_;
  // -- end of the endpoint components

  // Held exclusively by a web request that changes the preferences, for
  // the whole request, and shared while "/device" copies them: writers
  // never interleave and a reader sees one writer's whole change.
  mutable std::shared_mutex preferencesMu_;

  // -- private members of browser clients
  // Writes `message` to each writer without waiting; each write is bounded
  // by kBrowserClientWriteLimit (see broadcastBrowserResponse). A failure is
  // logged as `errorText` and then the error.
  void writeBrowserClients(std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>> writers,
                           const nlohmann::json& message, std::string_view errorText);
  // The start of both disconnect handlers: false once it has answered.
  bool browserDisconnectRequestAdmitted(webserver::http::ResponseWriter& w, webserver::http::Request& r);
  // Broadcasts the outcome of a disconnect and answers the request.
  void answerBrowserDisconnect(webserver::http::ResponseWriter& w, std::int64_t connectionId,
                               const Status& result);

  mutable std::shared_mutex browserClientsMu;
  std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>>
      browserClients_;  // guarded by browserClientsMu

  // The client start guard; cancel functions are called after it is
  // released.
  std::mutex vpnClientStartMu;
  bool vpnClientStartInProgress = false;                    // guarded by vpnClientStartMu
  std::int64_t vpnClientStartConnectionID = 0;              // guarded by vpnClientStartMu
  TimePoint vpnClientStartAt{};                             // guarded by vpnClientStartMu
  std::stop_source vpnClientStartCancel{std::nostopstate};  // guarded by vpnClientStartMu
  // -- end of private members of browser clients

  // -- private members of native connections
  // The cloud user behind a brokered request.
  struct trayPeer {
    std::int64_t UserID = 0;
    std::string Name;
  };
  struct trayDirectSession {
    TrayConnection connection;
    std::function<void()> close;  // may be empty
  };
  // Taken for writing only to swap in a new table.
  mutable std::shared_mutex trayPeersMu;
  std::map<std::int64_t, trayPeer> trayPeers;  // guarded by trayPeersMu
  std::mutex trayDirectMu;
  std::int64_t trayDirectSequence = 0;                           // guarded by trayDirectMu
  std::map<std::int64_t, trayDirectSession> trayDirectSessions;  // guarded by trayDirectMu
  // -- end of private members of native connections

  // -- private members of command
  // -- end of private members of command

  // What the updater asks of the App: the cloud report of a failed
  // cloud-requested update, the integrity notice to the browsers, and the
  // service's update helper.
  Status reportUpdateFailure(std::int64_t connectionID, const std::string& data);
  void notifyUpdateIntegrityViolation(std::string_view channel, std::string_view version,
                                      const Status& error);
  Status startPrivilegedUpdateHelper(std::string_view target, std::string_view channel,
                                     std::string_view version, std::int64_t connectionID);

  // -- private members of service commands
  // Makes a privileged endpoint of a service scope reachable, starting a
  // "service" helper when none is; `first` tells whether this call started
  // one (it is then to be stopped after the command).
  std::pair<bool, Status> ensurePrivilegedRPCForServiceCommand();
  // Whether a running endpoint has a service scope; one of another scope is
  // asked to stop and waited for (5 s at most), and counts as not ready.
  Result<bool> ensurePrivilegedRPCScopeForServiceCommand();
  // Pings every 150 ms until the endpoint stops answering (true) or `limit`
  // passes (false).
  bool waitForPrivilegedRPCServerStop(std::chrono::milliseconds limit);
  bool processElevatedForServiceCommands() const;
  // -- end of private members of service commands
};

// The port a preference names when above 0, else the fallback text read as
// a decimal integer (see preferences_endpoint).
using preferences_endpoint::configuredPreferencePort;

// The VPN transport label of logs and answers ("unknown" without a
// controller).
std::string vpnModeLabel(VpnController* vpn);

// The discovery port: the setup's text (default "8830"), replaced by the
// preference written in decimal when that is above 0.
std::string DiscoveryPort(std::string_view setupPort, std::int32_t preferencePort);

// The first 7 of the 40 lower-case hexadecimal digits of 20 random bytes.
Result<std::string> RoomPassword(const std::function<Result<std::string>(std::size_t)>& random);

// The trimmed, printable contents of the device-tree model file.
Result<std::string> getModel();
Result<std::string> getModelFrom(const std::string& path);

// The key made for the device: 32 characters of URL-safe base64 of 24 random
// bytes.
Result<std::string> GenerateSecretKey(const std::function<Result<std::string>(std::size_t)>& random);

}  // namespace lumora::app
