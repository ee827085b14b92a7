#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "privileged/operations/policy.hpp"

// Who may perform a privileged operation, and its audit line. The service
// supervisor performs every operation; an on-demand privileged helper
// (ZK_LUMORA_PRIVILEGED_RPC_HELPER exactly "1") refuses the supervisor-only
// ones.
namespace lumora::desktop::robot_command {

inline constexpr std::string_view kEnvPrivilegedRpcHelper = privileged::operations::kEnvHelper;
inline constexpr std::string_view kEnvPrivilegedRpcScope = privileged::operations::kEnvScope;
inline constexpr std::string_view kScopeServiceSupervisor = privileged::operations::kScopeServiceSupervisor;
inline constexpr std::string_view kErrDeniedOnHelper = privileged::operations::kErrDeniedOnHelper;
inline constexpr std::string_view kAuditLine = privileged::operations::kAuditLine;

// True in an on-demand privileged helper.
bool IsOnDemandPrivilegedHelper();

// "<operation> denied on on-demand privileged helper" in an on-demand
// helper; success in the supervisor.
Status denyOnDemandPrivilegedHelper(std::string_view operation);

// The helper's scope: ZK_LUMORA_PRIVILEGED_RPC_SCOPE trimmed when it is
// "service" or "vpn-driver", else "system".
std::string privilegedHelperScope();

// The scope label of this process: the helper scope in a helper, else
// "service-supervisor".
std::string PrivilegedScopeLabel();

// The label trimmed, every character other than an ASCII letter, a digit,
// "-", "_" or ":" made "?", cut after 80 characters; "unknown" when empty.
std::string sanitizePrivilegedOperation(std::string_view label);

// The info line "Privileged RPC operation: <label> scope=<scope label>".
void auditPrivilegedOperation(std::string_view label);

}  // namespace lumora::desktop::robot_command
