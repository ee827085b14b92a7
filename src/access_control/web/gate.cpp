#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "access_control/web/cookies.hpp"
#include "access_control/web/detail/gate.hpp"
#include "access_control/web/web_access_control.hpp"

namespace lumora::access_control::web::detail {
namespace {

using webserver::handler_pattern::AccessGate;
using PrincipalPtr = std::shared_ptr<const accessPrincipal>;

const Error kErrNotLegacy{"legacy sessions are not in use"};

class LocalAccessGate final : public AccessGate {
 public:
  explicit LocalAccessGate(WebAccessControl& access) : la_(access) {}

  Mode mode() const override { return la_.mode(); }

  std::optional<Principal> contextPrincipal(const http::Request& r) const override {
    const PrincipalPtr* held = r.context.Get<PrincipalPtr>(accessPrincipalKey);
    if (held == nullptr || !*held) return std::nullopt;
    return Principal(*held);
  }

  Result<Principal> authenticatePrincipal(const http::Request& r) override {
    auto principal = la_.access().authenticatePrincipal(r);
    if (!principal) return Unexpected(std::move(principal).error());
    if (!*principal) return Unexpected(store::ErrSessionExpired);
    return Principal(std::move(*principal));
  }

  bool permitRestrictedIdentity(http::ResponseWriter& w, const http::Request& r,
                                const Principal& principal) override {
    const PrincipalPtr* p = std::any_cast<PrincipalPtr>(&principal);
    // Principals come only from this gate; anything else is refused
    // rather than taken for an unrestricted caller.
    if (p == nullptr || !*p) {
      writeAccessError(w, 403, kCodePermissionDenied, kMessagePermissionDenied);
      return false;
    }
    return la_.permitRestrictedIdentity(w, r, p->get());
  }

  void setContextPrincipal(http::Request& r, Principal principal) override {
    if (PrincipalPtr* p = std::any_cast<PrincipalPtr>(&principal))
      Access::setContextPrincipal(r, std::move(*p));
  }

  Error ErrSessionExpired() const override { return store::ErrSessionExpired; }
  Error ErrPermissionDenied() const override { return store::ErrPermissionDenied; }

  bool settingsRequireAuth() const override {
    return la_.config().Preferences->Read(
        [](const foundation::preferences::Values& v) { return v.SettingsRequireAuth; });
  }

  std::string accessCookieName(const http::Request& r) const override {
    return std::string(cookiesForRequest(r).access);
  }

  Result<LegacyToken> verifyAccessToken(std::string_view token) override {
    if (la_.mode() != Mode::kLegacy) return Unexpected(kErrNotLegacy);
    auto verified = la_.legacy().verifyAccessToken(token);
    if (!verified) return Unexpected(std::move(verified).error());
    LegacyToken out;
    out.sessionID = verified->token.Sid;
    out.data = std::move(verified->token);
    return out;
  }

  std::optional<LegacySession> getSession(std::string_view id) override {
    if (la_.mode() != Mode::kLegacy) return std::nullopt;
    const std::optional<authSession> session = la_.legacy().getSession(id);
    if (!session) return std::nullopt;
    return LegacySession{.Revoked = session->Revoked, .ExpiresAt = session->ExpiresAt};
  }

  void setAuthContext(http::Request& r, const LegacyToken& token) override {
    if (const authToken* t = std::any_cast<authToken>(&token.data)) LegacyAuth::setAuthContext(r, *t);
  }

  foundation::clock::Clock& sessionClock() const override { return la_.clock(); }

 private:
  WebAccessControl& la_;
};

}  // namespace

std::shared_ptr<AccessGate> NewLocalAccessGate(WebAccessControl& access) {
  return std::make_shared<LocalAccessGate>(access);
}

}  // namespace lumora::access_control::web::detail
