#pragma once

#include <memory>

#include "webserver/handler_pattern/access_gate.hpp"

namespace lumora::access_control::web {
class WebAccessControl;
}  // namespace lumora::access_control::web

namespace lumora::access_control::web::detail {

// The web API's authentication step over a WebAccessControl: its mode, its
// store's principals and, in legacy mode, its legacy sessions. The gate
// holds a plain reference: the WebAccessControl owns it and outlives it.
std::shared_ptr<webserver::handler_pattern::AccessGate> NewLocalAccessGate(WebAccessControl& access);

}  // namespace lumora::access_control::web::detail
