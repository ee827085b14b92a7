#include "app/entry_ports/entry_ports.hpp"

#include <unistd.h>

#include "foundation/clock/clock.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "update/guardprep/guardprep.hpp"
#include "update/updateguard/updateguard.hpp"
#include "webserver/browser_trust/browser_trust.hpp"

namespace lumora::app::entry_ports::update {

Status RunUpdateGuard(const std::string& transactionFile) {
  const auto clock = foundation::clock::SystemClock();
  const lumora::update::updateguard::Environment env{
      .clock = *clock, .launcher = platform::process_launcher::SystemLauncher()};
  return lumora::update::updateguard::Run(env, transactionFile);
}

Status MarkUpdateHealthy(boost::asio::io_context& io, const std::string& dataPath, const std::string& version,
                         bool fromService) {
  if (::geteuid() == 0 || !fromService) {
    return lumora::update::guardprep::MarkPostRestartUpdateHealthy(dataPath, version);
  }
  return privileged::operations::PrivilegedMarkUpdateHealthy(io, version);
}

}  // namespace lumora::app::entry_ports::update

namespace lumora::app::entry_ports::tray {

std::string CloudWebOrigin() { return std::string(webserver::browser_trust::LumoraWebOrigin()); }

Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action) {
  return privileged::operations::PrivilegedServiceCommand(io, action);
}

}  // namespace lumora::app::entry_ports::tray
