#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/store/capabilities.hpp"
#include "access_control/web/cookies.hpp"
#include "access_control/web/web_access_control.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::access_control::web {
namespace {

namespace hp = webserver::handler_pattern;

constexpr std::string_view kConfigPath = "/auth/config";
constexpr std::string_view kCodeAccessControl = "ERR_ACCESS_CONTROL";
constexpr std::string_view kMessagePoliciesUnreadable = "Unable to read access policies";
// The policy that tells the web interface whether it must ask for a login
// before it shows anything: the device status is the first page it opens.
constexpr std::string_view kStatusCapability = "runtime.status.view";

// The device has been registered with the cloud service.
bool Registered(const WebAccessControlConfig& config) {
  if (!config.Device) return false;
  const DeviceIdentity device = config.Device();
  return device.exists && device.Id > 0;
}

void WriteUnavailable(http::ResponseWriter& w) {
  writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
}

}  // namespace

Status WebAccessControl::configureInitialPolicies(bool protectedAccess) {
  if (!store()) return Fail(std::string(hp::kErrAccessControlUnavailable));
  std::vector<store::Policy> policies;
  policies.reserve(store::CapabilityDefinitions.size());
  for (const store::CapabilityDefinition& row : store::CapabilityDefinitions) {
    policies.push_back(store::Policy{
        .Capability = std::string(row.Code),
        .Public = !protectedAccess && row.PublicEligible && row.Code != store::kCapabilityVncGenericUse,
        .Locked = !row.PublicEligible,
    });
  }
  return store()->SetPolicies(policies);
}

void WebAccessControl::AccessConfigHandler(http::ResponseWriter& w, http::Request& r) {
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kConfigPath, w, r, {"GET"})) return;
  switch (mode()) {
    case Mode::kActive:
      writeAccessConfig(w, r);
      return;
    case Mode::kLegacy: {
      const bool requireAuth = config_.Preferences->Read([](const auto& v) { return v.SettingsRequireAuth; });
      writeJSON(
          w, 200,
          nlohmann::json{
              {"legacy", true}, {"registered", Registered(config_)}, {"settingsRequireAuth", requireAuth}});
      return;
    }
    case Mode::kFailedClosed:
      break;
  }
  WriteUnavailable(w);
}

void WebAccessControl::writeAccessConfig(http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<store::Store>& st = store();
  if (!st) {
    WriteUnavailable(w);
    return;
  }
  auto policies = st->Policies();
  if (!policies) {
    writeAccessError(w, 500, kCodeAccessControl, kMessagePoliciesUnreadable);
    return;
  }
  const std::string csrf = ensureCSRFCookie(w, r);

  nlohmann::json capabilities = nlohmann::json::array();
  for (const store::CapabilityDefinition& row : store::CapabilityDefinitions) {
    capabilities.push_back({{"code", row.Code}, {"publicEligible", row.PublicEligible}});
  }
  nlohmann::json policyList = nlohmann::json::array();
  for (const store::Policy& p : *policies) {
    policyList.push_back({{"capability", p.Capability}, {"public", p.Public}, {"locked", p.Locked}});
  }
  // nlohmann::json keeps object members sorted by name, which is the order
  // the reply is documented in.
  writeJSON(w, 200,
            nlohmann::json{
                {"capabilities", std::move(capabilities)},
                {"csrfToken", csrf},
                {"defaultCredentials", st->DefaultCredentialsActive()},
                {"initialCredentials", st->InitialCredentialsActive()},
                {"policies", std::move(policyList)},
                {"registered", Registered(config_)},
                {"settingsRequireAuth", !st->IsPublic(kStatusCapability)},
            });
}

}  // namespace lumora::access_control::web
