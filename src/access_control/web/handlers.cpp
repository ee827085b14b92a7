#include <memory>
#include <utility>

#include "access_control/web/web_access_control.hpp"

namespace lumora::access_control::web {

std::map<std::string, http::Handler, std::less<>> WebAccessControl::Handlers() {
  using Method = void (WebAccessControl::*)(http::ResponseWriter&, http::Request&);
  // The handlers keep this object alive as long as a router holds them.
  const auto bind = [self = shared_from_this()](Method m) -> http::Handler {
    return [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); };
  };
  return {
      {"/auth/config", bind(&WebAccessControl::AccessConfigHandler)},
      {"/auth/me", bind(&WebAccessControl::MeHandler)},
      {"/auth/change-password", bind(&WebAccessControl::ChangePasswordHandler)},
      {"/auth/login", bind(&WebAccessControl::LoginHandler)},
      {"/auth/refresh", bind(&WebAccessControl::RefreshHandler)},
      {"/auth/activity", bind(&WebAccessControl::ActivityHandler)},
      {"/auth/logout", bind(&WebAccessControl::LogoutHandler)},
      {"/auth/logout-all", bind(&WebAccessControl::LogoutAllHandler)},
      {"/auth/verify-token", bind(&WebAccessControl::VerifyTokenHandler)},
      {"/access-control/users", bind(&WebAccessControl::UsersHandler)},
      {"/access-control/users/", bind(&WebAccessControl::UserHandler)},
      {"/access-control/groups", bind(&WebAccessControl::GroupsHandler)},
      {"/access-control/groups/", bind(&WebAccessControl::GroupsHandler)},
      {"/access-control/policies", bind(&WebAccessControl::PoliciesHandler)},
      {"/access-control/audit", bind(&WebAccessControl::AuditHandler)},
      {"/access-control/audit/", bind(&WebAccessControl::AuditEventHandler)},
      {"/access-control/sessions", bind(&WebAccessControl::SessionsHandler)},
      {"/access-control/sessions/", bind(&WebAccessControl::SessionHandler)},
  };
}

}  // namespace lumora::access_control::web
