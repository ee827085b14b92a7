#pragma once

#include <functional>
#include <memory>

#include "app/app/ports.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences
namespace lumora::foundation::utils {
class StopSignal;
}  // namespace lumora::foundation::utils

// The task manager's commands on a tunnel: list, kill and reboot, each
// answered on the tunnel with the request's id. A command runs in the
// caller's task (the core starts one per message) and blocks while /proc
// is read or the reboot runs.
namespace lumora::app::task_manager {

struct Config {
  // Read at every command for "RemoteConsoleEnabled"; none refuses all.
  std::shared_ptr<foundation::preferences::Preferences> preferences;
  // Closed after a successful reboot (the orderly shutdown).
  foundation::utils::StopSignal* stopChan = nullptr;
  // The machine's reboot; the platform's when empty.
  std::function<Status()> reboot;
  // The process's clock (required): it stamps the listings.
  std::shared_ptr<foundation::clock::Clock> clock;
};

std::shared_ptr<TunnelTaskManager> New(Config config);

}  // namespace lumora::app::task_manager
