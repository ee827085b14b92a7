#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Who may perform a privileged operation, and the audit line written before
// it acts. The service supervisor performs every operation; an on-demand
// privileged helper is raised for one purpose and performs only the
// operations of its scope.
namespace lumora::privileged::operations {

inline constexpr std::string_view kEnvHelper = "ZK_LUMORA_PRIVILEGED_RPC_HELPER";
inline constexpr std::string_view kEnvScope = "ZK_LUMORA_PRIVILEGED_RPC_SCOPE";

// Helper scopes, and the label of the supervisor.
inline constexpr std::string_view kScopeSystem = "system";
inline constexpr std::string_view kScopeService = "service";
inline constexpr std::string_view kScopeVpnDriver = "vpn-driver";
inline constexpr std::string_view kScopeServiceSupervisor = "service-supervisor";

inline constexpr std::string_view kErrDeniedOnHelper = "{} denied on on-demand privileged helper";
inline constexpr std::string_view kErrDeniedOnHelperScope =
    "{} denied on on-demand privileged helper scope {}";
inline constexpr std::string_view kAuditLine = "Privileged RPC operation: {} scope={}";

// The scope a helper was given: "service" and "vpn-driver" (after trimming)
// stand for themselves, every other text is "system".
std::string privilegedHelperScope(std::string_view value);

// The serving process as the policy sees it. Its values come from the
// environment, which is fixed before the server starts, so they are read
// once and the checks need no lock.
struct ServingProcess {
  // An on-demand helper (the helper switch is exactly "1"), not the
  // supervisor.
  bool helper = false;
  // The helper's scope (privilegedHelperScope); not used for the supervisor.
  std::string scope{kScopeSystem};

  static ServingProcess FromEnvironment();
  static ServingProcess Supervisor() { return {}; }
  static ServingProcess Helper(std::string_view scope) { return {true, privilegedHelperScope(scope)}; }

  // The helper's scope, or "service-supervisor".
  std::string ScopeLabel() const;
};

// Refuses every on-demand helper: "<words> denied on on-demand privileged
// helper". The supervisor passes.
Status denyOnDemandPrivilegedHelper(const ServingProcess& process, std::string_view words);

// Refuses a helper whose scope is not `allowed`: "<words> denied on
// on-demand privileged helper scope "<scope>"". The supervisor passes.
Status denyOnDemandPrivilegedHelperExcept(const ServingProcess& process, std::string_view words,
                                          std::string_view allowed);

// The label trimmed ("unknown" when empty), every character other than an
// ASCII letter, a digit, "-", "_" or ":" made "?", cut after 80 characters.
std::string sanitizePrivilegedOperation(std::string_view label);

// The info line "Privileged RPC operation: <label> scope=<scope label>",
// written before the work starts; it says nothing of the call's argument or
// caller, nor whether the work succeeds.
void auditPrivilegedOperation(const ServingProcess& process, std::string_view label);

// Writes the audit line for `label`, runs `work` and sets `ack` to true
// exactly when it returned no error (false otherwise); the work's error is
// returned unchanged.
Status runWithAck(const ServingProcess& process, std::string_view label, bool& ack,
                  const std::function<Status()>& work);

// Who may perform an operation of each class:
//
//   class                    supervisor  helper of scope      other helpers
//   kAny                     yes         every scope          (never refused, never audited)
//   kSystem                  yes         "system"             rule B
//   kService                 yes         "service"            rule B
//   kVpnDriver               yes         "vpn-driver"         rule B
//   kSupervisorOnly          yes         none                 rule A
//   kHelperOnly              no          every scope          the operation's own refusal
//   kVpnDriverHelperOnly     no          "vpn-driver"         the operation's own refusal
//
// Rule A is denyOnDemandPrivilegedHelper, rule B
// denyOnDemandPrivilegedHelperExcept with the class's one scope.
enum class OperationClass {
  kAny,
  kSystem,
  kService,
  kVpnDriver,
  kSupervisorOnly,
  kHelperOnly,
  kVpnDriverHelperOnly,
};

// The policy check of `cls` for the serving process: nothing for a process
// that may perform it, otherwise the refusal of the table above, with
// `words` in the texts of rules A and B and `ownRefusal` as the text of the
// two helper-only classes.
Status CheckOperationClass(const ServingProcess& process, OperationClass cls, std::string_view words,
                           std::string_view ownRefusal = {});

}  // namespace lumora::privileged::operations
