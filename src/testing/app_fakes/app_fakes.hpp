#pragma once

// Test-only fakes of the components the application core uses of other
// subsystems (see app/app/ports.hpp). Each fake is safe for concurrent use,
// records what it was asked to do and, when given an OrderLog, writes one
// entry per life-cycle call so that tests can check the order of
// construction and teardown.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"

namespace lumora::testing::app_fakes {

// Entries in call order, from any thread.
class OrderLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  // The entries that start with `prefix`, in order.
  std::vector<std::string> With(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeNetworkInventory final : public app::NetworkInventory {
 public:
  FakeNetworkInventory();
  Result<std::vector<std::string>> NativeMacAddresses() override;
  Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>> Interfaces() override;
  Result<std::vector<std::string>> InterfaceNames() override;

  void SetMacs(std::vector<std::string> macs);
  void SetInterfaces(std::map<std::string, std::vector<foundation::network_records::Subnet>> interfaces);
  void SetInterfaceNames(Result<std::vector<std::string>> names);
  // A failed status makes NativeMacAddresses fail with its error; Ok() ends it.
  void FailMacs(Status err);
  // The same for Interfaces.
  void FailInterfaces(Status err);

 private:
  std::mutex mu_;
  std::vector<std::string> macs_;
  std::map<std::string, std::vector<foundation::network_records::Subnet>> interfaces_;
  Result<std::vector<std::string>> names_;
  Status macStatus_;
  Status interfacesStatus_;
};

class FakeWebrtcSessions final : public app::WebrtcSessions {
 public:
  struct Session {
    app::TimePoint startedAt;
    app::TimePoint heartBeat;
    bool connected = false;
    bool signallingOpen = true;
    bool verified = true;
    std::function<void(const Status&)> closeHook;
  };

  std::vector<app::WebrtcSessionInfo> Sessions() override;
  Result<std::string> Start(app::WebrtcStartParams params) override;
  bool HasConnection(std::int64_t id) override;
  bool VerifyConnection(std::int64_t id) override;
  std::optional<app::TimePoint> HeartBeatTime(std::int64_t id) override;
  bool SetHeartBeatTime(std::int64_t id, app::TimePoint t) override;
  void ResetConnections() override;
  void RemoveUnverifiedConnections() override;
  void RemoveAllConnections(const Status& reason) override;
  bool removeSession(std::int64_t id, app::TimePoint startedAt) override;
  Status RefreshIceConfiguration(foundation::request::Request& rest, std::int32_t deviceId) override;

  // Test controls.
  void Add(std::int64_t id, Session session);
  // The ids removed by removeSession, in order.
  std::vector<std::int64_t> SessionRemovals();
  // A failed status makes the call fail with its error; Ok() ends it.
  void FailStart(Status err);
  void FailIceRefresh(Status err);
  bool Has(std::int64_t id);
  std::optional<Session> Get(std::int64_t id);
  // The parameters of every Start, in order.
  std::vector<app::WebrtcStartParams> Starts();
  // The ids removed by the sweep, in order.
  std::vector<std::int64_t> Removed();
  int RemoveAllCount();
  int IceRefreshCount();

 private:
  std::mutex mu_;
  std::map<std::int64_t, Session> sessions_;
  std::vector<app::WebrtcStartParams> starts_;
  std::vector<std::int64_t> removed_;
  std::vector<std::int64_t> sessionRemovals_;
  Status startStatus_;
  Status iceStatus_;
  int removeAll_ = 0;
  int iceRefreshes_ = 0;
};

class FakeVpnController final : public app::VpnController {
 public:
  struct Connection {
    app::TimePoint heartBeat;
    bool verified = true;
    app::TimePoint startedAt{};
    bool clientAttached = false;
  };

  explicit FakeVpnController(app::VpnControllerConfig config, OrderLog* log = nullptr);

  bool ConnectedServer() override;
  bool ConnectedClient() override;
  void DisconnectAll() override;
  std::vector<std::int64_t> ServerConnectionIDs() override;
  std::size_t ServerConnectionCount() override;
  void ResetServerConnections() override;
  void RemoveUnverifiedServerConnections() override;
  bool HasServerConnection(std::int64_t id) override;
  bool VerifyServerConnection(std::int64_t id) override;
  std::optional<app::TimePoint> ServerConnectionHeartBeatTime(std::int64_t id) override;
  bool SetServerConnectionHeartBeatTime(std::int64_t id, app::TimePoint t) override;
  std::string TransportMode() override;
  bool SupernodeUseTCP() override;
  void Shutdown() override;
  void HandleServerRequest(app::App& app, const app::incomingRequest& request) override;
  app::VpnStatusSnapshot StatusSnapshot() override;
  Status DisconnectConnection(std::int64_t id) override;
  Status DisconnectClient() override;
  std::vector<app::VpnServerSessionInfo> ServerSessions() override;
  // A match ends the session even when the disconnect fails: the controller
  // reports it stopped, with the error.
  app::VpnSessionStop disconnectClientSession(std::int64_t connectionID,
                                              std::optional<app::TimePoint> startedAt) override;
  app::VpnSessionStop disconnectServerSession(std::int64_t id,
                                              std::optional<app::TimePoint> startedAt) override;

  // Test controls.
  const app::VpnControllerConfig& config() const { return config_; }
  void SetConnected(bool server, bool client);
  // The client role's connection record (its "connectionId" names it), as
  // the status snapshot reports it; nullopt: none.
  void SetClientConnection(std::optional<nlohmann::json> record, app::TimePoint startedAt = {});
  std::optional<nlohmann::json> ClientConnection();
  // A failed status makes DisconnectConnection and DisconnectClient fail
  // with its error, changing nothing; Ok() ends it.
  void FailDisconnect(Status err);
  // The ids given to DisconnectConnection, in order.
  std::vector<std::int64_t> DisconnectConnectionCalls();
  int DisconnectClientCount();
  // The sessions that disconnectClientSession and disconnectServerSession
  // ended, as "client:<id>" and "server:<id>", in order.
  std::vector<std::string> SessionStops();
  void AddServerConnection(std::int64_t id, Connection c);
  void SetTransport(std::string mode, bool useTcp);
  bool HasConnection(std::int64_t id);
  std::optional<Connection> GetConnection(std::int64_t id);
  int DisconnectAllCount();
  std::vector<std::int64_t> ServerRequests();

 private:
  app::VpnControllerConfig config_;
  OrderLog* log_;
  std::mutex mu_;
  bool server_ = false;
  bool client_ = false;
  std::map<std::int64_t, Connection> connections_;
  std::string mode_;
  bool useTcp_ = false;
  int disconnectAll_ = 0;
  std::vector<std::int64_t> serverRequests_;
  std::optional<nlohmann::json> clientConnection_;
  app::TimePoint clientStartedAt_{};
  std::vector<std::string> sessionStops_;
  Status disconnectStatus_;
  std::vector<std::int64_t> disconnectConnectionCalls_;
  int disconnectClient_ = 0;
};

class FakeUpdater final : public app::Updater {
 public:
  explicit FakeUpdater(OrderLog* log = nullptr) : log_(log) {}

  void RunUpdateChecks(std::stop_token ctx) override;
  app::UpdateCheckSnapshot CheckUpdatesAvailable(std::stop_token ctx) override;
  app::ReleaseLists GetReleases(std::stop_token ctx) override;
  app::LatestReleaseList LatestReleases(std::stop_token ctx) override;
  app::UpdateResult PublicFailure(const Error& err) override;
  std::pair<std::string, app::ReleaseInfo> GetLatest(
      const std::map<std::string, app::ReleaseInfo>& releases) override;
  Result<bool> UpdateVersion(const std::string& channel, const std::string& version,
                             std::int64_t connectionID, std::function<void()> postInstall) override;
  void ManageUpdateError(std::int64_t connectionID, const Error& err) override;
  void MonitorUpdateResult(std::int64_t connectionID, std::stop_token ctx) override;
  void Restart() override;
  void ReportStoredUpdateFailure() override;
  app::UpdateCheckSnapshot CurrentSnapshot() override;
  std::optional<app::UpdateResult> LatestResult() override;
  app::HostCapabilities Compatibility() override;
  void SetChannel(const std::string& channel) override;

  // Test controls.
  // The snapshot of both CheckUpdatesAvailable and CurrentSnapshot.
  void SetSnapshot(app::UpdateCheckSnapshot snapshot);
  // How often CheckUpdatesAvailable ran.
  int CheckCount();
  void SetLatestResult(std::optional<app::UpdateResult> result);
  void SetCompatibility(app::HostCapabilities capabilities);
  // Every channel set, in order.
  std::vector<std::string> Channels();
  void SetReleaseLists(app::ReleaseLists lists);
  void SetLatestReleases(app::LatestReleaseList latest);
  // The result of the next runs; `install` calls the post-install hook.
  void SetUpdateResult(Result<bool> result, bool install);
  struct Run {
    std::string channel;
    std::string version;
    std::int64_t connectionID = 0;
  };
  std::vector<Run> Runs();
  std::vector<std::pair<std::int64_t, std::string>> UpdateErrors();
  std::vector<std::int64_t> Monitors();
  int Restarts();
  int StoredFailureReports();
  // True once Restart has been called (waits up to `timeout`).
  bool WaitRestart(std::chrono::milliseconds timeout);

 private:
  OrderLog* log_;
  std::mutex mu_;
  std::condition_variable cv_;
  app::UpdateCheckSnapshot snapshot_;
  app::ReleaseLists lists_;
  app::LatestReleaseList latestReleases_;
  Result<bool> result_{false};
  bool install_ = false;
  std::vector<Run> runs_;
  std::vector<std::pair<std::int64_t, std::string>> errors_;
  std::vector<std::int64_t> monitors_;
  int restarts_ = 0;
  int checks_ = 0;
  int storedFailureReports_ = 0;
  std::optional<app::UpdateResult> latest_;
  app::HostCapabilities compatibility_;
  std::vector<std::string> channels_;
};

// Compares dotted decimal versions ("2.10.0" > "2.9.3").
int CompareVersions(std::string_view a, std::string_view b);

class FakeAccessControl final : public app::AccessControl {
 public:
  FakeAccessControl(bool hasStore, bool failedClosed, OrderLog* log = nullptr)
      : hasStore_(hasStore), failedClosed_(failedClosed), log_(log) {}
  bool HasStore() override { return hasStore_; }
  bool FailedClosed() override { return failedClosed_; }
  Status ResetLocalAdminFromLumoraOwner(const std::string& password) override;
  Status Close() override;
  // Nothing is allowed and nothing is stored: a test that needs the web
  // API's capability tests uses the real access control.
  webserver::handler_pattern::AccessGate& Gate() override;
  bool RequestAllowed(const webserver::http::Request& r, std::string_view capability) override;
  bool RequireCapabilities(webserver::http::ResponseWriter& w, const webserver::http::Request& r,
                           const std::vector<std::string>& capabilities) override;
  void AuditRequest(const webserver::http::Request& r, std::string_view action, std::string_view resource,
                    std::string_view result, std::string_view reason) override;
  // Kept when the fake has a store (see Audits).
  Status RecordAudit(std::string_view actorUsername, std::string_view action, std::string_view resource,
                     std::string_view result, const nlohmann::json& metadata) override;
  Status PutSecret(std::string_view name, std::string_view plaintext) override;
  Status ConfigureInitialPolicies(bool protectedAccess) override;
  Status SetAdministratorPassword(const webserver::http::Request& r, std::string_view password) override;
  bool InitialCredentialsActive() override { return false; }
  std::vector<std::string> Resets();

  struct Audit {
    std::string actorUsername;
    std::string action;
    std::string resource;
    std::string result;
    nlohmann::json metadata;
  };
  std::vector<Audit> Audits();
  // A failed status makes RecordAudit fail with its error, keeping nothing;
  // Ok() ends it.
  void FailAudits(Status err);

 private:
  bool hasStore_;
  bool failedClosed_;
  OrderLog* log_;
  std::mutex mu_;
  std::vector<std::string> resets_;
  std::vector<Audit> audits_;
  Status auditStatus_;
};

// Life-cycle fakes: each call is an OrderLog entry ("<name>.<call>").
// Records every call in order; with preferences given it reads and writes
// them as the real rules do (the 1:1 NAT replacement stores its text and
// puts the previous one back when it fails).
class FakeNetworkRules final : public app::NetworkRules {
 public:
  explicit FakeNetworkRules(OrderLog* log) : log_(log) {}
  Result<app::NtpState> GetNtpState() override;
  Status InitNtp(const std::string& mode, const std::vector<std::string>& servers,
                 std::optional<bool> serverEnabled) override;
  Status ReplaceOneToOneNatRules(const std::string& text) override;
  Status InitPortForwarding() override;
  Status InitGatewayRoutes() override;
  Status InitApn() override;
  Status InitDhcpServer() override;
  void ScheduleOneToOneNatReconciliation(std::string reason, std::chrono::seconds timeLimit) override;
  void CancelOneToOneNatReconciliation() override;
  void ResetPortForwarding() override;
  void ResetOneToOneNat() override;
  void ResetGatewayRoutes() override;

  // Test controls.
  // The record the rules read and the NAT replacement writes.
  void SetPreferences(std::shared_ptr<foundation::preferences::Preferences> preferences);
  void SetNtpState(Result<app::NtpState> state);
  // The result of the next calls of each operation (success by default).
  void SetNtpResult(Status result);
  void SetNatResult(Status result);
  void SetApnResult(Status result);
  void SetDhcpResult(Status result);
  // Called with the name of each call as it begins, outside the fake's lock
  // (a test may block a call there).
  void SetCallHook(std::function<void(const std::string& call)> hook);

  // Every call by name ("ntp-state", "ntp", "replace-nat",
  // "reset-port-forwarding", "init-port-forwarding", "reset-gateway-routes",
  // "init-gateway-routes", "init-apn", "init-dhcp-server", "reset-nat",
  // "schedule-nat", "cancel-nat"), in order.
  std::vector<std::string> Calls();
  // Forgets everything recorded so far (the App's start-up calls, say).
  void ClearCalls();
  struct NtpCall {
    std::string mode;
    std::vector<std::string> servers;
    std::optional<bool> serverEnabled;
  };
  std::vector<NtpCall> NtpCalls();
  std::vector<std::string> NatTexts();
  // What each InitApn and InitDhcpServer call found in the preferences
  // (with preferences given): the APN, and the three DHCP values joined by
  // "#".
  std::vector<std::string> ApnSeen();
  std::vector<std::string> DhcpSeen();

 private:
  void Record(std::string call);

  OrderLog* log_;
  std::mutex mu_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::function<void(const std::string&)> hook_;
  Result<app::NtpState> ntpState_ = app::NtpState{};
  Status ntpResult_;
  Status natResult_;
  Status apnResult_;
  Status dhcpResult_;
  std::vector<std::string> calls_;
  std::vector<NtpCall> ntpCalls_;
  std::vector<std::string> natTexts_;
  std::vector<std::string> apnSeen_;
  std::vector<std::string> dhcpSeen_;
};

// The search as state only: a search runs from a successful
// SearchNearRuntimes until StopSearch.
class FakeDiscovery final : public app::Discovery {
 public:
  FakeDiscovery(app::DiscoveryConfig config, OrderLog* log) : config_(std::move(config)), log_(log) {}
  void Start() override;
  void Stop() override;
  Status SearchNearRuntimes() override;
  void StopSearch() override;
  std::optional<app::NearRuntimeTable> NearRuntimes() override;
  bool Searching() override;
  const std::string& port() const { return config_.Port; }
  // What the App built it with (its Describe hook included).
  const app::DiscoveryConfig& config() const { return config_; }

  // Test controls.
  // What the next SearchNearRuntimes call returns.
  void SetSearchResult(Status result);
  // The table NearRuntimes returns from now on.
  void SetNearRuntimes(std::optional<app::NearRuntimeTable> table);
  // Searches actually started (a call while one runs starts none).
  int SearchesStarted();
  int SearchStops();

 private:
  app::DiscoveryConfig config_;
  OrderLog* log_;
  std::mutex mu_;
  Status searchResult_;
  std::optional<app::NearRuntimeTable> table_;
  bool searching_ = false;
  int searchesStarted_ = 0;
  int searchStops_ = 0;
};

// The host scan as state only: a scan runs from a successful
// DiscoverDevices (which returns at once) until StopDiscoverDevices.
class FakeHostScan final : public app::HostScan {
 public:
  Status DiscoverDevices(const std::vector<std::string>& interfaceNames) override;
  void StopDiscoverDevices() override;
  std::optional<std::vector<app::DiscoveredDevice>> DiscoveredDevices() override;
  bool DiscoveringDevices() override { return Scanning(); }

  // Test controls.
  // The list DiscoveredDevices returns.
  void SetDevices(std::optional<std::vector<app::DiscoveredDevice>> devices);
  // The context the factory was given.
  std::stop_token Context();
  void SetContext(std::stop_token context);
  // What the next DiscoverDevices call returns.
  void SetScanResult(Status result);
  // With `blocking`, a scan that starts returns only once it is stopped.
  void SetBlocking(bool blocking);
  // Scans actually started (a call while one runs starts none).
  int ScansStarted();
  bool Scanning();
  // The interface names of every DiscoverDevices call, in order.
  std::vector<std::vector<std::string>> ScanRequests();
  int ScanStops();
  // True once DiscoverDevices has been called `n` times (waits up to
  // `timeout`).
  bool WaitScanRequests(std::size_t n, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Status scanResult_;
  bool scanning_ = false;
  int scansStarted_ = 0;
  int scanStops_ = 0;
  std::vector<std::vector<std::string>> scanRequests_;
  std::optional<std::vector<app::DiscoveredDevice>> devices_;
  std::stop_token context_;
  bool blocking_ = false;
};

class FakeUploadRetention final : public app::UploadRetention {
 public:
  explicit FakeUploadRetention(OrderLog* log) : log_(log) {}
  void Start(const std::string& dataPath, std::stop_token ctx) override;
  void Stop() override;

 private:
  OrderLog* log_;
};

class FakeMqttLink final : public app::MqttLink {
 public:
  explicit FakeMqttLink(OrderLog* log) : log_(log) {}
  void Run(app::App& app, std::stop_token ctx) override;
  void Shutdown() override;

 private:
  OrderLog* log_;
};

// A tunnel with the given rights that keeps what is sent on it.
class FakeTunnel final : public app::TunnelHandle {
 public:
  explicit FakeTunnel(app::TunnelRights rights) : rights_(std::move(rights)) {}
  bool CapabilityAllowed(std::string_view code) const override;
  Status Send(const nlohmann::ordered_json& envelope) override;
  const app::TunnelRights& rights() const { return rights_; }

  // Test controls.
  // Every envelope sent, as its JSON text, in order.
  std::vector<std::string> Sent();
  // True once `n` envelopes have been sent (waits up to `timeout`).
  bool WaitSent(std::size_t n, std::chrono::milliseconds timeout);

 private:
  app::TunnelRights rights_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// The task manager and the runtime-log stream of tunnels, recording each
// call as "<call>:<tunnel>[:<message>]" where the tunnel is named by
// `Name` (the handle's address as a number when it is not known).
class FakeTunnelTools final : public app::TunnelTaskManager, public app::TunnelRuntimeLogs {
 public:
  void ListProcesses(const std::shared_ptr<app::TunnelHandle>& tunnel,
                     const nlohmann::json& message) override;
  void KillProcess(const std::shared_ptr<app::TunnelHandle>& tunnel, const nlohmann::json& message) override;
  void RebootMachine(const std::shared_ptr<app::TunnelHandle>& tunnel,
                     const nlohmann::json& message) override;
  void SendBuffer(const std::shared_ptr<app::TunnelHandle>& tunnel) override;
  void Subscribe(const std::shared_ptr<app::TunnelHandle>& tunnel) override;
  void Unsubscribe(const std::shared_ptr<app::TunnelHandle>& tunnel) override;

  // Test controls.
  void Name(const app::TunnelHandle* tunnel, std::string name);
  std::vector<std::string> Calls();
  // True once `n` calls have been made (waits up to `timeout`).
  bool WaitCalls(std::size_t n, std::chrono::milliseconds timeout);
  // The handles of the calls, in order.
  std::vector<std::shared_ptr<app::TunnelHandle>> Tunnels();

 private:
  void Record(std::string_view call, const std::shared_ptr<app::TunnelHandle>& tunnel,
              const nlohmann::json* message);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const app::TunnelHandle*, std::string> names_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<app::TunnelHandle>> tunnels_;
};

// Every fake wired into a Components record, kept for inspection.
struct FakeComponents {
  explicit FakeComponents(OrderLog* log = nullptr);

  app::Components Make();

  OrderLog* log;
  std::shared_ptr<FakeNetworkInventory> network = std::make_shared<FakeNetworkInventory>();
  std::shared_ptr<FakeNetworkRules> networkRules;
  std::shared_ptr<FakeWebrtcSessions> webrtc = std::make_shared<FakeWebrtcSessions>();
  std::shared_ptr<FakeUpdater> updater;
  std::shared_ptr<FakeAccessControl> accessControl;
  std::shared_ptr<FakeUploadRetention> uploadRetention;
  std::shared_ptr<FakeMqttLink> mqtt;
  std::shared_ptr<FakeHostScan> hostScan = std::make_shared<FakeHostScan>();
  std::shared_ptr<FakeTunnelTools> tunnelTools = std::make_shared<FakeTunnelTools>();
  // Set by Make's factories when the App builds them.
  std::shared_ptr<FakeVpnController> vpn;
  std::shared_ptr<FakeDiscovery> discovery;
  std::shared_ptr<FakeTunnel> localTunnel;
  // Leave members out of Make.
  bool withVpn = true;
  bool withWebrtc = true;
  bool withUpdater = true;
  bool withAccessControl = true;
  bool withMqtt = false;
};

// A WebSocket connection that keeps what is written to it.
class CapturingConnection final : public foundation::safe_websocket::WebSocketConnection {
 public:
  void AsyncWriteText(std::string text, std::function<void(std::error_code)>) override {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  void SetWriteDeadline(std::chrono::steady_clock::duration) override {}
  void CloseNetwork() override {}
  bool RunningInThisThread() const override { return false; }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace lumora::testing::app_fakes
