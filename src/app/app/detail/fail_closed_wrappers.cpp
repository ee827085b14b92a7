#include "app/app/detail/fail_closed_wrappers.hpp"

#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::app::detail {
namespace {

webserver::http::Handler Refuse() {
  return [](webserver::http::ResponseWriter& w, webserver::http::Request&) {
    webserver::handler_pattern::writeAccessError(
        w, 503, webserver::handler_pattern::kCodeAccessControlUnavailable,
        webserver::handler_pattern::kMessageAccessControlUnavailable);
  };
}

}  // namespace

webserver::http::Handler FailClosedWrappers::authorize(std::string_view, webserver::http::Handler) const {
  return Refuse();
}

webserver::http::Handler FailClosedWrappers::authorizeAny(std::span<const std::string_view>,
                                                          webserver::http::Handler) const {
  return Refuse();
}

webserver::http::Handler FailClosedWrappers::authorizeByMethod(std::span<const routes::MethodCapability>,
                                                               webserver::http::Handler) const {
  return Refuse();
}

webserver::http::Handler FailClosedWrappers::authorizeDynamic(webserver::http::Handler) const {
  return Refuse();
}

webserver::http::HeadGate FailClosedWrappers::headGate(const routes::Route&) const {
  return [refuse = Refuse()](webserver::http::ResponseWriter& w, const webserver::http::Request& r) {
    webserver::http::Request head = r;
    refuse(w, head);
    return false;
  };
}

}  // namespace lumora::app::detail
