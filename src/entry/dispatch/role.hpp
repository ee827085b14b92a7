#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entry/command_line/command_line.hpp"

// Which role a process of zk-lumora-runtime takes, decided from its options
// and environment alone.
namespace lumora::entry::dispatch {

// ZK_LUMORA_PRIVILEGED_RPC_PORT and ZK_LUMORA_PRIVILEGED_RPC_SCOPE.
inline constexpr std::string_view kEnvPrivilegedRPCPort = "ZK_LUMORA_PRIVILEGED_RPC_PORT";
inline constexpr std::string_view kEnvPrivilegedRPCScope = "ZK_LUMORA_PRIVILEGED_RPC_SCOPE";

// Scopes of a privileged helper.
inline constexpr std::string_view kScopeService = "service";
inline constexpr std::string_view kScopeVpnDriver = "vpn-driver";
inline constexpr std::string_view kScopeSystem = "system";

// The roles, in the order they are tried.
enum class Role {
  kUpdateGuard,
  kCompatibilityProbe,
  kOverlayHelper,
  kShowInitialAdminPassword,
  kResetLocalAdmin,
  kPrivilegedHelper,
  kServiceActions,
  kServiceAction,      // -service with a non-empty value
  kServiceSupervisor,  // -service with an empty value
  kRuntime,            // hand-over to the installed service, or the runtime body
};

std::string_view RoleName(Role role);

// The environment switches read by the entry point.
struct Environment {
  std::string fromService;          // ZK_LUMORA_FROM_SERVICE
  std::string privilegedRpcHelper;  // ZK_LUMORA_PRIVILEGED_RPC_HELPER
  std::string privilegedRpc;        // ZK_LUMORA_PRIVILEGED_RPC
  bool development = false;         // utils::IsDevelopment()

  static Environment FromProcess();
};

// -service given (any value, even empty) or -service-actions non-empty after
// trimming.
bool ServiceControlMode(const command_line::Options& o);
// -fromService, or ZK_LUMORA_FROM_SERVICE is exactly "1".
bool FromService(const command_line::Options& o, const Environment& env);
// -privilegedRpcServer, or ZK_LUMORA_PRIVILEGED_RPC_HELPER is exactly "1".
bool PrivilegedHelperMode(const command_line::Options& o, const Environment& env);
// -service given with an exactly empty value.
bool ServiceSupervisor(const command_line::Options& o);

// The first role whose condition holds, in the order of Role.
Role ChooseRole(const command_line::Options& o, const Environment& env);

// A runtime process hands over to the installed service unless -standalone,
// from-service, ZK_LUMORA_PRIVILEGED_RPC "1" or development mode says
// otherwise.
bool ShouldHandOver(const command_line::Options& o, const Environment& env, bool serviceInstalled);

// The -service-actions text split at commas into trimmed, non-empty actions.
std::vector<std::string> ServiceActionList(std::string_view text);

// "service" and "vpn-driver" (after trimming) as they are, anything else
// "system".
std::string_view PrivilegedHelperScope(std::string_view scope);

}  // namespace lumora::entry::dispatch
