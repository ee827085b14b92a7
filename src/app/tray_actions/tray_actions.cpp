#include "app/tray_actions/tray_actions.hpp"

#include "privileged/operations/client.hpp"
#include "webserver/browser_trust/browser_trust.hpp"

namespace lumora::app::tray_actions {

std::string CloudWebOrigin() { return std::string(webserver::browser_trust::LumoraWebOrigin()); }

Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action) {
  return privileged::operations::PrivilegedServiceCommand(io, action);
}

}  // namespace lumora::app::tray_actions
