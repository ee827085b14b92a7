#include "app/entry_ports/entry_ports.hpp"

#include "foundation/clock/clock.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "update/updateguard/updateguard.hpp"
#include "webserver/browser_trust/browser_trust.hpp"

namespace lumora::app::entry_ports::update {

Status RunUpdateGuard(const std::string& transactionFile) {
  const auto clock = foundation::clock::SystemClock();
  const lumora::update::updateguard::Environment env{
      .clock = *clock, .launcher = platform::process_launcher::SystemLauncher()};
  return lumora::update::updateguard::Run(env, transactionFile);
}

}  // namespace lumora::app::entry_ports::update

namespace lumora::app::entry_ports::tray {

std::string CloudWebOrigin() { return std::string(webserver::browser_trust::LumoraWebOrigin()); }

Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action) {
  return privileged::operations::PrivilegedServiceCommand(io, action);
}

}  // namespace lumora::app::entry_ports::tray
