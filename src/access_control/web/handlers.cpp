#include <memory>
#include <utility>

#include "access_control/web/local_access.hpp"

namespace lumora::access_control::web {

std::map<std::string, http::Handler, std::less<>> LocalAccess::Handlers() {
  using Method = void (LocalAccess::*)(http::ResponseWriter&, http::Request&);
  // The handlers keep this object alive as long as a router holds them.
  const auto bind = [self = shared_from_this()](Method m) -> http::Handler {
    return [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); };
  };
  return {
      {"/auth/config", bind(&LocalAccess::AccessConfigHandler)},
      {"/auth/me", bind(&LocalAccess::MeHandler)},
      {"/auth/change-password", bind(&LocalAccess::ChangePasswordHandler)},
      {"/auth/login", bind(&LocalAccess::LoginHandler)},
      {"/auth/refresh", bind(&LocalAccess::RefreshHandler)},
      {"/auth/activity", bind(&LocalAccess::ActivityHandler)},
      {"/auth/logout", bind(&LocalAccess::LogoutHandler)},
      {"/auth/logout-all", bind(&LocalAccess::LogoutAllHandler)},
      {"/auth/verify-token", bind(&LocalAccess::VerifyTokenHandler)},
      {"/access-control/users", bind(&LocalAccess::UsersHandler)},
      {"/access-control/users/", bind(&LocalAccess::UserHandler)},
      {"/access-control/groups", bind(&LocalAccess::GroupsHandler)},
      {"/access-control/groups/", bind(&LocalAccess::GroupsHandler)},
      {"/access-control/policies", bind(&LocalAccess::PoliciesHandler)},
      {"/access-control/audit", bind(&LocalAccess::AuditHandler)},
      {"/access-control/audit/", bind(&LocalAccess::AuditEventHandler)},
      {"/access-control/sessions", bind(&LocalAccess::SessionsHandler)},
      {"/access-control/sessions/", bind(&LocalAccess::SessionHandler)},
  };
}

}  // namespace lumora::access_control::web
