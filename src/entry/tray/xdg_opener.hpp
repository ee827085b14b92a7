#pragma once

#include <string>
#include <string_view>

#include "entry/tray/tray_platform.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::entry::tray {

inline constexpr std::string_view kXdgOpen = "xdg-open";
inline constexpr std::string_view kErrEmptyAddress = "no address to open";
inline constexpr std::string_view kErrOptionLikeAddress =
    "refusing to open an address that starts with \"-\"";

// Opens addresses with the desktop's xdg-open, started with an argument
// vector and let go (the browser outlives the call). An address that starts
// with "-" would read as an option and is refused.
class XdgOpener final : public UrlOpener {
 public:
  // nullptr means the system's launcher; `program` is looked up in PATH.
  explicit XdgOpener(platform::process_launcher::ProcessLauncher* launcher = nullptr,
                     std::string program = std::string(kXdgOpen));
  Status Open(std::string_view url) override;

 private:
  platform::process_launcher::ProcessLauncher* launcher_;
  std::string program_;
};

}  // namespace lumora::entry::tray
