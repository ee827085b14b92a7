#include "app/app/detail/fail_closed_wrappers.hpp"

#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::app::detail {
namespace {

http::Handler Refuse() {
  return [](http::ResponseWriter& w, http::Request&) {
    handler_pattern::writeAccessError(w, 503, handler_pattern::kCodeAccessControlUnavailable,
                                      handler_pattern::kMessageAccessControlUnavailable);
  };
}

}  // namespace

http::Handler FailClosedWrappers::authorize(std::string_view, http::Handler) const { return Refuse(); }

http::Handler FailClosedWrappers::authorizeAny(std::span<const std::string_view>, http::Handler) const {
  return Refuse();
}

http::Handler FailClosedWrappers::authorizeByMethod(std::span<const routes::MethodCapability>,
                                                    http::Handler) const {
  return Refuse();
}

http::Handler FailClosedWrappers::authorizeDynamic(http::Handler) const { return Refuse(); }

http::HeadGate FailClosedWrappers::headGate(const routes::Route&) const {
  return [refuse = Refuse()](http::ResponseWriter& w, const http::Request& r) {
    http::Request head = r;
    refuse(w, head);
    return false;
  };
}

}  // namespace lumora::app::detail
