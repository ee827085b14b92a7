#pragma once

#include <string>
#include <string_view>

namespace lumora::foundation::build_tags {

inline constexpr std::string_view kRemoteDesktopKey = "remoteDesktop";
inline constexpr std::string_view kSystrayKey = "systray";
inline constexpr std::string_view kServiceKey = "service";

// Which optional parts are built into this program.
struct BuildTags {
  bool RemoteDesktop = false;  // the remote-desktop back-ends
  bool Systray = false;        // the system tray
  bool Service = false;        // the system-service mode
};

// The feature selection of this build (one process-wide value).
const BuildTags& Current();

// JSON form {"remoteDesktop":…,"systray":…,"service":…}, for nlohmann::json
// and nlohmann::ordered_json (which keeps this member order).
template <typename BasicJson>
void to_json(BasicJson& j, const BuildTags& tags) {
  j = BasicJson::object();
  j[std::string(kRemoteDesktopKey)] = tags.RemoteDesktop;
  j[std::string(kSystrayKey)] = tags.Systray;
  j[std::string(kServiceKey)] = tags.Service;
}

}  // namespace lumora::foundation::build_tags
