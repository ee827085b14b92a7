#include "foundation/utils/runtime_mode.hpp"

#include <unistd.h>

#include <array>
#include <charconv>

#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"

namespace lumora::foundation::utils {
namespace {

constexpr std::array<std::string_view, 7> kKnownModes = {
    kServiceSupervisor, kServiceUserAgent, kServiceHeadless, kStandaloneAdmin,
    kStandaloneUser,    kPrivilegedHelper, kUpdateHelper,
};

std::string TrimmedEnv(std::string_view name) {
  return std::string(text::TrimSpace(detail::GetEnvOrEmpty(name)));
}

}  // namespace

bool RuntimeMode::IsKnown() const {
  for (std::string_view known : kKnownModes) {
    if (value_ == known) return true;
  }
  return false;
}

RuntimeMode CurrentRuntimeMode(bool serviceSupervisor, bool fromService, bool privilegedRPCServer) {
  RuntimeModeOptions options;
  options.Explicit = TrimmedEnv(kEnvRuntimeMode);
  options.FromService = fromService || IsEnvEnabled(kEnvFromService);
  options.HeadlessService = IsEnvEnabled(kEnvHeadlessService);
  options.PrivilegedRPCServer = privilegedRPCServer || IsEnvEnabled(kEnvPrivilegedRPCHelper);
  options.UpdateHelper = IsEnvEnabled(kEnvUpdateHelper);
  options.ServiceSupervisor = serviceSupervisor;
  options.Elevated = IsCurrentProcessElevated();
  return DetectRuntimeMode(options);
}

RuntimeMode DetectRuntimeMode(const RuntimeModeOptions& options) {
  RuntimeMode explicit_mode(options.Explicit);
  if (explicit_mode.IsKnown()) return explicit_mode;
  if (options.UpdateHelper) return RuntimeMode(std::string(kUpdateHelper));
  if (options.PrivilegedRPCServer) return RuntimeMode(std::string(kPrivilegedHelper));
  if (options.ServiceSupervisor) return RuntimeMode(std::string(kServiceSupervisor));
  if (options.FromService) {
    return RuntimeMode(std::string(options.HeadlessService ? kServiceHeadless : kServiceUserAgent));
  }
  if (options.Elevated) return RuntimeMode(std::string(kStandaloneAdmin));
  return RuntimeMode(std::string(kStandaloneUser));
}

bool ShouldUsePrivilegedRPC() { return IsEnvEnabled(kEnvFromService) || IsEnvEnabled(kEnvPrivilegedRPC); }

bool IsServiceManagedProcess() {
  if (ShouldUsePrivilegedRPC()) return true;
  const std::string mode = TrimmedEnv(kEnvRuntimeMode);
  return mode == kServiceHeadless || mode == kServiceUserAgent;
}

bool IsCurrentProcessElevated() { return ::geteuid() == 0; }

bool IsEnvEnabled(std::string_view name) {
  const auto value = detail::GetEnv(name);
  return value.has_value() && *value == kSwitchOn;
}

bool IsFromServiceProcess() { return IsEnvEnabled(kEnvFromService); }
bool IsPrivilegedRPCForProcess() { return IsEnvEnabled(kEnvPrivilegedRPC); }
bool IsPrivilegedRPCHelperProcess() { return IsEnvEnabled(kEnvPrivilegedRPCHelper); }
bool IsUpdateHelperProcess() { return IsEnvEnabled(kEnvUpdateHelper); }
bool IsTrayDisabled() { return IsEnvEnabled(kEnvNoTray); }

bool IsDevelopmentFor(std::string_view isDevelopmentValue, std::uint32_t effectiveUid) {
  return isDevelopmentValue == kDevelopmentOn && effectiveUid != 0;
}

bool IsDevelopment() {
  const auto value = detail::GetEnv(kEnvIsDevelopment);
  return value.has_value() && IsDevelopmentFor(*value, static_cast<std::uint32_t>(::geteuid()));
}

void SetEnvEnabled(std::string_view name, bool enabled) {
  if (enabled) {
    detail::SetEnv(name, kSwitchOn);
  } else {
    detail::UnsetEnv(name);
  }
}

void MarkFromServiceProcess(bool enabled) { SetEnvEnabled(kEnvFromService, enabled); }
void MarkPrivilegedRPCForProcess(bool enabled) { SetEnvEnabled(kEnvPrivilegedRPC, enabled); }

std::string UpdateTargetExecutable() { return TrimmedEnv(kEnvUpdateTargetExe); }
std::string UpdateRequestedChannel() { return TrimmedEnv(kEnvUpdateChannel); }
std::string UpdateRequestedVersion() { return TrimmedEnv(kEnvUpdateVersion); }

std::int64_t ParseConnectionID(std::string_view text) {
  text = text::TrimSpace(text);
  // A leading plus sign is accepted, as by the usual decimal parsers.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id >= 1 ? id : 0;
}

std::int64_t UpdateRequestedConnectionID() {
  return ParseConnectionID(detail::GetEnvOrEmpty(kEnvUpdateConnectionID));
}

}  // namespace lumora::foundation::utils
