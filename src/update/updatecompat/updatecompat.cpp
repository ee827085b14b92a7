#include "update/updatecompat/updatecompat.hpp"

#include <gnu/libc-version.h>

#include "foundation/text/text.hpp"

namespace lumora::update::updatecompat {

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
#error "no catalogue name for this processor architecture"
#endif
}

std::string UpdatePlatform() { return "linux-" + std::string(BuildArch()); }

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
  host.Arch = std::string(BuildArch());
  host.UpdateGuardProtocol = kUpdateGuardProtocol;
  host.Variant = variantFromPlatform(platform);
  populatePlatformCapabilities(host);
  return host;
}

}  // namespace lumora::update::updatecompat
