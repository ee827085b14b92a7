#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "access_control/web/cookies.hpp"
#include "access_control/web/web_access_control.hpp"
#include "webserver/handler_pattern/access_gate.hpp"

namespace lumora::access_control::web {
namespace {

namespace hp = webserver::handler_pattern;
using Principal = std::shared_ptr<const accessPrincipal>;
using Kind = WebAccessControl::Requirement::Kind;

Principal NewGuest() {
  auto guest = std::make_shared<accessPrincipal>();
  guest->Guest = true;
  return guest;
}

// The user the capability tests ask about: none for a guest or nobody.
const store::User* UserOf(const Principal& principal) {
  if (!principal || principal->Guest) return nullptr;
  return principal->User.get();
}

std::string Join(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& code : codes) {
    if (!out.empty()) out += ',';
    out += code;
  }
  return out;
}

// The outcome of a wrapper kind's decision.
struct Decision {
  bool allowed = false;
  std::string resource;  // of the audit records
};

}  // namespace

bool WebAccessControl::admit(const Requirement& requirement, http::ResponseWriter& w, const http::Request& r,
                             std::optional<http::Request>& handOn) const {
  handOn.reset();
  // The CORS preflight carries no credentials; the handler answers it.
  if (r.method == "OPTIONS") return true;

  switch (mode()) {
    case Mode::kActive:
      break;
    case Mode::kLegacy: {
      // Without a settings password the older mode is open; it stays open
      // to the machine itself only, so that nobody on the network reaches
      // a protected route without a password.
      const bool requireAuth = config_.Preferences->Read([](const auto& v) { return v.SettingsRequireAuth; });
      if (!requireAuth) {
        if (localCredentialSetup(r)) return true;
        writeAccessError(w, 403, kCodePermissionDenied, kMessagePermissionDenied);
        return false;
      }
      if (!gate_) break;  // no legacy sessions to check against: refused below
      handOn.emplace(r);
      if (!hp::verifyMiddleware(*gate_, w, *handOn)) {
        handOn.reset();
        return false;
      }
      return true;
    }
    case Mode::kFailedClosed:
      break;
  }
  if (mode() != Mode::kActive || !store()) {
    writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return false;
  }
  store::Store& st = *store();

  // The one capability a kOne or kByMethod requirement asks for this
  // request; empty for any other kind and for "any signed-in caller".
  static const std::string kNone;
  const std::string* single = &kNone;
  if (requirement.kind == Kind::kOne && !requirement.capabilities.empty()) {
    single = &requirement.capabilities.front();
  } else if (requirement.kind == Kind::kByMethod) {
    if (const auto it = requirement.byMethod.find(r.method); it != requirement.byMethod.end())
      single = &it->second;
  }

  // A token that does not verify leaves the caller anonymous. With one
  // capability to decide, the store verifies the token and decides the
  // capability in one snapshot (`prefetched`); a principal a wrapper put
  // into the context before is asked about separately below.
  std::optional<bool> prefetched;
  auto authenticated = single->empty() ? access_.authenticatePrincipal(r)
                                       : access_.authenticatePrincipal(r, *single, prefetched);
  Principal principal = authenticated ? std::move(*authenticated) : nullptr;
  if (!permitRestrictedIdentity(w, r, principal.get())) return false;

  const auto decideOne = [&](const std::string& capability) {
    // No route admits an anonymous caller beyond the public policies, the
    // first registration of a new device included: the web interface signs
    // in with the administrator's generated first password before it.
    Decision d{.allowed = false, .resource = capability};
    if (capability.empty()) {
      // Any signed-in caller; public policies are not asked, so no guest.
      d.allowed = UserOf(principal) != nullptr;
      return d;
    }
    if (prefetched && principal) {
      d.allowed = *prefetched;
      return d;
    }
    if (!principal && st.IsPublic(capability)) principal = NewGuest();
    d.allowed = principal && st.Allowed(UserOf(principal), capability);
    return d;
  };

  Decision decision;
  switch (requirement.kind) {
    case Kind::kOne:
    case Kind::kByMethod:
      decision = decideOne(*single);
      break;
    case Kind::kAny: {
      decision.resource = Join(requirement.capabilities);
      const store::User* user = UserOf(principal);
      for (const std::string& code : requirement.capabilities) {
        if (st.Allowed(user, code)) {
          decision.allowed = true;
          break;
        }
      }
      if (decision.allowed && !principal) principal = NewGuest();
      decision.allowed = decision.allowed && principal;
      break;
    }
    case Kind::kDynamic:
      if (!principal) principal = NewGuest();
      decision = Decision{.allowed = true, .resource = r.path};
      break;
  }

  if (!decision.allowed) {
    const bool anonymous = principal == nullptr;
    const int status = anonymous ? 401 : 403;
    const std::string_view code = anonymous ? kCodeUnauthorized : kCodePermissionDenied;
    const std::string_view message = anonymous ? kMessageAuthenticationRequired : kMessagePermissionDenied;
    access_.auditRequest(r, principal.get(), kActionAuthorize, decision.resource, kResultDenied, code);
    writeAccessError(w, status, code, message);
    return false;
  }

  // The CSRF test comes after the capability decision, so that a caller
  // refused both learns only of the missing right.
  if (isStateChanging(r.method) && !verifyCSRF(r)) {
    access_.auditRequest(r, principal.get(), kActionCSRFVerify, decision.resource, kResultDenied,
                         kReasonInvalidCSRFToken);
    writeAccessError(w, 403, kCodeCSRF, kMessageInvalidRequestToken);
    return false;
  }

  // A principal that came from the request's context is there already.
  if (const auto* held = r.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey);
      held != nullptr && *held == principal) {
    return true;
  }
  // The handler gets a copy: the caller's request object is never altered.
  handOn.emplace(r);
  Access::setContextPrincipal(*handOn, std::move(principal));
  return true;
}

http::Handler WebAccessControl::wrap(Requirement requirement, http::Handler next) const {
  return [self = shared_from_this(), requirement = std::move(requirement), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    std::optional<http::Request> handOn;
    if (!self->admit(requirement, w, r, handOn)) return;
    next(w, handOn ? *handOn : r);
  };
}

http::HeadGate WebAccessControl::headGate(Requirement requirement) const {
  return [self = shared_from_this(), requirement = std::move(requirement)](http::ResponseWriter& w,
                                                                           const http::Request& head) {
    std::optional<http::Request> handOn;
    if (!self->admit(requirement, w, head, handOn)) return false;
    // Legacy mode has no principals: its password (or the open mode's
    // loopback test) was the whole decision.
    if (self->mode() != Mode::kActive) return true;
    const Principal* principal = handOn ? handOn->context.Get<Principal>(accessPrincipalKey) : nullptr;
    const bool signedIn = principal != nullptr && UserOf(*principal) != nullptr;
    const bool admittedGuest =
        principal != nullptr && *principal && (*principal)->Guest && requirement.kind != Kind::kDynamic;
    if (!signedIn && !admittedGuest) http::LowerBodyLimit(head, http::kDefaultMaxBodyBytes);
    return true;
  };
}

http::Handler WebAccessControl::authorize(std::string capability, http::Handler next) const {
  return wrap(Requirement{.kind = Requirement::Kind::kOne, .capabilities = {std::move(capability)}},
              std::move(next));
}

http::Handler WebAccessControl::authorizeAny(std::vector<std::string> capabilities,
                                             http::Handler next) const {
  return wrap(Requirement{.kind = Requirement::Kind::kAny, .capabilities = std::move(capabilities)},
              std::move(next));
}

http::Handler WebAccessControl::authorizeByMethod(
    std::map<std::string, std::string, std::less<>> capabilities, http::Handler next) const {
  return wrap(Requirement{.kind = Requirement::Kind::kByMethod, .byMethod = std::move(capabilities)},
              std::move(next));
}

http::Handler WebAccessControl::authorizeDynamic(http::Handler next) const {
  return wrap(Requirement{.kind = Requirement::Kind::kDynamic}, std::move(next));
}

}  // namespace lumora::access_control::web
