#include "update/updatecompat/updatecompat.hpp"

#include <gnu/libc-version.h>

#include "foundation/text/text.hpp"

namespace lumora::update::updatecompat {

std::string variantFromPlatform(std::string_view platform) {
  const std::string p = foundation::text::ToLower(foundation::text::TrimSpace(platform));
  if (p.find("headless") != std::string::npos) return "headless";
  if (p.starts_with("linux-") || p.starts_with("windows-")) return "desktop";
  return "";
}

void populatePlatformCapabilities(selfupdate::HostCapabilities& capabilities) {
  capabilities.LibcFamily = "glibc";
  capabilities.LibcVersion = gnu_get_libc_version();
}

selfupdate::HostCapabilities Current(std::string_view platform) {
  selfupdate::HostCapabilities host;
  host.OS = "linux";
  host.Arch = std::string(selfupdate::BuildArch());
  host.UpdateGuardProtocol = kUpdateGuardProtocol;
  host.Variant = variantFromPlatform(platform);
  populatePlatformCapabilities(host);
  return host;
}

}  // namespace lumora::update::updatecompat
