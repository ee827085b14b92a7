#include "app/local_access/local_access.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/web/websocket.hpp"
#include "foundation/parser/parser.hpp"

namespace lumora::app::local_access {
namespace {

namespace web = access_control::web;
using Requirement = web::WebAccessControl::Requirement;

std::vector<std::string> Codes(std::span<const std::string_view> capabilities) {
  return {capabilities.begin(), capabilities.end()};
}

std::map<std::string, std::string, std::less<>> ByMethod(
    std::span<const routes::MethodCapability> capabilities) {
  std::map<std::string, std::string, std::less<>> out;
  for (const routes::MethodCapability& m : capabilities) out.emplace(m.method, m.capability);
  return out;
}

// One shadow write at a time: each reads the file and writes it back.
std::mutex& ShadowMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Status SaveLegacyShadow(const foundation::preferences::Preferences& preferences) {
  namespace prefs = foundation::preferences;
  const prefs::Values values = preferences.Snapshot();
  std::lock_guard lock(ShadowMu());
  foundation::parser::EnvTable table;
  auto read = foundation::parser::ReadEnvFile(preferences.fileName);
  if (read) {
    table = std::move(*read);
  } else if (!read.error().Is(std::errc::no_such_file_or_directory)) {
    return std::move(read).error().Wrap("read " + preferences.fileName);
  }
  table[std::string(prefs::kSettingsRequireAuthKey)] = values.SettingsRequireAuth ? "true" : "false";
  table[std::string(prefs::kSettingsPasswordKey)] = values.SettingsPassword;
  return foundation::parser::writeEnvFileAtomic(table, preferences.fileName);
}

LocalAccessControl::LocalAccessControl(std::shared_ptr<web::WebAccessControl> access)
    : access_(std::move(access)) {}

bool LocalAccessControl::HasStore() { return access_->store() != nullptr; }

bool LocalAccessControl::FailedClosed() {
  return access_->mode() == web::WebAccessControl::Mode::kFailedClosed;
}

Status LocalAccessControl::ResetLocalAdminFromLumoraOwner(const std::string& password) {
  return access_->resetLocalAdminFromLumoraOwner(password);
}

Status LocalAccessControl::Close() { return access_->Close(); }

std::shared_ptr<const routes::Wrappers> LocalAccessControl::Wrappers() {
  return std::shared_ptr<const routes::Wrappers>(shared_from_this(), this);
}

std::map<std::string, webserver::http::Handler, std::less<>> LocalAccessControl::Handlers() {
  return access_->Handlers();
}

Status LocalAccessControl::UpgradeWebSocket(webserver::http::ResponseWriter& w, webserver::http::Request& r,
                                            webserver::websocket::OriginCheck checkOrigin,
                                            webserver::websocket::ConnectionCallback onConnection) {
  return access_control::web::upgradeWebSocket(*access_, w, r, std::move(checkOrigin),
                                               std::move(onConnection));
}

webserver::handler_pattern::AccessGate& LocalAccessControl::Gate() { return access_->gate(); }

bool LocalAccessControl::RequestAllowed(const webserver::http::Request& r, std::string_view capability) {
  return access_->access().requestAllowed(r, capability);
}

std::vector<bool> LocalAccessControl::RequestAllowedEach(const webserver::http::Request& r,
                                                         std::span<const std::string_view> capabilities) {
  return access_->access().requestAllowedEach(r, capabilities);
}

bool LocalAccessControl::RequireCapabilities(webserver::http::ResponseWriter& w,
                                             const webserver::http::Request& r,
                                             const std::vector<std::string>& capabilities) {
  return access_->access().requireCapabilities(w, r, capabilities);
}

void LocalAccessControl::AuditRequest(const webserver::http::Request& r, std::string_view action,
                                      std::string_view resource, std::string_view result,
                                      std::string_view reason) {
  const web::accessPrincipal* principal = nullptr;
  if (const auto* held = r.context.Get<std::shared_ptr<const web::accessPrincipal>>(web::accessPrincipalKey))
    principal = held->get();
  access_->access().auditRequest(r, principal, action, resource, result, reason);
}

Status LocalAccessControl::RecordAudit(std::string_view actorUsername, std::string_view action,
                                       std::string_view resource, std::string_view result,
                                       const nlohmann::json& metadata) {
  const auto& store = access_->store();
  if (!store) return Fail("the access-control store is not open");
  access_control::store::AuditEvent event;
  event.ActorUsername = actorUsername;
  event.Action = action;
  event.Resource = resource;
  event.Result = result;
  event.Metadata = metadata;
  return store->RecordAudit(std::move(event));
}

Status LocalAccessControl::PutSecret(std::string_view name, std::string_view plaintext) {
  const auto& store = access_->store();
  if (!store) return Fail("the access-control store is not open");
  return store->PutSecret(name, plaintext);
}

std::map<std::string, bool> LocalAccessControl::LocalTunnelCapabilities(const webserver::http::Request& r) {
  return access_->access().localTunnelCapabilities(r);
}

std::function<void()> LocalAccessControl::WatchLocalSession(const webserver::http::Request& r,
                                                            std::function<void()> close) {
  return access_->watchLocalSession(r, std::move(close));
}

Status LocalAccessControl::ConfigureInitialPolicies(bool protectedAccess) {
  return access_->configureInitialPolicies(protectedAccess);
}

Status LocalAccessControl::SetAdministratorPassword(const webserver::http::Request& r,
                                                    std::string_view password) {
  const auto& store = access_->store();
  if (!store)
    return Fail(Error("the access-control store is not open", std::string(kErrAdministratorUnavailable)));
  auto admin = store->UserByUsername(access_control::store::kAdminUsername);
  if (!admin) return Fail(Error(admin.error().message(), std::string(kErrAdministratorUnavailable)));
  std::string keep;
  if (auto principal = access_->access().authenticatePrincipal(r);
      principal && *principal && (*principal)->User && (*principal)->Session &&
      (*principal)->User->ID == admin->ID) {
    keep = (*principal)->Session->ID;
  }
  return access_->setLocalUserPassword(*admin, password, keep);
}

bool LocalAccessControl::InitialCredentialsActive() {
  const auto& store = access_->store();
  return store && store->InitialCredentialsActive();
}

webserver::http::Handler LocalAccessControl::authorize(std::string_view capability,
                                                       webserver::http::Handler next) const {
  return access_->authorize(std::string(capability), std::move(next));
}

webserver::http::Handler LocalAccessControl::authorizeAny(std::span<const std::string_view> capabilities,
                                                          webserver::http::Handler next) const {
  return access_->authorizeAny(Codes(capabilities), std::move(next));
}

webserver::http::Handler LocalAccessControl::authorizeByMethod(
    std::span<const routes::MethodCapability> capabilities, webserver::http::Handler next) const {
  return access_->authorizeByMethod(ByMethod(capabilities), std::move(next));
}

webserver::http::Handler LocalAccessControl::authorizeDynamic(webserver::http::Handler next) const {
  return access_->authorizeDynamic(std::move(next));
}

webserver::http::HeadGate LocalAccessControl::headGate(const routes::Route& route) const {
  std::optional<Requirement> requirement = RequirementOf(route);
  if (!requirement) return {};
  return access_->headGate(std::move(*requirement));
}

std::optional<Requirement> RequirementOf(const routes::Route& route) {
  switch (route.wrapper) {
    case routes::WrapperKind::kNone:
      return std::nullopt;
    case routes::WrapperKind::kAuthorize:
      // The table gives exactly one code; none at all is the empty one.
      return Requirement{
          .kind = Requirement::Kind::kOne,
          .capabilities = {route.capabilities.empty() ? std::string()
                                                      : std::string(route.capabilities.front())}};
    case routes::WrapperKind::kAuthorizeAny:
      return Requirement{.kind = Requirement::Kind::kAny, .capabilities = Codes(route.capabilities)};
    case routes::WrapperKind::kAuthorizeByMethod:
      return Requirement{.kind = Requirement::Kind::kByMethod, .byMethod = ByMethod(route.byMethod)};
    case routes::WrapperKind::kAuthorizeDynamic:
      return Requirement{.kind = Requirement::Kind::kDynamic};
  }
  return std::nullopt;
}

std::function<std::shared_ptr<AccessControl>(const AccessControlConfig&)> Factory(
    access_control::store::OpenOptions storeOptions) {
  return [storeOptions =
              std::move(storeOptions)](const AccessControlConfig& config) -> std::shared_ptr<AccessControl> {
    web::WebAccessControlConfig local;
    local.DataPath = config.DataPath;
    local.Preferences = config.Preferences;
    // The shadow alone goes to the file, never this run's overrides.
    if (config.Preferences) {
      local.SavePreferences = [preferences = config.Preferences] { return SaveLegacyShadow(*preferences); };
    }
    if (config.Device) {
      local.Device = [device = config.Device] {
        const AccessDeviceRecord record = device();
        return web::DeviceIdentity{.exists = record.exists, .Id = record.Id, .SecretKey = record.SecretKey};
      };
    }
    local.ApplicationName = config.ApplicationName;
    local.Clock = config.Clock;
    local.Io = config.Io;
    local.StoreOptions = storeOptions;
    return std::make_shared<LocalAccessControl>(web::WebAccessControl::Initialize(std::move(local)));
  };
}

}  // namespace lumora::app::local_access
