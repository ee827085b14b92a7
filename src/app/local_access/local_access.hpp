#pragma once

// The runtime's local access control as the App sees it: the access
// control of the web interface (access_control::web::WebAccessControl) behind the
// App's AccessControl port, and its authorisation wrappers behind the route
// table's Wrappers interface.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access_control/store/store.hpp"
#include "access_control/web/web_access_control.hpp"
#include "app/app/ports.hpp"
#include "app/routes/routes.hpp"
#include "foundation/base/result.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::local_access {

class LocalAccessControl final : public AccessControl,
                                 public routes::Wrappers,
                                 public std::enable_shared_from_this<LocalAccessControl> {
 public:
  explicit LocalAccessControl(std::shared_ptr<access_control::web::WebAccessControl> access);

  const std::shared_ptr<access_control::web::WebAccessControl>& access() const { return access_; }

  // AccessControl
  bool HasStore() override;
  bool FailedClosed() override;
  Status ResetLocalAdminFromLumoraOwner(const std::string& password) override;
  Status Close() override;
  std::shared_ptr<const routes::Wrappers> Wrappers() override;
  std::map<std::string, webserver::http::Handler, std::less<>> Handlers() override;
  Status UpgradeWebSocket(webserver::http::ResponseWriter& w, webserver::http::Request& r,
                          webserver::websocket::OriginCheck checkOrigin,
                          webserver::websocket::ConnectionCallback onConnection) override;
  webserver::handler_pattern::AccessGate& Gate() override;
  bool RequestAllowed(const webserver::http::Request& r, std::string_view capability) override;
  std::vector<bool> RequestAllowedEach(const webserver::http::Request& r,
                                       std::span<const std::string_view> capabilities) override;
  bool RequireCapabilities(webserver::http::ResponseWriter& w, const webserver::http::Request& r,
                           const std::vector<std::string>& capabilities) override;
  void AuditRequest(const webserver::http::Request& r, std::string_view action, std::string_view resource,
                    std::string_view result, std::string_view reason) override;
  Status RecordAudit(std::string_view actorUsername, std::string_view action, std::string_view resource,
                     std::string_view result, const nlohmann::json& metadata) override;
  Status PutSecret(std::string_view name, std::string_view plaintext) override;
  Status ConfigureInitialPolicies(bool protectedAccess) override;
  Status SetAdministratorPassword(const webserver::http::Request& r, std::string_view password) override;
  bool InitialCredentialsActive() override;
  std::map<std::string, bool> LocalTunnelCapabilities(const webserver::http::Request& r) override;
  std::function<void()> WatchLocalSession(const webserver::http::Request& r,
                                          std::function<void()> close) override;

  // routes::Wrappers
  webserver::http::Handler authorize(std::string_view capability,
                                     webserver::http::Handler next) const override;
  webserver::http::Handler authorizeAny(std::span<const std::string_view> capabilities,
                                        webserver::http::Handler next) const override;
  webserver::http::Handler authorizeByMethod(std::span<const routes::MethodCapability> capabilities,
                                             webserver::http::Handler next) const override;
  webserver::http::Handler authorizeDynamic(webserver::http::Handler next) const override;
  webserver::http::HeadGate headGate(const routes::Route& route) const override;

 private:
  std::shared_ptr<access_control::web::WebAccessControl> access_;
};

// Writes the legacy shadow of `preferences` (SETTINGS_REQUIRE_AUTH and
// SETTINGS_PASSWORD) into its file and leaves every other line of the file
// as it was: the record in memory also holds this run's command-line
// overrides, which only "-s" may save. A file that exists but cannot be
// read is not replaced (its error is returned).
Status SaveLegacyShadow(const foundation::preferences::Preferences& preferences);

// The wrapper requirement of a route of the table (kNone: none).
std::optional<access_control::web::WebAccessControl::Requirement> RequirementOf(const routes::Route& route);

// The App's access-control factory: opens the store in the data directory
// and fixes the mode (WebAccessControl::Initialize). `storeOptions` are passed
// to the store (tests shorten its waits).
std::function<std::shared_ptr<AccessControl>(const AccessControlConfig&)> Factory(
    access_control::store::OpenOptions storeOptions = {});

}  // namespace lumora::app::local_access
