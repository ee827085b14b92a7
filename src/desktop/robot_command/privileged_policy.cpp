#include "desktop/robot_command/privileged_policy.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/utils/text.hpp"

namespace lumora::robot_command {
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

// Length of the UTF-8 character starting with this byte (1 for a byte that
// starts none).
std::size_t CharacterLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  if ((lead & 0xE0) == 0xC0) length = 2;
  if ((lead & 0xF0) == 0xE0) length = 3;
  if ((lead & 0xF8) == 0xF0) length = 4;
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

bool IsOnDemandPrivilegedHelper() { return Env(kEnvPrivilegedRpcHelper) == "1"; }

Status denyOnDemandPrivilegedHelper(std::string_view operation) {
  if (!IsOnDemandPrivilegedHelper()) return Ok();
  return Fail(fmt::format(fmt::runtime(kErrDeniedOnHelper), operation));
}

std::string privilegedHelperScope() {
  const std::string_view scope = utils::TrimSpace(Env(kEnvPrivilegedRpcScope));
  if (scope == "service" || scope == "vpn-driver") return std::string(scope);
  return "system";
}

std::string PrivilegedScopeLabel() {
  return IsOnDemandPrivilegedHelper() ? privilegedHelperScope() : std::string(kScopeServiceSupervisor);
}

std::string sanitizePrivilegedOperation(std::string_view label) {
  const std::string_view text = utils::TrimSpace(label);
  if (text.empty()) return "unknown";
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxLabelCharacters) {
    const std::size_t length = CharacterLength(text, i);
    out += (length == 1 && Allowed(text[i])) ? text[i] : '?';
    i += length;
  }
  return out;
}

void auditPrivilegedOperation(std::string_view label) {
  logger::Infof(kAuditLine, sanitizePrivilegedOperation(label), PrivilegedScopeLabel());
}

}  // namespace lumora::robot_command
