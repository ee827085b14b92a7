// Local sign-in through the runtime's test build as a real process, called
// with libcurl and its cookie engine inside a private network namespace:
// HTTPS trusting the runtime's own CA, plain HTTP from the device itself,
// and 192.0.2.2 as a caller on the network. The access-control mode comes
// from the data directory the runtime starts with: empty (modern), a
// database whose key file is one byte short (failed closed), or no
// database and a directory where the key file belongs (legacy).

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/store.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/parser/parser.hpp"
#include "local_access_harness.hpp"
#include "testing/netns/netns.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::AccessMode;
using ::lumora::integration::Client;
using ::lumora::integration::CreateStore;
using ::lumora::integration::ModeName;
using ::lumora::integration::PrepareDataDir;
using ::lumora::integration::Reply;
using ::lumora::integration::ServingRuntime;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr std::string_view kLegacyDefaultPassword = LUMORA_LEGACY_DEFAULT_PASSWORD;

constexpr std::string_view kUnavailable = "ERR_ACCESS_CONTROL_UNAVAILABLE";
constexpr std::string_view kLegacyAuth = "ERR_LEGACY_AUTH";
constexpr std::string_view kUnauthorized = "ERR_UNAUTHORIZED";
constexpr std::string_view kInvalidCredentials = "ERR_INVALID_CREDENTIALS";
// The reply's body is empty.
constexpr std::string_view kEmptyBody = "<empty>";
// The request reached the route's handler: no refusal of access control.
constexpr long kPasses = -1;

// The number of capability codes of the capability table.
constexpr std::size_t kCapabilityCount = 29;

std::string LoginBody(std::string_view username, std::string_view password, bool remember = false) {
  return json{{"username", username}, {"password", password}, {"rememberMe", remember}}.dump();
}

std::string CSRFHeader(const std::string& token) { return "X-CSRF-Token: " + token; }

// Every member of the permission map has this value.
::testing::AssertionResult AllPermissions(const json& permissions, bool value) {
  if (!permissions.is_object() || permissions.size() != kCapabilityCount)
    return ::testing::AssertionFailure() << "not a map of " << kCapabilityCount << ": " << permissions;
  for (const auto& [code, held] : permissions.items()) {
    if (held != value) return ::testing::AssertionFailure() << code << " is " << held;
  }
  return ::testing::AssertionSuccess();
}

// The members of a JSON object text in the order written are sorted.
::testing::AssertionResult MembersSorted(const std::string& body) {
  const auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!j.is_object()) return ::testing::AssertionFailure() << "not an object: " << body;
  std::string last;
  for (const auto& [name, value] : j.items()) {
    if (name < last) return ::testing::AssertionFailure() << name << " after " << last;
    last = name;
  }
  return ::testing::AssertionSuccess();
}

// The cookie field deletes its cookie.
bool Deletes(const std::string& set_cookie) {
  return set_cookie.find("=; ") != std::string::npos && set_cookie.find("Max-Age=0") != std::string::npos;
}

class LocalAccessRuntime : public ::testing::Test {
 protected:
  void SetUp() override { LUMORA_SKIP_WITHOUT_TEST_NETWORK(); }

  // A runtime in `mode`; fails the test when it does not serve.
  void StartIn(AccessMode mode, const std::vector<std::string>& env = {}) {
    runtime_ = std::make_unique<ServingRuntime>(kExecutable, "local-access-");
    const std::string prepared = PrepareDataDir(mode, runtime_->Data());
    ASSERT_EQ(prepared, "");
    const std::string started = runtime_->Start(env);
    ASSERT_EQ(started, "");
  }

  // A modern runtime over a store made beforehand; the first password.
  std::string StartWithStore(const lumora::access_control::store::LegacyConfig& legacy = {}) {
    runtime_ = std::make_unique<ServingRuntime>(kExecutable, "local-access-");
    std::string error;
    std::string password = CreateStore(runtime_->Data(), legacy, &error);
    EXPECT_EQ(error, "");
    const std::string started = runtime_->Start();
    EXPECT_EQ(started, "");
    return password;
  }

  // Signs the client in; the reply (the test fails unless 200).
  Reply Login(Client& client, std::string_view username, std::string_view password, bool remember = false) {
    Reply r = client.Call("POST", runtime_->Https("/auth/login"), LoginBody(username, password, remember));
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return r;
  }

  std::unique_ptr<ServingRuntime> runtime_;
};

// ---------------------------------------------------------------- the three modes

struct Expect {
  long status;
  std::string_view code;  // the error body's code, kEmptyBody, or "" for any body
};

struct RouteCase {
  std::string_view method;
  std::string_view path;
  std::string_view body;
  Expect modern, failed_closed, legacy;
};

// Anonymous calls from the device itself over HTTPS.
const RouteCase kRouteCases[] = {
    {"GET", "/auth/config", "", {200, ""}, {503, kUnavailable}, {200, ""}},
    {"GET", "/auth/me", "", {200, ""}, {501, kLegacyAuth}, {501, kLegacyAuth}},
    {"GET", "/auth/login", "", {200, ""}, {503, kUnavailable}, {200, ""}},
    {"POST",
     "/auth/login",
     R"({"username":"admin","password":"not-the-password"})",
     {401, kInvalidCredentials},
     {503, kUnavailable},
     {200, ""}},
    {"POST", "/auth/refresh", "", {401, kUnauthorized}, {503, kUnavailable}, {200, kEmptyBody}},
    {"POST", "/auth/activity", "", {401, kUnauthorized}, {503, kUnavailable}, {200, kEmptyBody}},
    {"GET", "/auth/logout", "", {204, kEmptyBody}, {503, kUnavailable}, {200, kEmptyBody}},
    {"GET", "/auth/logout-all", "", {204, kEmptyBody}, {503, kUnavailable}, {200, kEmptyBody}},
    {"GET", "/auth/verify-token", "", {401, kUnauthorized}, {503, kUnavailable}, {200, kEmptyBody}},
    {"POST", "/auth/change-password", "{}", {401, kUnauthorized}, {503, kUnavailable}, {501, kLegacyAuth}},
    // Routes behind the wrappers.
    {"GET", "/access-control/users", "", {401, kUnauthorized}, {503, kUnavailable}, {503, kUnavailable}},
    {"GET", "/device", "", {401, kUnauthorized}, {503, kUnavailable}, {kPasses, ""}},
};

// A method outside each path's list.
const std::pair<std::string_view, std::string_view> kWrongMethods[] = {
    {"POST", "/auth/config"},     {"POST", "/auth/me"},           {"PUT", "/auth/login"},
    {"GET", "/auth/refresh"},     {"GET", "/auth/activity"},      {"POST", "/auth/logout"},
    {"POST", "/auth/logout-all"}, {"POST", "/auth/verify-token"}, {"GET", "/auth/change-password"},
};

const std::string_view kAuthPaths[] = {"/auth/config",     "/auth/me",           "/auth/login",
                                       "/auth/refresh",    "/auth/activity",     "/auth/logout",
                                       "/auth/logout-all", "/auth/verify-token", "/auth/change-password"};

void ExpectReply(const Reply& r, const Expect& e) {
  ASSERT_EQ(r.error, "");
  if (e.status == kPasses) {
    EXPECT_THAT(r.status, ::testing::Not(::testing::AnyOf(401, 403, 503))) << r.body;
    return;
  }
  EXPECT_EQ(r.status, e.status) << r.body;
  if (e.code == kEmptyBody) {
    EXPECT_EQ(r.body, "");
  } else if (!e.code.empty()) {
    EXPECT_EQ(r.Code(), e.code) << r.body;
  }
}

class AuthRoutesByMode : public LocalAccessRuntime, public ::testing::WithParamInterface<AccessMode> {};

TEST_P(AuthRoutesByMode, OptionsAndMethodGatesComeFirstThenTheModeAnswers) {
  const AccessMode mode = GetParam();
  StartIn(mode);
  if (HasFatalFailure()) return;
  auto local = runtime_->LocalClient();

  for (std::string_view path : kAuthPaths) {
    SCOPED_TRACE(path);
    const Reply r = local->Call("OPTIONS", runtime_->Https(path));
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.body, "");
  }
  for (const auto& [method, path] : kWrongMethods) {
    SCOPED_TRACE(std::string(method) + " " + std::string(path));
    EXPECT_EQ(local->Call(std::string(method), runtime_->Https(path)).status, 405);
  }
  for (const RouteCase& c : kRouteCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    // Each call anonymous: a cookie set by one row must not change the next.
    local->ForgetCookies();
    const Expect& e = mode == AccessMode::kModern         ? c.modern
                      : mode == AccessMode::kFailedClosed ? c.failed_closed
                                                          : c.legacy;
    ExpectReply(local->Call(std::string(c.method), runtime_->Https(c.path), std::string(c.body)), e);
  }

  local->ForgetCookies();
  const Reply config = local->Call("GET", runtime_->Https("/auth/config"));
  switch (mode) {
    case AccessMode::kModern: {
      EXPECT_TRUE(MembersSorted(config.body));
      json j = config.Json();
      for (const char* member : {"capabilities", "csrfToken", "defaultCredentials", "initialCredentials",
                                 "policies", "registered", "settingsRequireAuth"}) {
        EXPECT_TRUE(j.contains(member)) << member;
      }
      EXPECT_EQ(j.size(), 7u) << config.body;
      EXPECT_EQ(j.value("initialCredentials", false), true);
      EXPECT_EQ(j.value("registered", true), false);
      EXPECT_EQ(j.value("settingsRequireAuth", false), true) << "a new store protects everything";
      const std::string token = j.value("csrfToken", "");
      EXPECT_EQ(token.size(), 32u);
      // The CSRF cookie: readable by the page, Secure over HTTPS, set once.
      const std::string cookie = config.SetCookie("x-csrf-token");
      EXPECT_THAT(cookie, HasSubstr("x-csrf-token=" + token + ";"));
      EXPECT_THAT(cookie, HasSubstr("; Secure"));
      EXPECT_THAT(cookie, HasSubstr("; SameSite=Strict"));
      EXPECT_THAT(cookie, Not(HasSubstr("HttpOnly")));
      const Reply again = local->Call("GET", runtime_->Https("/auth/config"));
      EXPECT_EQ(again.SetCookies().size(), 0u) << "a usable token is kept";
      EXPECT_EQ(again.Json().value("csrfToken", ""), token);
      // GET "/auth/login" reports the same configuration.
      EXPECT_EQ(local->Call("GET", runtime_->Https("/auth/login")).Json(), again.Json());
      break;
    }
    case AccessMode::kFailedClosed:
      EXPECT_EQ(config.body,
                R"({"code":"ERR_ACCESS_CONTROL_UNAVAILABLE","message":"Local access control is unavailable"})"
                "\n");
      EXPECT_THAT(runtime_->process().Output(), HasSubstr("Unable to initialize local access control"));
      break;
    case AccessMode::kLegacy: {
      EXPECT_EQ(config.body, R"({"legacy":true,"registered":false,"settingsRequireAuth":false})"
                             "\n");
      EXPECT_EQ(local->Call("GET", runtime_->Https("/auth/login")).body, R"({"settingsRequireAuth":false})"
                                                                         "\n");
      // Without a settings password the legacy login takes any password
      // and sets its two cookies (SameSite Lax).
      const Reply login = local->Call("POST", runtime_->Https("/auth/login"), R"({"password":"anything"})");
      EXPECT_EQ(login.status, 200) << login.body;
      EXPECT_TRUE(login.Json().contains("token")) << login.body;
      for (const char* name : {"x-access-token", "x-refresh-token"}) {
        const std::string c = login.SetCookie(name);
        EXPECT_THAT(c, HasSubstr("; HttpOnly")) << name;
        EXPECT_THAT(c, HasSubstr("; SameSite=Lax")) << name;
      }
      // Protected routes then serve the device itself only.
      auto remote = runtime_->RemoteClient();
      const Reply far = remote->Call("GET", runtime_->Https("/device"));
      EXPECT_EQ(far.status, 403) << far.error << far.body;
      EXPECT_EQ(far.Code(), "ERR_PERMISSION_DENIED");
      break;
    }
  }
  EXPECT_TRUE(runtime_->process().Signal(SIGTERM));
  EXPECT_EQ(runtime_->process().AwaitExit(), 0) << runtime_->process().Output();

  if (mode == AccessMode::kModern) {
    // The first start wrote the older settings' shadow: a password is
    // required, and it is the generated one.
    auto password = lumora::access_control::store::ReadInitialAdminPassword(runtime_->Data().string());
    ASSERT_TRUE(password) << password.error().message();
    auto prefs = lumora::foundation::parser::ReadEnvFile((runtime_->Data() / ".preferences.env").string());
    ASSERT_TRUE(prefs) << prefs.error().message();
    EXPECT_EQ((*prefs)["SETTINGS_REQUIRE_AUTH"], "true");
    EXPECT_TRUE(lumora::foundation::crypto::CheckPasswordHash(*password, (*prefs)["SETTINGS_PASSWORD"]));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AuthRoutesByMode,
                         ::testing::Values(AccessMode::kModern, AccessMode::kFailedClosed,
                                           AccessMode::kLegacy),
                         [](const ::testing::TestParamInfo<AccessMode>& mode) {
                           std::string name(ModeName(mode.param));
                           std::erase(name, '-');
                           return name;
                         });

// ---------------------------------------------------------------- sign-in

TEST_F(LocalAccessRuntime, FirstPasswordSignsInFromTheDeviceAndFromTheNetwork) {
  const std::string password = StartWithStore();
  ASSERT_FALSE(password.empty());

  // From the device over HTTPS, with a blank user name: the administrator.
  auto local = runtime_->LocalClient();
  const Reply login = Login(*local, "  ", password);
  json j = login.Json();
  EXPECT_TRUE(MembersSorted(login.body));
  EXPECT_EQ(j["user"].value("username", ""), "admin");
  EXPECT_FALSE(j["user"].contains("passwordHash")) << login.body;
  EXPECT_TRUE(AllPermissions(j["permissions"], true));
  EXPECT_EQ(j.value("rememberMe", true), false);
  EXPECT_EQ(j["expiring"], j["session"]["accessExpiresAt"]);
  EXPECT_EQ(j.value("csrfToken", "").size(), 32u);
  const std::string access = login.SetCookie("x-access-token");
  const std::string refresh = login.SetCookie("x-refresh-token");
  for (const std::string& c : {access, refresh}) {
    EXPECT_THAT(c, HasSubstr("; HttpOnly"));
    EXPECT_THAT(c, HasSubstr("; Secure"));
    EXPECT_THAT(c, HasSubstr("; SameSite=Strict"));
  }
  EXPECT_THAT(access, HasSubstr("; Expires="));
  const auto access_cookie = local->Cookie("x-access-token");
  ASSERT_TRUE(access_cookie);
  EXPECT_TRUE(access_cookie->http_only && access_cookie->secure);
  const auto access_life = std::chrono::seconds(access_cookie->expires - std::time(nullptr));
  EXPECT_GT(access_life, 14min) << "the access cookie ends with the access token";
  EXPECT_LE(access_life, 15min);
  EXPECT_THAT(refresh, Not(HasSubstr("Expires="))) << "without remember-me: a browser-session cookie";

  const Reply me = local->Call("GET", runtime_->Https("/auth/me"));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.Header("cache-control"), "no-store");
  EXPECT_EQ(me.Json().value("authenticated", false), true) << me.body;
  EXPECT_EQ(me.Json()["session"]["id"], j["session"]["id"]);
  const Reply verify = local->Call("GET", runtime_->Https("/auth/verify-token"));
  EXPECT_EQ(verify.status, 200) << verify.body;
  EXPECT_EQ(verify.Json()["user"].value("username", ""), "admin");

  // From the network, remembered: the refresh cookie lives a year.
  auto remote = runtime_->RemoteClient();
  const Reply far = Login(*remote, "admin", password, /*remember=*/true);
  EXPECT_TRUE(AllPermissions(far.Json()["permissions"], true));
  const auto remembered = remote->Cookie("x-refresh-token");
  ASSERT_TRUE(remembered);
  const auto lifetime = std::chrono::seconds(remembered->expires - std::time(nullptr));
  EXPECT_GT(lifetime, std::chrono::hours(24 * 364));
  EXPECT_LT(lifetime, std::chrono::hours(24 * 366));

  // From the device over plain HTTP: the local cookies, without Secure.
  auto plain = runtime_->LocalClient();
  const Reply plain_login = plain->Call("POST", runtime_->Http("/auth/login"), LoginBody("admin", password));
  EXPECT_EQ(plain_login.status, 200) << plain_login.body;
  for (const char* name : {"x-local-access-token", "x-local-refresh-token", "x-local-csrf-token"}) {
    const std::string c = plain_login.SetCookie(name);
    EXPECT_THAT(c, HasSubstr(std::string(name) + "=")) << name;
    EXPECT_THAT(c, Not(HasSubstr("Secure"))) << name;
  }
  EXPECT_EQ(plain_login.SetCookie("x-access-token"), "");
  EXPECT_EQ(plain->Call("GET", runtime_->Http("/auth/me")).Json().value("authenticated", false), true);
  // The plain-HTTP login is not a login over HTTPS.
  EXPECT_EQ(plain->Call("GET", runtime_->Https("/auth/me")).Json().value("authenticated", true), false);
}

TEST_F(LocalAccessRuntime, AnAccountThatMustChangeItsPasswordDoesSoFromTheDeviceOnly) {
  // A store seeded from the older single-password settings with the
  // factory-default password: the administrator must replace it.
  auto hash = lumora::foundation::crypto::HashPassword(kLegacyDefaultPassword);
  ASSERT_TRUE(hash);
  StartWithStore({.RequireAuth = true, .PasswordHash = *hash});

  auto remote = runtime_->RemoteClient();
  const Reply refused =
      remote->Call("POST", runtime_->Https("/auth/login"), LoginBody("admin", kLegacyDefaultPassword));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.Code(), "ERR_PASSWORD_CHANGE_LOCAL_ONLY");
  EXPECT_EQ(refused.SetCookie("x-access-token"), "") << "no session from the network";

  auto local = runtime_->LocalClient();
  const Reply login = Login(*local, "admin", kLegacyDefaultPassword);
  json j = login.Json();
  EXPECT_TRUE(AllPermissions(j["permissions"], false)) << "a restricted account holds nothing";
  EXPECT_EQ(j["user"].value("mustChangePassword", false), true);
  const std::string csrf = j.value("csrfToken", "");
  const auto restricted_access = local->Cookie("x-access-token");
  ASSERT_TRUE(restricted_access);

  const Reply blocked = local->Call("GET", runtime_->Https("/access-control/users"));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.Code(), "ERR_PASSWORD_CHANGE_REQUIRED");
  EXPECT_EQ(local->Call("GET", runtime_->Https("/auth/me")).status, 200);

  const std::string fresh = "Fresh-Passw0rd!42";
  const json change = {{"currentPassword", kLegacyDefaultPassword}, {"newPassword", fresh}};
  const Reply changed =
      local->Call("POST", runtime_->Https("/auth/change-password"), change.dump(), {CSRFHeader(csrf)});
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Json(), json({{"changed", true}}));
  EXPECT_TRUE(Deletes(changed.SetCookie("x-access-token"))) << changed.SetCookie("x-access-token");
  EXPECT_TRUE(Deletes(changed.SetCookie("x-refresh-token")));
  // The change ended the session.
  auto holder = runtime_->LocalClient();
  EXPECT_EQ(holder
                ->Call("GET", runtime_->Https("/auth/verify-token"), "",
                       {"x-access-token: " + restricted_access->value})
                .status,
            401);

  // The new password signs in from anywhere, with every right.
  const Reply far = Login(*remote, "admin", fresh);
  EXPECT_TRUE(AllPermissions(far.Json()["permissions"], true));
  EXPECT_EQ(far.Json()["user"].value("mustChangePassword", true), false);
  // The older settings keep the same password for a later legacy start.
  auto prefs = lumora::foundation::parser::ReadEnvFile((runtime_->Data() / ".preferences.env").string());
  ASSERT_TRUE(prefs) << prefs.error().message();
  EXPECT_EQ((*prefs)["SETTINGS_REQUIRE_AUTH"], "true");
  EXPECT_TRUE(lumora::foundation::crypto::CheckPasswordHash(fresh, (*prefs)["SETTINGS_PASSWORD"]));
}

TEST_F(LocalAccessRuntime, TheLimiterCountsFailuresPerPeerAndThenBlocksEvenTheRightPassword) {
  const std::string password = StartWithStore();
  ASSERT_FALSE(password.empty());
  auto remote = runtime_->RemoteClient();
  for (int attempt = 1; attempt <= 6; ++attempt) {
    const Reply r =
        remote->Call("POST", runtime_->Https("/auth/login"), LoginBody("admin", "wrong-password"));
    EXPECT_EQ(r.status, 401) << "attempt " << attempt << ": " << r.body;
    EXPECT_EQ(r.Code(), kInvalidCredentials);
  }
  // The same name written otherwise falls on the same entry.
  for (std::string_view name : {"admin", " ADMIN "}) {
    const Reply blocked = remote->Call("POST", runtime_->Https("/auth/login"), LoginBody(name, password));
    EXPECT_EQ(blocked.status, 429) << name << ": " << blocked.body;
    EXPECT_EQ(blocked.Code(), "ERR_LOGIN_RATE_LIMIT");
    const int retry = std::atoi(blocked.Header("retry-after").c_str());
    EXPECT_GE(retry, 1) << blocked.Header("retry-after");
    EXPECT_LE(retry, 60);
    EXPECT_EQ(blocked.SetCookie("x-access-token"), "");
  }
  // The key is the TCP peer: the device itself is not blocked.
  auto local = runtime_->LocalClient();
  Login(*local, "admin", password);
}

TEST_F(LocalAccessRuntime, RefreshRotatesOnceAndLogoutEndsOneOrAllSessions) {
  const std::string password = StartWithStore();
  ASSERT_FALSE(password.empty());
  auto local = runtime_->LocalClient();
  const Reply login = Login(*local, "admin", password);
  const std::string session_id = login.Json()["session"].value("id", "");
  const auto first_refresh = local->Cookie("x-refresh-token");
  const auto first_access = local->Cookie("x-access-token");
  ASSERT_TRUE(first_refresh && first_access);

  const Reply refreshed = local->Call("POST", runtime_->Https("/auth/refresh"));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.Json()["session"].value("id", ""), session_id) << "the same session, rotated";
  EXPECT_EQ(refreshed.SetCookie("x-csrf-token"), "") << "a usable CSRF cookie is kept";
  const auto second_refresh = local->Cookie("x-refresh-token");
  ASSERT_TRUE(second_refresh);
  EXPECT_NE(second_refresh->value, first_refresh->value);
  EXPECT_NE(local->Cookie("x-access-token")->value, first_access->value);

  // The rotated-out refresh token, presented again by someone else.
  auto replay = runtime_->LocalClient();
  replay->PutCookie("localhost", "x-refresh-token", first_refresh->value);
  const Reply reused = replay->Call("POST", runtime_->Https("/auth/refresh"));
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.Json().value("message", ""), "Session expired") << reused.body;
  EXPECT_TRUE(Deletes(reused.SetCookie("x-access-token")));
  EXPECT_TRUE(Deletes(reused.SetCookie("x-refresh-token")));

  // Two fresh sessions, one on the device and one on the network.
  auto a = runtime_->LocalClient();
  auto b = runtime_->RemoteClient();
  const std::string csrf = Login(*a, "admin", password).Json().value("csrfToken", "");
  Login(*b, "admin", password);
  EXPECT_EQ(a->Call("POST", runtime_->Https("/auth/activity"), "", {CSRFHeader(csrf)}).status, 204);
  const std::string a_access = a->Cookie("x-access-token")->value;

  const Reply logout = a->Call("GET", runtime_->Https("/auth/logout"));
  EXPECT_EQ(logout.status, 204) << logout.body;
  for (const char* name : {"x-access-token", "x-refresh-token", "x-csrf-token"}) {
    EXPECT_TRUE(Deletes(logout.SetCookie(name))) << name << ": " << logout.SetCookie(name);
  }
  // The token of the ended session no longer verifies; the other does.
  auto holder = runtime_->LocalClient();
  EXPECT_EQ(
      holder->Call("GET", runtime_->Https("/auth/verify-token"), "", {"x-access-token: " + a_access}).status,
      401);
  EXPECT_EQ(b->Call("GET", runtime_->Https("/auth/verify-token")).status, 200);

  // Logout-all from the device ends the network's session too.
  Login(*a, "admin", password);
  EXPECT_EQ(a->Call("GET", runtime_->Https("/auth/logout-all")).status, 204);
  EXPECT_EQ(b->Call("GET", runtime_->Https("/auth/verify-token")).status, 401);
}

// ---------------------------------------------------------------- wrapped routes

TEST_F(LocalAccessRuntime, WrappedRoutesRefuseByIdentityAndCapabilityThenCheckTheRequestToken) {
  const std::string password = StartWithStore();
  ASSERT_FALSE(password.empty());
  const std::string users = runtime_->Https("/access-control/users");

  auto anonymous = runtime_->RemoteClient();
  const Reply nobody = anonymous->Call("GET", users);
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.Code(), kUnauthorized);

  auto admin = runtime_->RemoteClient();
  const std::string csrf = Login(*admin, "admin", password).Json().value("csrfToken", "");
  EXPECT_EQ(admin->Call("GET", users).status, 200);

  // The double submit on a state-changing call: no header, a wrong one,
  // the right one.
  std::string wrong = csrf;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  for (const auto& headers : {std::vector<std::string>{}, std::vector<std::string>{CSRFHeader(wrong)}}) {
    const Reply refused = admin->Call("POST", runtime_->Https("/auth/activity"), "", headers);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.Code(), "ERR_CSRF") << refused.body;
  }
  EXPECT_EQ(admin->Call("POST", runtime_->Https("/auth/activity"), "", {CSRFHeader(csrf)}).status, 204);

  // A signed-in user without the capability: 403, and the capability
  // refusal comes before the CSRF check.
  const json viewer = {{"username", "viewer"},
                       {"displayName", "Viewer"},
                       {"password", "View3r-Passw0rd!"},
                       {"permissions", {{"runtime.status.view", true}}},
                       {"groupId", ""}};
  const Reply created = admin->Call("POST", users, viewer.dump(), {CSRFHeader(csrf)});
  ASSERT_EQ(created.status, 201) << created.body;
  auto other = runtime_->LocalClient();
  Login(*other, "viewer", "View3r-Passw0rd!");
  for (const std::string method : {"GET", "POST"}) {
    const Reply denied = other->Call(method, users, method == "POST" ? viewer.dump() : "");
    EXPECT_EQ(denied.status, 403) << method;
    EXPECT_EQ(denied.Code(), "ERR_PERMISSION_DENIED") << method << ": " << denied.body;
  }
  EXPECT_THAT(other->Call("GET", runtime_->Https("/device")).status, Not(::testing::AnyOf(401, 403, 503)))
      << "the viewer's capability admits it";
}

// ---------------------------------------------------------------- bad input and cookie profiles

TEST_F(LocalAccessRuntime, BadBodiesAndForgedTokensAreRefusedAndTheRuntimeGoesOn) {
  StartIn(AccessMode::kModern);
  if (HasFatalFailure()) return;
  auto client = runtime_->RemoteClient();
  const std::string login = runtime_->Https("/auth/login");

  struct BadBody {
    std::string_view what;
    std::string body;
  };
  const BadBody bad[] = {{"not JSON", "username=admin"},
                         {"wrong types", R"({"username":5,"password":true})"},
                         {"truncated", R"({"username":"admin","pass)"}};
  for (const BadBody& b : bad) {
    const Reply r = client->Call("POST", login, b.body);
    EXPECT_EQ(r.status, 400) << b.what << ": " << r.body;
    EXPECT_EQ(r.Json(), json({{"code", "ERR_INVALID_REQUEST"}, {"message", "Invalid login request"}}))
        << b.what;
  }
  // Far over the body limits: refused before the handler reads it.
  // The server may close the connection while the client is still
  // sending; a reply, when one comes, is a refusal.
  const Reply huge = client->Call("POST", login, R"({"username":")" + std::string(2u << 20, 'a') + "\"}");
  if (huge.error.empty()) {
    EXPECT_THAT(huge.status, ::testing::AnyOf(400, 413)) << huge.body;
  }

  // Tokens that do not verify leave the caller anonymous.
  const std::string none_alg = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzaWQiOiJ4In0.";
  for (const std::string& token :
       {std::string("garbage"), none_alg, std::string(4000, 'x'), std::string("%00;=")}) {
    SCOPED_TRACE(token.substr(0, 20));
    const std::vector<std::string> headers = {
        "Cookie: x-access-token=" + token + "; x-refresh-token=" + token, "x-access-token: " + token};
    const Reply me = client->Call("GET", runtime_->Https("/auth/me"), "", headers);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.Json().value("authenticated", true), false) << me.body;
    EXPECT_EQ(client->Call("GET", runtime_->Https("/access-control/users"), "", headers).status, 401);
    EXPECT_EQ(client->Call("POST", runtime_->Https("/auth/refresh"), "", headers).status, 401);
  }
  EXPECT_EQ(client->Call("GET", runtime_->Https("/auth/config")).status, 200) << "still serving";
}

TEST_F(LocalAccessRuntime, OnlyTheDevicesOwnPlainAddressTakesTheLocalCookieProfile) {
  // Plain HTTP on the main port for everybody, so that the Host decides.
  StartIn(AccessMode::kModern, {"SSL_ENABLED=false"});
  if (HasFatalFailure()) return;
  const std::string port = std::to_string(runtime_->port());
  const std::string other_port = std::to_string(runtime_->port() == 65535 ? 1 : runtime_->port() + 1);
  struct HostCase {
    std::string host;
    bool local;
  };
  const HostCase cases[] = {{"localhost:" + port, true}, {"LocalHost:" + port, true},
                            {"127.0.0.1:" + port, true}, {"localhost:" + other_port, false},
                            {"localhost", false},        {"device.example:" + port, false}};
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = runtime_->LocalClient();
    const Reply r = client->Call("GET", "http://127.0.0.1:" + port + "/auth/config", "", {"Host: " + c.host});
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    const std::string token = r.Json().value("csrfToken", "");
    if (c.local) {
      EXPECT_THAT(r.SetCookie("x-local-csrf-token"), HasSubstr("x-local-csrf-token=" + token));
      EXPECT_THAT(r.SetCookie("x-local-csrf-token"), Not(HasSubstr("Secure")));
      EXPECT_EQ(r.SetCookie("x-csrf-token"), "");
    } else {
      EXPECT_THAT(r.SetCookie("x-csrf-token"), HasSubstr("x-csrf-token=" + token));
      EXPECT_THAT(r.SetCookie("x-csrf-token"), HasSubstr("; Secure"));
      EXPECT_EQ(r.SetCookie("x-local-csrf-token"), "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  curl_global_cleanup();
  return rc;
}
