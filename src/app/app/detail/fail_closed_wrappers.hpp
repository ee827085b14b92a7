#pragma once

#include "app/routes/routes.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::detail {

// The authorisation wrappers of a build without the access-control layer:
// every wrapped route refuses with 503 and the JSON error body
// {"ERR_ACCESS_CONTROL_UNAVAILABLE", "Local access control is unavailable"},
// a request with a body before that body is read.
class FailClosedWrappers final : public routes::Wrappers {
 public:
  webserver::http::Handler authorize(std::string_view capability,
                                     webserver::http::Handler next) const override;
  webserver::http::Handler authorizeAny(std::span<const std::string_view> capabilities,
                                        webserver::http::Handler next) const override;
  webserver::http::Handler authorizeByMethod(std::span<const routes::MethodCapability> capabilities,
                                             webserver::http::Handler next) const override;
  webserver::http::Handler authorizeDynamic(webserver::http::Handler next) const override;
  webserver::http::HeadGate headGate(const routes::Route& route) const override;
};

}  // namespace lumora::app::detail
