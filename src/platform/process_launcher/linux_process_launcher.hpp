#pragma once

#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::platform::process_launcher {

// The launcher over posix_spawn. Holds no state; SystemLauncher() gives a
// shared one.
class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  Result<int> Launch(const LaunchOptions& options) override;
  Status LaunchDetached(const LaunchOptions& options) override;
};

}  // namespace lumora::platform::process_launcher
