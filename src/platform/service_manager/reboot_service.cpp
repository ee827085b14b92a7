#include "platform/service_manager/reboot_service.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "foundation/utils/paths.hpp"

namespace lumora::platform::service_manager {
namespace {

constexpr std::string_view kDevelopmentValue = "true";
constexpr std::string_view kRestartOption = "Restart";
constexpr std::string_view kRestartOnFailure = "on-failure";

bool DevelopmentLayout() {
  const char* value = std::getenv(std::string(kEnvIsDevelopment).c_str());
  return value != nullptr && std::string_view(value) == kDevelopmentValue;
}

}  // namespace

Definition ServiceConfig(std::string_view executableDir) {
  Definition definition;
  definition.Name = std::string(kRebootServiceName);
  definition.DisplayName = std::string(kRebootServiceDisplayName);
  definition.Description = std::string(kRebootServiceDescription);
  definition.Executable =
      DevelopmentLayout()
          ? foundation::utils::JoinPath({executableDir, kRebootExecutableName, kRebootExecutableName})
          : foundation::utils::JoinPath({executableDir, kRebootExecutableName});
  definition.WorkingDirectory = std::string(executableDir);
  definition.Options.emplace(kRestartOption, kRestartOnFailure);
  return definition;
}

Definition ServiceConfig() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ServiceConfig(ec ? std::string() : exe.parent_path().string());
}

}  // namespace lumora::platform::service_manager
