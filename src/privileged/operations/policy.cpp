#include "privileged/operations/policy.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::privileged::operations {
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

std::string privilegedHelperScope(std::string_view value) {
  const std::string_view scope = foundation::text::TrimSpace(value);
  if (scope == kScopeService || scope == kScopeVpnDriver) return std::string(scope);
  return std::string(kScopeSystem);
}

ServingProcess ServingProcess::FromEnvironment() {
  // The switch is compared exactly: "1 " is not a helper.
  if (Env(kEnvHelper) != "1") return Supervisor();
  return Helper(Env(kEnvScope));
}

std::string ServingProcess::ScopeLabel() const {
  return helper ? scope : std::string(kScopeServiceSupervisor);
}

Status denyOnDemandPrivilegedHelper(const ServingProcess& process, std::string_view words) {
  if (!process.helper) return Ok();
  return Fail(fmt::format(fmt::runtime(kErrDeniedOnHelper), words));
}

Status denyOnDemandPrivilegedHelperExcept(const ServingProcess& process, std::string_view words,
                                          std::string_view allowed) {
  if (!process.helper || process.scope == allowed) return Ok();
  return Fail(
      fmt::format(fmt::runtime(kErrDeniedOnHelperScope), words, foundation::text::QuoteText(process.scope)));
}

std::string sanitizePrivilegedOperation(std::string_view label) {
  const std::string_view text = foundation::text::TrimSpace(label);
  if (text.empty()) return "unknown";
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxLabelCharacters) {
    // One "?" per character outside the allowed set; a multi-byte UTF-8
    // sequence is one character, and so is a byte that is not part of one.
    const std::size_t length = foundation::text::DecodeRune(text, i).length;
    out += (length == 1 && Allowed(text[i])) ? text[i] : '?';
    i += length;
  }
  return out;
}

void auditPrivilegedOperation(const ServingProcess& process, std::string_view label) {
  foundation::logger::Infof(kAuditLine, sanitizePrivilegedOperation(label), process.ScopeLabel());
}

Status runWithAck(const ServingProcess& process, std::string_view label, bool& ack,
                  const std::function<Status()>& work) {
  auditPrivilegedOperation(process, label);
  Status done = work();
  ack = done.has_value();
  return done;
}

Status CheckOperationClass(const ServingProcess& process, OperationClass cls, std::string_view words,
                           std::string_view ownRefusal) {
  switch (cls) {
    case OperationClass::kAny:
      return Ok();
    case OperationClass::kSystem:
      return denyOnDemandPrivilegedHelperExcept(process, words, kScopeSystem);
    case OperationClass::kService:
      return denyOnDemandPrivilegedHelperExcept(process, words, kScopeService);
    case OperationClass::kVpnDriver:
      return denyOnDemandPrivilegedHelperExcept(process, words, kScopeVpnDriver);
    case OperationClass::kSupervisorOnly:
      return denyOnDemandPrivilegedHelper(process, words);
    case OperationClass::kHelperOnly:
      if (process.helper) return Ok();
      return Fail(std::string(ownRefusal));
    case OperationClass::kVpnDriverHelperOnly:
      if (process.helper && process.scope == kScopeVpnDriver) return Ok();
      return Fail(std::string(ownRefusal));
  }
  return Fail(std::string(ownRefusal));
}

}  // namespace lumora::privileged::operations
