#include "app/endpoint/endpoint.hpp"

#include <string>

namespace lumora::app::endpoint {

Status Access::UpgradeWebSocket(webserver::http::ResponseWriter& w, webserver::http::Request&,
                                webserver::websocket::OriginCheck, webserver::websocket::ConnectionCallback) {
  w.WriteHeader(500);
  return Fail(std::string(kAccessControlUnavailable));
}

}  // namespace lumora::app::endpoint
