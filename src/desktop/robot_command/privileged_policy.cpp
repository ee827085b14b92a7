#include "desktop/robot_command/privileged_policy.hpp"

#include <cstdlib>
#include <string>

#include "privileged/operations/policy.hpp"

// The input operations follow the privileged helper's own policy; the
// environment is read at each call.
namespace lumora::desktop::robot_command {
namespace {

namespace ops = privileged::operations;

ops::ServingProcess Process() { return ops::ServingProcess::FromEnvironment(); }

}  // namespace

bool IsOnDemandPrivilegedHelper() { return Process().helper; }

Status denyOnDemandPrivilegedHelper(std::string_view operation) {
  return ops::denyOnDemandPrivilegedHelper(Process(), operation);
}

std::string privilegedHelperScope() {
  const char* scope = std::getenv(std::string(ops::kEnvScope).c_str());
  return ops::privilegedHelperScope(scope != nullptr ? std::string_view(scope) : std::string_view());
}

std::string PrivilegedScopeLabel() { return Process().ScopeLabel(); }

std::string sanitizePrivilegedOperation(std::string_view label) {
  return ops::sanitizePrivilegedOperation(label);
}

void auditPrivilegedOperation(std::string_view label) { ops::auditPrivilegedOperation(Process(), label); }

}  // namespace lumora::desktop::robot_command
