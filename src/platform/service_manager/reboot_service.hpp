#pragma once

#include <string>
#include <string_view>

#include "platform/service_manager/service_manager.hpp"

// The definition of the daily reboot service, shared by the runtime (which
// installs it) and the reboot program itself.
namespace lumora::platform::service_manager {

inline constexpr std::string_view kRebootServiceName = "V48817.63.nightwarden";
inline constexpr std::string_view kRebootServiceDisplayName = "ZK Lumora Runtime Nightwarden";
inline constexpr std::string_view kRebootServiceDescription = "ZK Lumora Runtime Nightwarden";
inline constexpr std::string_view kRebootExecutableName = "nightwarden";
inline constexpr std::string_view kEnvIsDevelopment = "IS_DEVELOPMENT";

// The definition for the running executable's directory `executableDir`:
// "nightwarden" there (inside a directory "nightwarden" there when
// IS_DEVELOPMENT is exactly "true"), that directory as working directory, no
// arguments, no dependencies, Restart "on-failure".
Definition ServiceConfig(std::string_view executableDir);

// The same for the directory of the running executable (its symbolic links
// resolved); an empty directory when it cannot be found.
Definition ServiceConfig();

}  // namespace lumora::platform::service_manager
