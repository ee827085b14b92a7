#pragma once

#include <string>
#include <string_view>

#include "update/selfupdate/compatibility.hpp"
#include "update/selfupdate/platform.hpp"

namespace lumora::update::updatecompat {

// The update guard protocol this runtime speaks.
inline constexpr int kUpdateGuardProtocol = 1;

// This host's capabilities for the update platform `platform`: the build's
// operating system and architecture, the variant from the platform, glibc
// and the version the C library reports at run time, guard protocol 1. The
// operating-system version is left empty.
selfupdate::HostCapabilities Current(std::string_view platform);

// "headless" when the platform names it; "desktop" for any other "linux-"
// or "windows-" platform; empty otherwise.
std::string variantFromPlatform(std::string_view platform);
// Fills the C library family and version.
void populatePlatformCapabilities(selfupdate::HostCapabilities& capabilities);

}  // namespace lumora::update::updatecompat
