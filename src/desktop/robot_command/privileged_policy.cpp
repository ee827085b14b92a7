#include "desktop/robot_command/privileged_policy.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::desktop::robot_command {
namespace {

constexpr std::size_t kMaxLabelCharacters = 80;

std::string_view Env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

}  // namespace

bool IsOnDemandPrivilegedHelper() { return Env(kEnvPrivilegedRpcHelper) == "1"; }

Status denyOnDemandPrivilegedHelper(std::string_view operation) {
  if (!IsOnDemandPrivilegedHelper()) return Ok();
  return Fail(fmt::format(fmt::runtime(kErrDeniedOnHelper), operation));
}

std::string privilegedHelperScope() {
  const std::string_view scope = foundation::text::TrimSpace(Env(kEnvPrivilegedRpcScope));
  if (scope == "service" || scope == "vpn-driver") return std::string(scope);
  return "system";
}

std::string PrivilegedScopeLabel() {
  return IsOnDemandPrivilegedHelper() ? privilegedHelperScope() : std::string(kScopeServiceSupervisor);
}

std::string sanitizePrivilegedOperation(std::string_view label) {
  const std::string_view text = foundation::text::TrimSpace(label);
  if (text.empty()) return "unknown";
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxLabelCharacters) {
    // One "?" per character outside the allowed set; a byte that is not
    // part of a well-formed UTF-8 sequence counts as a character of its own.
    const std::size_t length = foundation::text::DecodeRune(text, i).length;
    out += (length == 1 && Allowed(text[i])) ? text[i] : '?';
    i += length;
  }
  return out;
}

void auditPrivilegedOperation(std::string_view label) {
  foundation::logger::Infof(kAuditLine, sanitizePrivilegedOperation(label), PrivilegedScopeLabel());
}

}  // namespace lumora::desktop::robot_command
