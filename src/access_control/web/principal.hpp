#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_control/store/records.hpp"
#include "access_control/store/store.hpp"
#include "foundation/base/result.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

// Who a web request is, the capability tests the wrappers and handlers use,
// the audit record of a web request and the JSON replies of the web API.
// Everything runs on the web server's request threads and takes no lock of
// its own: store reads and the audit append are store transactions.
namespace lumora::access_control::web {

namespace http = webserver::http;

// The identity of one request, created per request and never stored.
struct accessPrincipal {
  std::shared_ptr<const store::User> User;        // the signed-in user (a copy), may be null
  std::shared_ptr<const store::Session> Session;  // the session of the access token (a copy), may be null
  bool Guest = false;  // an anonymous caller a wrapper admitted; no user, no session
};

// Where a request's principal is kept in its context; at most one per
// request, and a handler behind a wrapper sees the wrapper's.
inline constexpr std::string_view accessPrincipalKey = "access_control.web.principal";

// Texts of the capability refusals and of the audit records.
inline constexpr std::string_view kCodePermissionDenied = "ERR_PERMISSION_DENIED";
inline constexpr std::string_view kMessagePermissionDenied = "Permission denied";
inline constexpr std::string_view kCodeUnauthorized = "ERR_UNAUTHORIZED";
inline constexpr std::string_view kMessageAuthenticationRequired = "Authentication required";
inline constexpr std::string_view kActionAuthorize = "authorize";
inline constexpr std::string_view kActionCSRFVerify = "csrf.verify";
inline constexpr std::string_view kResultDenied = "denied";
inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kCorrelationHeader = "X-Correlation-ID";
inline constexpr std::string_view kCodeCSRF = "ERR_CSRF";
inline constexpr std::string_view kMessageInvalidRequestToken = "Invalid request token";
inline constexpr std::string_view kReasonInvalidCSRFToken = "invalid csrf token";

// The access-control side of the web API in one access-control mode, fixed
// before serving starts: with an open store (active), failed closed (no
// store; every capability test is false) or legacy (no store; every test is
// true, the settings password guards the API elsewhere).
class Access {
 public:
  using Mode = webserver::handler_pattern::AccessGate::Mode;

  // Active mode over an open store.
  explicit Access(std::shared_ptr<store::Store> store);
  // A mode without a store: kFailedClosed or kLegacy.
  explicit Access(Mode mode);

  Mode mode() const { return mode_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }

  // The principal of the request's context, else one for the access token
  // of the request's cookie profile (an empty cookie falls back to the
  // "x-access-token" header) verified by the store. No token:
  // store::ErrSessionExpired; the store's verification error unchanged.
  Result<std::shared_ptr<const accessPrincipal>> authenticatePrincipal(const http::Request& r) const;
  // authenticatePrincipal that, when it verifies the token itself, also
  // decides in the same store snapshot whether the user holds `capability`
  // and puts the answer into `allowed`; for a principal already in the
  // context and for any failure `allowed` stays empty.
  Result<std::shared_ptr<const accessPrincipal>> authenticatePrincipal(const http::Request& r,
                                                                       std::string_view capability,
                                                                       std::optional<bool>& allowed) const;
  // Puts a principal into the request's context (a wrapper's, a guest's).
  static void setContextPrincipal(http::Request& r, std::shared_ptr<const accessPrincipal> principal);

  // Whether the caller holds the capability; a token that does not verify
  // and a guest count as anonymous, whom only a public policy admits.
  bool requestAllowed(const http::Request& r, std::string_view capability) const;
  // requestAllowed for each capability, decided on one view of the store.
  std::vector<bool> requestAllowedEach(const http::Request& r,
                                       std::span<const std::string_view> capabilities) const;
  // The caller is a signed-in user (a guest is not); every caller in
  // legacy mode, none failed closed.
  bool signedIn(const http::Request& r) const;
  // True when the caller holds every code; the empty code asks for a
  // signed-in user only, public policies aside. Otherwise it has answered:
  // 403 "ERR_PERMISSION_DENIED" for a signed-in user, 401 "ERR_UNAUTHORIZED"
  // for anyone else, with an audit record naming the first missing code.
  bool requireCapabilities(http::ResponseWriter& w, const http::Request& r,
                           const std::vector<std::string>& capabilities) const;
  // The CSRF step of an authorisation wrapper, after its capability
  // decision: true for a method that changes nothing or a request whose
  // double submit holds (verifyCSRF). Otherwise it has answered 403
  // "ERR_CSRF" with an audit record "csrf.verify" naming the request's path.
  bool checkCSRF(http::ResponseWriter& w, const http::Request& r, const accessPrincipal* principal) const;
  // The 13 feature rights a local direct tunnel hands its caller.
  std::map<std::string, bool> localTunnelCapabilities(const http::Request& r) const;
  // Appends an audit record for the request (actor, source address,
  // "X-Correlation-ID"); without a store nothing. A refusal, or a record of
  // an anonymous read, is folded with the repeats of its kind from its
  // address (store::AuditFolds). A failure is logged, never reported to the
  // caller.
  void auditRequest(const http::Request& r, const accessPrincipal* principal, std::string_view action,
                    std::string_view resource, std::string_view result, std::string_view reason) const;

 private:
  Mode mode_;
  std::shared_ptr<store::Store> store_;
};

// The capability codes a partial preferences body asks for, sorted; a member
// counts when present with a non-null value.
std::vector<std::string> requiredPreferenceCapabilities(const nlohmann::json& body);

// The JSON reply writers are the web server's own (handler_pattern), shared
// so that access-control replies and every other handler's are written alike.
using webserver::handler_pattern::writeAccessError;
using webserver::handler_pattern::writeJSON;

}  // namespace lumora::access_control::web
