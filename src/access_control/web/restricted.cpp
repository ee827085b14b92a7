#include <array>
#include <string_view>

#include "access_control/web/web_access_control.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::access_control::web {
namespace {

struct AllowedCall {
  std::string_view path;
  std::string_view method;
};

// What an account that must replace its password may still do: see itself,
// sign out, keep its session alive and change the password.
constexpr std::array<AllowedCall, 6> kRestrictedCalls{{
    {"/auth/me", "GET"},
    {"/auth/logout", "GET"},
    {"/auth/logout-all", "GET"},
    {"/auth/verify-token", "GET"},
    {"/auth/activity", "POST"},
    {"/auth/change-password", "POST"},
}};

constexpr std::string_view kCodePasswordChangeLocalOnly = "ERR_PASSWORD_CHANGE_LOCAL_ONLY";
constexpr std::string_view kMessagePasswordChangeLocalOnly =
    "Replace the default password locally or use device-owner recovery in the lumora";
constexpr std::string_view kCodePasswordChangeRequired = "ERR_PASSWORD_CHANGE_REQUIRED";
constexpr std::string_view kMessagePasswordChangeRequired =
    "Replace the default administrator password before using this account";

// The host of "ip:port" or "[ip]:port"; empty when the address does not
// split into a host and a port.
std::string_view PeerHost(std::string_view remote) {
  const auto split = webserver::http::SplitHostPort(remote);
  return split ? split->first : std::string_view{};
}

}  // namespace

bool localCredentialSetup(const http::Request& r) {
  const std::string_view host = PeerHost(r.remote_addr);
  return !host.empty() && webserver::IsLoopbackIP(host);
}

bool WebAccessControl::permitRestrictedIdentity(http::ResponseWriter& w, const http::Request& r,
                                                const accessPrincipal* principal) const {
  if (principal == nullptr || !principal->User || !principal->User->MustChangePassword) return true;
  for (const AllowedCall& call : kRestrictedCalls) {
    if (r.path != call.path || r.method != call.method) continue;
    if (call.path == "/auth/change-password" && !localCredentialSetup(r)) {
      writeAccessError(w, 403, kCodePasswordChangeLocalOnly, kMessagePasswordChangeLocalOnly);
      return false;
    }
    return true;
  }
  access_.auditRequest(r, principal, kActionAuthorize, r.path, kResultDenied, kCodePasswordChangeRequired);
  writeAccessError(w, 403, kCodePasswordChangeRequired, kMessagePasswordChangeRequired);
  return false;
}

}  // namespace lumora::access_control::web
