#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "access_control/store/login_limiter.hpp"
#include "access_control/store/records.hpp"
#include "access_control/store/store.hpp"
#include "access_control/web/legacy.hpp"
#include "access_control/web/principal.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/http/http.hpp"

// The local access control of one runtime process: the mode fixed at
// start-up, the authorisation wrappers of the route table, the "/auth/" and
// "/access-control/" endpoints, the legacy single-password sessions and the
// watch that ties long-lived connections to their login session.
namespace lumora::access_control::web {

// What the runtime knows of the device's identity record when asked.
struct DeviceIdentity {
  bool exists = false;  // the record was loaded
  std::int32_t Id = 0;  // 0 = not registered with the cloud service
  std::string SecretKey;
};

// What the access control needs of the process around it.
struct WebAccessControlConfig {
  // The data directory that holds "access-control.db".
  std::string DataPath;
  // The preferences record shared with the rest of the runtime: the legacy
  // shadow ("SETTINGS_REQUIRE_AUTH", "SETTINGS_PASSWORD") and the three
  // vault-backed preferences live there. Required.
  std::shared_ptr<foundation::preferences::Preferences> Preferences;
  // Reads the device record at each call (registration state, legacy token
  // secret). Absent: no record.
  std::function<DeviceIdentity()> Device;
  // The application name of the application record; empty when there is no
  // record (legacy tokens then carry no issuer check).
  std::string ApplicationName;
  // Calendar and monotonic time; required. The store is opened with it too
  // unless StoreOptions names a clock of its own.
  std::shared_ptr<foundation::clock::Clock> Clock;
  // The io_context the session watches' timers run on (the process's
  // shared one). Required for watchLocalSession.
  boost::asio::io_context* Io = nullptr;
  // Passed to store::Store::Open (tests shorten waits, turn off fsync).
  store::OpenOptions StoreOptions;
  // Saves the preferences file; Preferences->Save() when empty (tests make
  // it fail).
  std::function<Status()> SavePreferences;
};

class WebAccessControl : public std::enable_shared_from_this<WebAccessControl> {
 public:
  using Mode = Access::Mode;

  // Opens the store in config.DataPath and fixes the mode for the life of
  // the object: modern (store open), failed closed (a database existed but
  // cannot be used) or legacy (none existed and none could be opened).
  // Moves the vault-backed preferences into the vault and writes the legacy
  // shadow. Never fails: every failure ends in one of the three modes.
  static std::shared_ptr<WebAccessControl> Initialize(WebAccessControlConfig config);

  ~WebAccessControl();
  WebAccessControl(const WebAccessControl&) = delete;
  WebAccessControl& operator=(const WebAccessControl&) = delete;

  Mode mode() const { return access_.mode(); }
  const Access& access() const { return access_; }
  // The open store in modern mode, else null.
  const std::shared_ptr<store::Store>& store() const { return access_.store(); }
  const WebAccessControlConfig& config() const { return config_; }
  foundation::clock::Clock& clock() const { return *clock_; }
  // Closes the store (shutdown); the mode stays.
  Status Close();

  // ------------------------------------------------ start-up and "/auth/config"
  // Replaces every policy of the store by the first-run set (registration).
  Status configureInitialPolicies(bool protectedAccess);
  void AccessConfigHandler(http::ResponseWriter& w, http::Request& r);
  void writeAccessConfig(http::ResponseWriter& w, http::Request& r);

  // ------------------------------------------------ authorisation wrappers
  http::Handler authorize(std::string capability, http::Handler next) const;
  http::Handler authorizeAny(std::vector<std::string> capabilities, http::Handler next) const;
  http::Handler authorizeByMethod(std::map<std::string, std::string, std::less<>> capabilities,
                                  http::Handler next) const;
  http::Handler authorizeDynamic(http::Handler next) const;
  // What one wrapper asks of a request: the four wrappers above and the
  // head gates below decide by it.
  struct Requirement {
    enum class Kind {
      kOne,       // authorize: capabilities holds exactly one code ("" = any signed-in caller)
      kAny,       // authorizeAny: at least one of capabilities, tried in order
      kByMethod,  // authorizeByMethod: the code of the request's method ("" when not listed)
      kDynamic,   // authorizeDynamic: no capability; the handler tests per request
    };
    Kind kind = Kind::kDynamic;
    std::vector<std::string> capabilities;
    std::map<std::string, std::string, std::less<>> byMethod;
  };
  // The wrapper's checks on the head of a request, before its body is read
  // and without calling any handler, so that a caller the wrapper would
  // refuse never gets a body buffered: false after writing the refusal the
  // wrapper would write (its audit record included). The wrapper still runs
  // in full once the body is in. A caller it admits without a signed-in
  // user (a preflight, a guest of the dynamic wrapper, which is not yet
  // admitted to anything) gets the default body limit whatever the route
  // takes; a guest that the route's own decision admits (a public
  // capability, the first registration) keeps the route's limit.
  http::HeadGate headGate(Requirement requirement) const;
  // The restricted-identity gate: false after answering 403 when the
  // principal's user must change the password and the request is not one
  // of the few allowed to it.
  bool permitRestrictedIdentity(http::ResponseWriter& w, const http::Request& r,
                                const accessPrincipal* principal) const;
  // The web API's authentication step (verifyMiddleware) reads the mode and
  // the legacy sessions through this gate (gate.cpp, set by Initialize).
  webserver::handler_pattern::AccessGate& gate() { return *gate_; }

  // ------------------------------------------------ "/auth/" endpoints
  void LoginHandler(http::ResponseWriter& w, http::Request& r);
  void RefreshHandler(http::ResponseWriter& w, http::Request& r);
  void ActivityHandler(http::ResponseWriter& w, http::Request& r);
  void LogoutHandler(http::ResponseWriter& w, http::Request& r);
  void LogoutAllHandler(http::ResponseWriter& w, http::Request& r);
  void VerifyTokenHandler(http::ResponseWriter& w, http::Request& r);
  void MeHandler(http::ResponseWriter& w, http::Request& r);
  void ChangePasswordHandler(http::ResponseWriter& w, http::Request& r);

  // Legacy-mode bodies of the endpoints above (the single settings
  // password; the path and method gate has run).
  void legacyLogin(http::ResponseWriter& w, http::Request& r);
  void legacyRefresh(http::ResponseWriter& w, http::Request& r);
  void legacyActivity(http::ResponseWriter& w, http::Request& r);
  void legacyLogout(http::ResponseWriter& w, http::Request& r);
  void legacyLogoutAll(http::ResponseWriter& w, http::Request& r);
  void legacyVerify(http::ResponseWriter& w, http::Request& r);
  // A password change needs a user of the store, which this mode has not:
  // 501 "ERR_LEGACY_AUTH", as "/auth/me" answers here.
  void legacyChangePassword(http::ResponseWriter& w, http::Request& r);

  // Modern-mode bodies of the endpoints above.
  void modernLogin(http::ResponseWriter& w, http::Request& r);
  void modernRefresh(http::ResponseWriter& w, http::Request& r);
  void modernActivity(http::ResponseWriter& w, http::Request& r);
  void modernLogout(http::ResponseWriter& w, http::Request& r, bool all);
  void modernVerify(http::ResponseWriter& w, http::Request& r);
  // The body of "/auth/change-password" behind its wrapper.
  void changePassword(http::ResponseWriter& w, http::Request& r);
  // One member per capability code, from the principal's user (none: the
  // public policies decide).
  std::map<std::string, bool> effectivePermissions(const accessPrincipal* principal) const;

  // ------------------------------------------------ passwords
  // Sets a user's password through the store; for the built-in
  // administrator also writes the legacy shadow (ErrPasswordShadowSync when
  // that fails after the store accepted the password).
  // Every session of the user ends, but `keepSessionID` when given.
  Status setLocalUserPassword(const store::User& user, std::string_view password,
                              std::string_view keepSessionID = {});
  void passwordChangeError(http::ResponseWriter& w, const http::Request& r, const Error& err);
  // The device owner's reset of the built-in administrator's password,
  // asked for through the cloud service.
  Status resetLocalAdminFromLumoraOwner(std::string_view password);

  // ------------------------------------------------ "/access-control/" endpoints
  void UsersHandler(http::ResponseWriter& w, http::Request& r);
  void UserHandler(http::ResponseWriter& w, http::Request& r);
  void GroupsHandler(http::ResponseWriter& w, http::Request& r);
  void PoliciesHandler(http::ResponseWriter& w, http::Request& r);
  void AuditHandler(http::ResponseWriter& w, http::Request& r);
  void AuditEventHandler(http::ResponseWriter& w, http::Request& r);
  void SessionsHandler(http::ResponseWriter& w, http::Request& r);
  void SessionHandler(http::ResponseWriter& w, http::Request& r);

  // Every handler above by its route path, for the route table.
  std::map<std::string, http::Handler, std::less<>> Handlers();

  // ------------------------------------------------ long-lived connections
  // Ties a connection opened by the request to the caller's login session:
  // closeConnection runs (once, on a task of its own) as soon as that
  // session is no longer active. Returns the stop function (idempotent,
  // callable from any thread); for a caller without a user and a session,
  // in legacy or failed-closed mode, nothing is watched.
  std::function<void()> watchLocalSession(const http::Request& r, std::function<void()> closeConnection);

  // The legacy single-password sessions (legacy mode only).
  LegacyAuth& legacy() { return *legacy_; }

 private:
  // The running session watches (session_watch.cpp), stopped by Close.
  struct WatchSet;
  static std::shared_ptr<WatchSet> NewWatchSet();
  static void StopWatches(WatchSet& watches);

  // The "/access-control/" helpers (manage.cpp, manage_password.cpp).
  // The answer to a refused group change: 409, 404 or 400 with one fixed
  // message, and a "group.change" audit record naming the code.
  void groupError(http::ResponseWriter& w, const http::Request& r, std::string_view id,
                  const Error& error) const;
  // An administrator's reset of another user's password (POST
  // /access-control/users/{id}/password).
  void resetUserPassword(http::ResponseWriter& w, http::Request& r, const std::string& id);

  WebAccessControl(WebAccessControlConfig config, Access access);

  // The common frame of the wrappers (wrappers.cpp): false after answering
  // the request; true when it may go on, with `handOn` holding the copy
  // that carries the caller's identity (empty: the request goes on as it
  // came, an OPTIONS, a loopback call of the open legacy mode or a request
  // whose context holds the principal already).
  bool admit(const Requirement& requirement, http::ResponseWriter& w, const http::Request& r,
             std::optional<http::Request>& handOn) const;
  http::Handler wrap(Requirement requirement, http::Handler next) const;

  WebAccessControlConfig config_;
  std::shared_ptr<foundation::clock::Clock> clock_;
  // The legacy login's failures (no store counts them in that mode), with
  // the same bounds and back-off as the store's.
  store::LoginLimiter legacyLimits_{*clock_};
  Access access_;
  // Shared pointers, so that each part is linked only where it is used.
  std::shared_ptr<LegacyAuth> legacy_;
  std::shared_ptr<webserver::handler_pattern::AccessGate> gate_;
  std::shared_ptr<WatchSet> watches_;
};

// The error a password change returns when the store took the new
// password but the legacy shadow in the preferences could not be written.
extern const Error ErrPasswordShadowSync;

// The request's peer is a loopback address (127.0.0.0/8 or ::1).
bool localCredentialSetup(const http::Request& r);

}  // namespace lumora::access_control::web
