#include "testing/app_fakes/app_fakes.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/app/rights.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/http/http.hpp"

namespace lumora::testing::app_fakes {
namespace {

void Note(OrderLog* log, std::string entry) {
  if (log != nullptr) log->Add(std::move(entry));
}

}  // namespace

// ------------------------------------------------------------------ OrderLog

void OrderLog::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> OrderLog::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> OrderLog::With(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& e : Entries()) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// ------------------------------------------------------- NetworkInventory

FakeNetworkInventory::FakeNetworkInventory()
    : macs_{"02:00:00:00:00:01"},
      interfaces_{{"eth0", {foundation::network_records::Subnet{.Ip = "192.0.2.10", .Mask = "24"}}}},
      names_(std::vector<std::string>{"eth0"}) {}

Result<std::vector<std::string>> FakeNetworkInventory::NativeMacAddresses() {
  std::lock_guard lock(mu_);
  if (!macStatus_) return macStatus_.error();
  return macs_;
}

Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>>
FakeNetworkInventory::Interfaces() {
  std::lock_guard lock(mu_);
  if (!interfacesStatus_) return interfacesStatus_.error();
  return interfaces_;
}

Result<std::vector<std::string>> FakeNetworkInventory::InterfaceNames() {
  std::lock_guard lock(mu_);
  return names_;
}

void FakeNetworkInventory::SetMacs(std::vector<std::string> macs) {
  std::lock_guard lock(mu_);
  macs_ = std::move(macs);
}

void FakeNetworkInventory::SetInterfaces(
    std::map<std::string, std::vector<foundation::network_records::Subnet>> interfaces) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(interfaces);
}

void FakeNetworkInventory::SetInterfaceNames(Result<std::vector<std::string>> names) {
  std::lock_guard lock(mu_);
  names_ = std::move(names);
}

void FakeNetworkInventory::FailMacs(Status err) {
  std::lock_guard lock(mu_);
  macStatus_ = std::move(err);
}

void FakeNetworkInventory::FailInterfaces(Status err) {
  std::lock_guard lock(mu_);
  interfacesStatus_ = std::move(err);
}

// --------------------------------------------------------- WebrtcSessions

std::vector<app::WebrtcSessionInfo> FakeWebrtcSessions::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<app::WebrtcSessionInfo> out;
  for (const auto& [id, s] : sessions_)
    out.push_back({.ID = id, .StartedAt = s.startedAt, .Connected = s.connected});
  return out;
}

Result<std::string> FakeWebrtcSessions::Start(app::WebrtcStartParams params) {
  std::lock_guard lock(mu_);
  starts_.push_back(params);
  if (!startStatus_) return startStatus_.error();
  const auto now = app::WallClock::now();
  sessions_[params.connectionID] = Session{.startedAt = now,
                                           .heartBeat = now,
                                           .connected = false,
                                           .signallingOpen = true,
                                           .verified = true,
                                           .closeHook = params.closeHook};
  return "room-" + std::to_string(params.connectionID);
}

bool FakeWebrtcSessions::HasConnection(std::int64_t id) {
  std::lock_guard lock(mu_);
  return sessions_.contains(id);
}

bool FakeWebrtcSessions::VerifyConnection(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !(it->second.signallingOpen || it->second.connected)) return false;
  it->second.verified = true;
  return true;
}

std::optional<app::TimePoint> FakeWebrtcSessions::HeartBeatTime(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.heartBeat;
}

bool FakeWebrtcSessions::SetHeartBeatTime(std::int64_t id, app::TimePoint t) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second.heartBeat = t;
  return true;
}

void FakeWebrtcSessions::ResetConnections() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) s.verified = false;
}

void FakeWebrtcSessions::RemoveUnverifiedConnections() {
  std::vector<std::function<void(const Status&)>> hooks;
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.verified) {
        ++it;
        continue;
      }
      ids.push_back(it->first);
      removed_.push_back(it->first);
      hooks.push_back(std::move(it->second.closeHook));
      it = sessions_.erase(it);
    }
  }
  // Like the real manager: the close hook runs outside the lock.
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    if (hooks[i]) hooks[i](Error("connection " + std::to_string(ids[i]) + " is not verified"));
  }
}

void FakeWebrtcSessions::RemoveAllConnections(const Status&) {
  std::lock_guard lock(mu_);
  ++removeAll_;
  sessions_.clear();
}

bool FakeWebrtcSessions::removeSession(std::int64_t id, app::TimePoint startedAt) {
  std::function<void(const Status&)> hook;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.startedAt != startedAt) return false;
    hook = std::move(it->second.closeHook);
    sessions_.erase(it);
    sessionRemovals_.push_back(id);
  }
  if (hook) hook(Ok());
  return true;
}

std::vector<std::int64_t> FakeWebrtcSessions::SessionRemovals() {
  std::lock_guard lock(mu_);
  return sessionRemovals_;
}

Status FakeWebrtcSessions::RefreshIceConfiguration(foundation::request::Request&, std::int32_t) {
  std::lock_guard lock(mu_);
  ++iceRefreshes_;
  if (!iceStatus_) return iceStatus_.error();
  return Ok();
}

void FakeWebrtcSessions::Add(std::int64_t id, Session session) {
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(session);
}

void FakeWebrtcSessions::FailStart(Status err) {
  std::lock_guard lock(mu_);
  startStatus_ = std::move(err);
}

void FakeWebrtcSessions::FailIceRefresh(Status err) {
  std::lock_guard lock(mu_);
  iceStatus_ = std::move(err);
}

bool FakeWebrtcSessions::Has(std::int64_t id) { return HasConnection(id); }

std::optional<FakeWebrtcSessions::Session> FakeWebrtcSessions::Get(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<app::WebrtcStartParams> FakeWebrtcSessions::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<std::int64_t> FakeWebrtcSessions::Removed() {
  std::lock_guard lock(mu_);
  return removed_;
}

int FakeWebrtcSessions::RemoveAllCount() {
  std::lock_guard lock(mu_);
  return removeAll_;
}

int FakeWebrtcSessions::IceRefreshCount() {
  std::lock_guard lock(mu_);
  return iceRefreshes_;
}

// ----------------------------------------------------------- VpnController

FakeVpnController::FakeVpnController(app::VpnControllerConfig config, OrderLog* log)
    : config_(std::move(config)), log_(log) {
  Note(log_, "vpn.new");
}

bool FakeVpnController::ConnectedServer() {
  std::lock_guard lock(mu_);
  return server_;
}

bool FakeVpnController::ConnectedClient() {
  std::lock_guard lock(mu_);
  return client_;
}

void FakeVpnController::DisconnectAll() {
  std::lock_guard lock(mu_);
  ++disconnectAll_;
  server_ = false;
  client_ = false;
}

std::vector<std::int64_t> FakeVpnController::ServerConnectionIDs() {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> ids;
  for (const auto& [id, c] : connections_) ids.push_back(id);
  return ids;
}

std::size_t FakeVpnController::ServerConnectionCount() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void FakeVpnController::ResetServerConnections() {
  std::lock_guard lock(mu_);
  for (auto& [id, c] : connections_) c.verified = false;
}

void FakeVpnController::RemoveUnverifiedServerConnections() {
  std::lock_guard lock(mu_);
  std::erase_if(connections_, [](const auto& entry) { return !entry.second.verified; });
}

bool FakeVpnController::HasServerConnection(std::int64_t id) {
  std::lock_guard lock(mu_);
  return connections_.contains(id);
}

bool FakeVpnController::VerifyServerConnection(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  it->second.verified = true;
  return true;
}

std::optional<app::TimePoint> FakeVpnController::ServerConnectionHeartBeatTime(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return it->second.heartBeat;
}

bool FakeVpnController::SetServerConnectionHeartBeatTime(std::int64_t id, app::TimePoint t) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  it->second.heartBeat = t;
  return true;
}

std::string FakeVpnController::TransportMode() {
  std::lock_guard lock(mu_);
  return mode_;
}

bool FakeVpnController::SupernodeUseTCP() {
  std::lock_guard lock(mu_);
  return useTcp_;
}

void FakeVpnController::Shutdown() {
  Note(log_, "vpn.shutdown");
  std::lock_guard lock(mu_);
  server_ = client_ = false;
  connections_.clear();
}

void FakeVpnController::HandleServerRequest(app::App&, const app::incomingRequest& request) {
  std::lock_guard lock(mu_);
  serverRequests_.push_back(request.id);
}

app::VpnStatusSnapshot FakeVpnController::StatusSnapshot() {
  std::lock_guard lock(mu_);
  return {.connectedClient = client_,
          .connectedServer = server_,
          .serverConnections = connections_.size(),
          .clientConnectionData =
              clientConnection_ ? std::make_shared<const nlohmann::json>(*clientConnection_) : nullptr,
          .clientStartedAt = clientConnection_ ? clientStartedAt_ : app::TimePoint{}};
}

std::vector<app::VpnServerSessionInfo> FakeVpnController::ServerSessions() {
  std::lock_guard lock(mu_);
  std::vector<app::VpnServerSessionInfo> out;
  for (const auto& [id, c] : connections_)
    out.push_back({.ID = id, .StartedAt = c.startedAt, .Connected = c.clientAttached});
  return out;
}

app::VpnSessionStop FakeVpnController::disconnectClientSession(std::int64_t connectionID,
                                                               std::optional<app::TimePoint> startedAt) {
  std::lock_guard lock(mu_);
  if (connectionID <= 0 || !clientConnection_) return {};
  const auto it = clientConnection_->find("connectionId");
  if (it == clientConnection_->end() || !it->is_number_integer() || it->get<std::int64_t>() != connectionID)
    return {};
  if (startedAt && *startedAt != clientStartedAt_) return {};
  clientConnection_.reset();
  clientStartedAt_ = {};
  client_ = false;
  sessionStops_.push_back("client:" + std::to_string(connectionID));
  return {.stopped = true, .err = disconnectStatus_};
}

app::VpnSessionStop FakeVpnController::disconnectServerSession(std::int64_t id,
                                                               std::optional<app::TimePoint> startedAt) {
  std::lock_guard lock(mu_);
  if (id <= 0) return {};
  const auto it = connections_.find(id);
  if (it == connections_.end() || (startedAt && *startedAt != it->second.startedAt)) return {};
  connections_.erase(it);
  if (connections_.empty()) server_ = false;
  sessionStops_.push_back("server:" + std::to_string(id));
  return {.stopped = true};
}

std::vector<std::string> FakeVpnController::SessionStops() {
  std::lock_guard lock(mu_);
  return sessionStops_;
}

Status FakeVpnController::DisconnectConnection(std::int64_t id) {
  std::lock_guard lock(mu_);
  disconnectConnectionCalls_.push_back(id);
  if (!disconnectStatus_) return disconnectStatus_;
  const bool client = clientConnection_ && clientConnection_->value("connectionId", std::int64_t{0}) == id;
  if (client) {
    clientConnection_.reset();
    client_ = false;
  } else {
    connections_.erase(id);
  }
  return Ok();
}

Status FakeVpnController::DisconnectClient() {
  std::lock_guard lock(mu_);
  ++disconnectClient_;
  if (!disconnectStatus_) return disconnectStatus_;
  clientConnection_.reset();
  client_ = false;
  return Ok();
}

void FakeVpnController::SetClientConnection(std::optional<nlohmann::json> record, app::TimePoint startedAt) {
  std::lock_guard lock(mu_);
  clientConnection_ = std::move(record);
  clientStartedAt_ = startedAt;
}

std::optional<nlohmann::json> FakeVpnController::ClientConnection() {
  std::lock_guard lock(mu_);
  return clientConnection_;
}

void FakeVpnController::FailDisconnect(Status err) {
  std::lock_guard lock(mu_);
  disconnectStatus_ = std::move(err);
}

std::vector<std::int64_t> FakeVpnController::DisconnectConnectionCalls() {
  std::lock_guard lock(mu_);
  return disconnectConnectionCalls_;
}

int FakeVpnController::DisconnectClientCount() {
  std::lock_guard lock(mu_);
  return disconnectClient_;
}

void FakeVpnController::SetConnected(bool server, bool client) {
  std::lock_guard lock(mu_);
  server_ = server;
  client_ = client;
}

void FakeVpnController::AddServerConnection(std::int64_t id, Connection c) {
  std::lock_guard lock(mu_);
  connections_[id] = c;
}

void FakeVpnController::SetTransport(std::string mode, bool useTcp) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
  useTcp_ = useTcp;
}

bool FakeVpnController::HasConnection(std::int64_t id) { return HasServerConnection(id); }

std::optional<FakeVpnController::Connection> FakeVpnController::GetConnection(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

int FakeVpnController::DisconnectAllCount() {
  std::lock_guard lock(mu_);
  return disconnectAll_;
}

std::vector<std::int64_t> FakeVpnController::ServerRequests() {
  std::lock_guard lock(mu_);
  return serverRequests_;
}

// ----------------------------------------------------------------- Updater

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    auto take = [](std::string_view& s) {
      long v = 0;
      const auto dot = s.find('.');
      const std::string_view part = s.substr(0, dot);
      std::from_chars(part.data(), part.data() + part.size(), v);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return v;
    };
    const long x = take(a);
    const long y = take(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void FakeUpdater::RunUpdateChecks(std::stop_token ctx) {
  Note(log_, "updater.checks-start");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx, [] { return false; });
  Note(log_, "updater.checks-end");
}

app::UpdateCheckSnapshot FakeUpdater::CheckUpdatesAvailable(std::stop_token) {
  std::lock_guard lock(mu_);
  ++checks_;
  return snapshot_;
}

app::ReleaseLists FakeUpdater::GetReleases(std::stop_token) {
  std::lock_guard lock(mu_);
  return lists_;
}

app::LatestReleaseList FakeUpdater::LatestReleases(std::stop_token) {
  std::lock_guard lock(mu_);
  return latestReleases_;
}

void FakeUpdater::SetLatestReleases(app::LatestReleaseList latest) {
  std::lock_guard lock(mu_);
  latestReleases_ = std::move(latest);
}

// The failure record a real updater makes of any error: the code and text
// of an installation failure.
app::UpdateResult FakeUpdater::PublicFailure(const Error&) {
  return app::UpdateResult{.status = "failed",
                           .code = "update-installation-failed",
                           .message = "The runtime update could not be installed."};
}

std::pair<std::string, app::ReleaseInfo> FakeUpdater::GetLatest(
    const std::map<std::string, app::ReleaseInfo>& releases) {
  std::pair<std::string, app::ReleaseInfo> best;
  for (const auto& [channel, release] : releases) {
    if (best.first.empty() || CompareVersions(release.Version, best.second.Version) > 0)
      best = {channel, release};
  }
  return best;
}

Result<bool> FakeUpdater::UpdateVersion(const std::string& channel, const std::string& version,
                                        std::int64_t connectionID, std::function<void()> postInstall) {
  Result<bool> result{false};
  bool install = false;
  {
    std::lock_guard lock(mu_);
    runs_.push_back({channel, version, connectionID});
    result = result_;
    install = install_;
  }
  if (result && install && postInstall) postInstall();
  return result;
}

void FakeUpdater::ManageUpdateError(std::int64_t connectionID, const Error& err) {
  std::lock_guard lock(mu_);
  errors_.emplace_back(connectionID, err.message());
}

void FakeUpdater::MonitorUpdateResult(std::int64_t connectionID, std::stop_token) {
  std::lock_guard lock(mu_);
  monitors_.push_back(connectionID);
  cv_.notify_all();
}

void FakeUpdater::Restart() {
  std::lock_guard lock(mu_);
  ++restarts_;
  cv_.notify_all();
}

void FakeUpdater::ReportStoredUpdateFailure() {
  std::lock_guard lock(mu_);
  ++storedFailureReports_;
}

app::UpdateCheckSnapshot FakeUpdater::CurrentSnapshot() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::optional<app::UpdateResult> FakeUpdater::LatestResult() {
  std::lock_guard lock(mu_);
  return latest_;
}

app::HostCapabilities FakeUpdater::Compatibility() {
  std::lock_guard lock(mu_);
  return compatibility_;
}

void FakeUpdater::SetChannel(const std::string& channel) {
  Note(log_, "updater.channel");
  std::lock_guard lock(mu_);
  channels_.push_back(channel);
}

void FakeUpdater::SetLatestResult(std::optional<app::UpdateResult> result) {
  std::lock_guard lock(mu_);
  latest_ = std::move(result);
}

void FakeUpdater::SetCompatibility(app::HostCapabilities capabilities) {
  std::lock_guard lock(mu_);
  compatibility_ = std::move(capabilities);
}

std::vector<std::string> FakeUpdater::Channels() {
  std::lock_guard lock(mu_);
  return channels_;
}

void FakeUpdater::SetSnapshot(app::UpdateCheckSnapshot snapshot) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snapshot);
}

int FakeUpdater::CheckCount() {
  std::lock_guard lock(mu_);
  return checks_;
}

void FakeUpdater::SetReleaseLists(app::ReleaseLists lists) {
  std::lock_guard lock(mu_);
  lists_ = std::move(lists);
}

void FakeUpdater::SetUpdateResult(Result<bool> result, bool install) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
  install_ = install;
}

std::vector<FakeUpdater::Run> FakeUpdater::Runs() {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<std::pair<std::int64_t, std::string>> FakeUpdater::UpdateErrors() {
  std::lock_guard lock(mu_);
  return errors_;
}

std::vector<std::int64_t> FakeUpdater::Monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

int FakeUpdater::Restarts() {
  std::lock_guard lock(mu_);
  return restarts_;
}

int FakeUpdater::StoredFailureReports() {
  std::lock_guard lock(mu_);
  return storedFailureReports_;
}

bool FakeUpdater::WaitRestart(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return restarts_ > 0; });
}

// ----------------------------------------------------------- AccessControl

Status FakeAccessControl::ResetLocalAdminFromLumoraOwner(const std::string& password) {
  std::lock_guard lock(mu_);
  resets_.push_back(password);
  return Ok();
}

Status FakeAccessControl::Close() {
  Note(log_, "access-control.close");
  return Ok();
}

namespace {

// A gate that refuses every request (failed closed).
class ClosedGate final : public webserver::handler_pattern::AccessGate {
 public:
  Mode mode() const override { return Mode::kFailedClosed; }
  std::optional<Principal> contextPrincipal(const webserver::http::Request&) const override {
    return std::nullopt;
  }
  Result<Principal> authenticatePrincipal(const webserver::http::Request&) override { return Fail("closed"); }
  bool permitRestrictedIdentity(webserver::http::ResponseWriter&, const webserver::http::Request&,
                                const Principal&) override {
    return false;
  }
  void setContextPrincipal(webserver::http::Request&, Principal) override {}
  Error ErrSessionExpired() const override { return Error("closed"); }
  Error ErrPermissionDenied() const override { return Error("closed"); }
  bool settingsRequireAuth() const override { return true; }
  std::string accessCookieName(const webserver::http::Request&) const override { return {}; }
  Result<LegacyToken> verifyAccessToken(std::string_view) override { return Fail("closed"); }
  std::optional<LegacySession> getSession(std::string_view) override { return std::nullopt; }
  void setAuthContext(webserver::http::Request&, const LegacyToken&) override {}
  // No session is ever found, so the clock is never read for an expiry.
  foundation::clock::Clock& sessionClock() const override { return clock_; }

 private:
  mutable fake_clock::FakeClock clock_;
};

}  // namespace

webserver::handler_pattern::AccessGate& FakeAccessControl::Gate() {
  static ClosedGate closed;
  return closed;
}

bool FakeAccessControl::RequestAllowed(const webserver::http::Request&, std::string_view) { return false; }

bool FakeAccessControl::RequireCapabilities(webserver::http::ResponseWriter& w,
                                            const webserver::http::Request&,
                                            const std::vector<std::string>&) {
  w.WriteHeader(403);
  return false;
}

void FakeAccessControl::AuditRequest(const webserver::http::Request&, std::string_view, std::string_view,
                                     std::string_view, std::string_view) {}

Status FakeAccessControl::RecordAudit(std::string_view actorUsername, std::string_view action,
                                      std::string_view resource, std::string_view result,
                                      const nlohmann::json& metadata) {
  if (!hasStore_) return Fail("no store");
  std::lock_guard lock(mu_);
  if (!auditStatus_) return auditStatus_;
  audits_.push_back({.actorUsername = std::string(actorUsername),
                     .action = std::string(action),
                     .resource = std::string(resource),
                     .result = std::string(result),
                     .metadata = metadata});
  return Ok();
}

std::vector<FakeAccessControl::Audit> FakeAccessControl::Audits() {
  std::lock_guard lock(mu_);
  return audits_;
}

void FakeAccessControl::FailAudits(Status err) {
  std::lock_guard lock(mu_);
  auditStatus_ = std::move(err);
}

Status FakeAccessControl::PutSecret(std::string_view, std::string_view) { return Fail("no store"); }

Status FakeAccessControl::ConfigureInitialPolicies(bool) { return Fail("no store"); }

Status FakeAccessControl::SetAdministratorPassword(const webserver::http::Request&, std::string_view) {
  return Fail(Error("no store", std::string(app::kErrAdministratorUnavailable)));
}

std::vector<std::string> FakeAccessControl::Resets() {
  std::lock_guard lock(mu_);
  return resets_;
}

// ------------------------------------------------------- life-cycle fakes

void FakeNetworkRules::Record(std::string call) {
  Note(log_, "rules." + call);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    hook = hook_;
  }
  if (hook) hook(call);
}

Result<app::NtpState> FakeNetworkRules::GetNtpState() {
  Record("ntp-state");
  std::lock_guard lock(mu_);
  return ntpState_;
}

Status FakeNetworkRules::InitNtp(const std::string& mode, const std::vector<std::string>& servers,
                                 std::optional<bool> serverEnabled) {
  Record("ntp");
  std::lock_guard lock(mu_);
  ntpCalls_.push_back({mode, servers, serverEnabled});
  return ntpResult_;
}

Status FakeNetworkRules::ReplaceOneToOneNatRules(const std::string& text) {
  Record("replace-nat");
  std::lock_guard lock(mu_);
  natTexts_.push_back(text);
  if (!preferences_) return natResult_;
  const std::string previous = preferences_->Read([](const auto& p) { return p.FirewallOneToOneNatRules; });
  if (previous == text) return Ok();
  preferences_->Update([&](auto& p) { p.FirewallOneToOneNatRules = text; });
  if (!natResult_) preferences_->Update([&](auto& p) { p.FirewallOneToOneNatRules = previous; });
  return natResult_;
}

Status FakeNetworkRules::InitPortForwarding() {
  Record("init-port-forwarding");
  return Ok();
}
Status FakeNetworkRules::InitGatewayRoutes() {
  Record("init-gateway-routes");
  return Ok();
}
Status FakeNetworkRules::InitApn() {
  Record("init-apn");
  std::lock_guard lock(mu_);
  if (preferences_) apnSeen_.push_back(preferences_->Read([](const auto& p) { return p.MobileDataApn; }));
  return apnResult_;
}
Status FakeNetworkRules::InitDhcpServer() {
  Record("init-dhcp-server");
  std::lock_guard lock(mu_);
  if (preferences_) {
    dhcpSeen_.push_back(preferences_->Read([](const auto& p) {
      return std::string(p.DhcpServerEnabled ? "true" : "false") + "#" + p.DhcpServerRules + "#" +
             p.DhcpServerReservations;
    }));
  }
  return dhcpResult_;
}
void FakeNetworkRules::ScheduleOneToOneNatReconciliation(std::string reason, std::chrono::seconds timeLimit) {
  Note(log_, "rules.schedule-nat:" + reason + ":" + std::to_string(timeLimit.count()));
  std::lock_guard lock(mu_);
  calls_.push_back("schedule-nat");
}
void FakeNetworkRules::CancelOneToOneNatReconciliation() { Record("cancel-nat"); }
void FakeNetworkRules::ResetPortForwarding() { Record("reset-port-forwarding"); }
void FakeNetworkRules::ResetOneToOneNat() { Record("reset-nat"); }
void FakeNetworkRules::ResetGatewayRoutes() { Record("reset-gateway-routes"); }

void FakeNetworkRules::SetPreferences(std::shared_ptr<foundation::preferences::Preferences> preferences) {
  std::lock_guard lock(mu_);
  preferences_ = std::move(preferences);
}
void FakeNetworkRules::SetCallHook(std::function<void(const std::string& call)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}
void FakeNetworkRules::SetNtpState(Result<app::NtpState> state) {
  std::lock_guard lock(mu_);
  ntpState_ = std::move(state);
}
void FakeNetworkRules::SetNtpResult(Status result) {
  std::lock_guard lock(mu_);
  ntpResult_ = std::move(result);
}
void FakeNetworkRules::SetNatResult(Status result) {
  std::lock_guard lock(mu_);
  natResult_ = std::move(result);
}
void FakeNetworkRules::SetApnResult(Status result) {
  std::lock_guard lock(mu_);
  apnResult_ = std::move(result);
}
void FakeNetworkRules::SetDhcpResult(Status result) {
  std::lock_guard lock(mu_);
  dhcpResult_ = std::move(result);
}
std::vector<std::string> FakeNetworkRules::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}
void FakeNetworkRules::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  ntpCalls_.clear();
  natTexts_.clear();
  apnSeen_.clear();
  dhcpSeen_.clear();
}
std::vector<FakeNetworkRules::NtpCall> FakeNetworkRules::NtpCalls() {
  std::lock_guard lock(mu_);
  return ntpCalls_;
}
std::vector<std::string> FakeNetworkRules::NatTexts() {
  std::lock_guard lock(mu_);
  return natTexts_;
}
std::vector<std::string> FakeNetworkRules::ApnSeen() {
  std::lock_guard lock(mu_);
  return apnSeen_;
}
std::vector<std::string> FakeNetworkRules::DhcpSeen() {
  std::lock_guard lock(mu_);
  return dhcpSeen_;
}

void FakeDiscovery::Start() { Note(log_, "discovery.start"); }
void FakeDiscovery::Stop() { Note(log_, "discovery.stop"); }
void FakeDiscovery::StopSearch() {
  Note(log_, "discovery.stop-search");
  std::lock_guard lock(mu_);
  searching_ = false;
  ++searchStops_;
}

Status FakeDiscovery::SearchNearRuntimes() {
  std::lock_guard lock(mu_);
  if (searching_) return Ok();
  if (!searchResult_) return searchResult_;
  searching_ = true;
  ++searchesStarted_;
  return Ok();
}

Status FakeHostScan::DiscoverDevices(const std::vector<std::string>& interfaceNames) {
  std::unique_lock lock(mu_);
  scanRequests_.push_back(interfaceNames);
  cv_.notify_all();
  if (scanning_) return Ok();
  if (!scanResult_) return scanResult_;
  scanning_ = true;
  ++scansStarted_;
  if (blocking_) cv_.wait(lock, [this] { return !scanning_; });
  return Ok();
}

void FakeHostScan::StopDiscoverDevices() {
  std::lock_guard lock(mu_);
  scanning_ = false;
  ++scanStops_;
  cv_.notify_all();
}

void FakeHostScan::SetBlocking(bool blocking) {
  std::lock_guard lock(mu_);
  blocking_ = blocking;
}

void FakeDiscovery::SetSearchResult(Status result) {
  std::lock_guard lock(mu_);
  searchResult_ = std::move(result);
}

void FakeDiscovery::SetNearRuntimes(std::optional<app::NearRuntimeTable> table) {
  std::lock_guard lock(mu_);
  table_ = std::move(table);
}

std::optional<app::NearRuntimeTable> FakeDiscovery::NearRuntimes() {
  std::lock_guard lock(mu_);
  return table_;
}

void FakeHostScan::SetScanResult(Status result) {
  std::lock_guard lock(mu_);
  scanResult_ = std::move(result);
}

int FakeDiscovery::SearchesStarted() {
  std::lock_guard lock(mu_);
  return searchesStarted_;
}

int FakeHostScan::ScansStarted() {
  std::lock_guard lock(mu_);
  return scansStarted_;
}

bool FakeDiscovery::Searching() {
  std::lock_guard lock(mu_);
  return searching_;
}

bool FakeHostScan::Scanning() {
  std::lock_guard lock(mu_);
  return scanning_;
}

std::vector<std::vector<std::string>> FakeHostScan::ScanRequests() {
  std::lock_guard lock(mu_);
  return scanRequests_;
}

int FakeDiscovery::SearchStops() {
  std::lock_guard lock(mu_);
  return searchStops_;
}

int FakeHostScan::ScanStops() {
  std::lock_guard lock(mu_);
  return scanStops_;
}

bool FakeHostScan::WaitScanRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return scanRequests_.size() >= n; });
}

std::optional<std::vector<app::DiscoveredDevice>> FakeHostScan::DiscoveredDevices() {
  std::lock_guard lock(mu_);
  return devices_;
}

void FakeHostScan::SetDevices(std::optional<std::vector<app::DiscoveredDevice>> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

std::stop_token FakeHostScan::Context() {
  std::lock_guard lock(mu_);
  return context_;
}

void FakeHostScan::SetContext(std::stop_token context) {
  std::lock_guard lock(mu_);
  context_ = std::move(context);
}

void FakeUploadRetention::Start(const std::string&, std::stop_token) { Note(log_, "upload-retention.start"); }
void FakeUploadRetention::Stop() { Note(log_, "upload-retention.stop"); }

void FakeMqttLink::Run(app::App&, std::stop_token ctx) {
  Note(log_, "mqtt.run");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx, [] { return false; });
}
void FakeMqttLink::Shutdown() { Note(log_, "mqtt.shutdown"); }

bool FakeTunnel::CapabilityAllowed(std::string_view code) const {
  return app::CapabilityAllowed(rights_, code);
}
Status FakeTunnel::Send(const nlohmann::ordered_json& envelope) {
  std::lock_guard lock(mu_);
  sent_.push_back(envelope.dump());
  cv_.notify_all();
  return Ok();
}

std::vector<std::string> FakeTunnel::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeTunnel::WaitSent(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

void FakeTunnelTools::ListProcesses(const std::shared_ptr<app::TunnelHandle>& tunnel,
                                    const nlohmann::json& message) {
  Record("list", tunnel, &message);
}
void FakeTunnelTools::KillProcess(const std::shared_ptr<app::TunnelHandle>& tunnel,
                                  const nlohmann::json& message) {
  Record("kill", tunnel, &message);
}
void FakeTunnelTools::RebootMachine(const std::shared_ptr<app::TunnelHandle>& tunnel,
                                    const nlohmann::json& message) {
  Record("reboot", tunnel, &message);
}
void FakeTunnelTools::SendBuffer(const std::shared_ptr<app::TunnelHandle>& tunnel) {
  Record("logs-buffer", tunnel, nullptr);
}
void FakeTunnelTools::Subscribe(const std::shared_ptr<app::TunnelHandle>& tunnel) {
  Record("logs-subscribe", tunnel, nullptr);
}
void FakeTunnelTools::Unsubscribe(const std::shared_ptr<app::TunnelHandle>& tunnel) {
  Record("logs-unsubscribe", tunnel, nullptr);
}

void FakeTunnelTools::Name(const app::TunnelHandle* tunnel, std::string name) {
  std::lock_guard lock(mu_);
  names_[tunnel] = std::move(name);
}

std::vector<std::string> FakeTunnelTools::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeTunnelTools::WaitCalls(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

std::vector<std::shared_ptr<app::TunnelHandle>> FakeTunnelTools::Tunnels() {
  std::lock_guard lock(mu_);
  return tunnels_;
}

void FakeTunnelTools::Record(std::string_view call, const std::shared_ptr<app::TunnelHandle>& tunnel,
                             const nlohmann::json* message) {
  std::lock_guard lock(mu_);
  auto it = names_.find(tunnel.get());
  std::string entry =
      std::string(call) + ":" +
      (it != names_.end() ? it->second : std::to_string(reinterpret_cast<std::uintptr_t>(tunnel.get())));
  if (message != nullptr) entry += ":" + message->dump();
  calls_.push_back(std::move(entry));
  tunnels_.push_back(tunnel);
  cv_.notify_all();
}

// ---------------------------------------------------------- FakeComponents

FakeComponents::FakeComponents(OrderLog* order)
    : log(order),
      networkRules(std::make_shared<FakeNetworkRules>(order)),
      updater(std::make_shared<FakeUpdater>(order)),
      accessControl(std::make_shared<FakeAccessControl>(true, false, order)),
      uploadRetention(std::make_shared<FakeUploadRetention>(order)),
      mqtt(std::make_shared<FakeMqttLink>(order)) {}

app::Components FakeComponents::Make() {
  app::Components c;
  c.network = network;
  c.networkRules = networkRules;
  if (withVpn) {
    c.vpn = [this](app::VpnControllerConfig config) {
      vpn = std::make_shared<FakeVpnController>(std::move(config), log);
      return std::static_pointer_cast<app::VpnController>(vpn);
    };
  }
  if (withWebrtc) {
    c.webrtc = [this](const app::WebrtcManagerConfig&) {
      Note(log, "webrtc.new");
      return std::static_pointer_cast<app::WebrtcSessions>(webrtc);
    };
  }
  if (withUpdater) {
    c.updater = [this](const app::UpdaterConfig&) -> Result<std::shared_ptr<app::Updater>> {
      Note(log, "updater.new");
      return std::static_pointer_cast<app::Updater>(updater);
    };
  }
  if (withAccessControl) {
    c.accessControl = [this](const app::AccessControlConfig&) {
      Note(log, "access-control.open");
      return std::static_pointer_cast<app::AccessControl>(accessControl);
    };
  }
  c.uploadRetention = uploadRetention;
  c.discovery = [this](const app::DiscoveryConfig& config) {
    discovery = std::make_shared<FakeDiscovery>(config, log);
    Note(log, "discovery.new:" + config.Port);
    return std::static_pointer_cast<app::Discovery>(discovery);
  };
  c.hostScan = [scan = hostScan](const app::HostScanConfig& config) {
    scan->SetContext(config.Context);
    return std::static_pointer_cast<app::HostScan>(scan);
  };
  c.localInputTunnel = [this](bool, const app::TunnelRights& rights) {
    localTunnel = std::make_shared<FakeTunnel>(rights);
    Note(log, "local-tunnel.new");
    return std::static_pointer_cast<app::TunnelHandle>(localTunnel);
  };
  if (withMqtt) c.mqtt = mqtt;
  c.taskManager = tunnelTools;
  c.runtimeLogs = tunnelTools;
  return c;
}

}  // namespace lumora::testing::app_fakes
