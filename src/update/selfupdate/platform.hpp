#pragma once

#include <string>
#include <string_view>

namespace lumora::update::selfupdate {

// The processor architecture this program was built for, by its catalogue
// name: "amd64", "arm64", "arm" or "386".
constexpr std::string_view BuildArch() {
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

// The release platform of this build: "linux-" and BuildArch().
inline std::string UpdatePlatform() { return "linux-" + std::string(BuildArch()); }

}  // namespace lumora::update::selfupdate
