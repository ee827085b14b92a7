#include "app/entry_ports/entry_ports.hpp"

#include "webserver/browser_trust/browser_trust.hpp"

namespace lumora::app::entry_ports::tray {

std::string CloudWebOrigin() { return std::string(webserver::browser_trust::LumoraWebOrigin()); }

Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action) {
  return privileged::operations::PrivilegedServiceCommand(io, action);
}

}  // namespace lumora::app::entry_ports::tray
