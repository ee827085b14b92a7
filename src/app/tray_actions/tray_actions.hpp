#pragma once

// What the desktop tray of the entry point reaches of the subsystems: the
// cloud service's web address and the service command over the privileged
// RPC. The entry point includes no subsystem header; it comes here.

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::app::tray_actions {

// The address of the cloud service's web application (a build setting).
std::string CloudWebOrigin();

// The service command `action` over the privileged RPC on `io` (the
// process's io_context; the call is made while the caller waits, so never
// from one of its threads).
Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action);

}  // namespace lumora::app::tray_actions
