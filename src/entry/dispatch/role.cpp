#include "entry/dispatch/role.hpp"

#include <cstdlib>

#include "foundation/text/text.hpp"
#include "foundation/utils/runtime_mode.hpp"

namespace lumora::entry::dispatch {
namespace {

std::string EnvText(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kUpdateGuard:
      return "update guard";
    case Role::kCompatibilityProbe:
      return "compatibility probe";
    case Role::kOverlayHelper:
      return "overlay helper";
    case Role::kShowInitialAdminPassword:
      return "show initial administrator password";
    case Role::kResetLocalAdmin:
      return "reset local administrator";
    case Role::kPrivilegedHelper:
      return "privileged helper";
    case Role::kServiceActions:
      return "service actions";
    case Role::kServiceAction:
      return "service action";
    case Role::kServiceSupervisor:
      return "service supervisor";
    case Role::kRuntime:
      return "runtime";
  }
  return "runtime";
}

Environment Environment::FromProcess() {
  return Environment{
      .fromService = EnvText(foundation::utils::kEnvFromService),
      .privilegedRpcHelper = EnvText(foundation::utils::kEnvPrivilegedRPCHelper),
      .privilegedRpc = EnvText(foundation::utils::kEnvPrivilegedRPC),
      .development = foundation::utils::IsDevelopment(),
  };
}

bool ServiceControlMode(const command_line::Options& o) {
  return o.service.set || !foundation::text::TrimSpace(o.serviceActions).empty();
}

bool FromService(const command_line::Options& o, const Environment& env) {
  return o.fromService || env.fromService == foundation::utils::kSwitchOn;
}

bool PrivilegedHelperMode(const command_line::Options& o, const Environment& env) {
  return o.privilegedRpcServer || env.privilegedRpcHelper == foundation::utils::kSwitchOn;
}

bool ServiceSupervisor(const command_line::Options& o) { return o.service.set && o.service.value.empty(); }

Role ChooseRole(const command_line::Options& o, const Environment& env) {
  if (!foundation::text::TrimSpace(o.updateGuard).empty()) return Role::kUpdateGuard;
  if (o.updateCompatibilityProbe) return Role::kCompatibilityProbe;
  if (o.remoteDesktopOverlayHelper) return Role::kOverlayHelper;
  if (o.showInitialAdminPassword) return Role::kShowInitialAdminPassword;
  if (o.resetLocalAdmin) return Role::kResetLocalAdmin;
  if (PrivilegedHelperMode(o, env)) return Role::kPrivilegedHelper;
  if (!foundation::text::TrimSpace(o.serviceActions).empty()) return Role::kServiceActions;
  if (o.service.set) return o.service.value.empty() ? Role::kServiceSupervisor : Role::kServiceAction;
  return Role::kRuntime;
}

bool ShouldHandOver(const command_line::Options& o, const Environment& env, bool serviceInstalled) {
  return !o.standalone && !FromService(o, env) && env.privilegedRpc != foundation::utils::kSwitchOn &&
         serviceInstalled && !env.development;
}

std::vector<std::string> ServiceActionList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = foundation::text::TrimSpace(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view PrivilegedHelperScope(std::string_view scope) {
  const std::string_view s = foundation::text::TrimSpace(scope);
  if (s == kScopeService) return kScopeService;
  if (s == kScopeVpnDriver) return kScopeVpnDriver;
  return kScopeSystem;
}

}  // namespace lumora::entry::dispatch
