#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/password/detail/gate.hpp"
#include "access_control/password/password.hpp"
#include "access_control/store/capabilities.hpp"
#include "access_control/web/cookies.hpp"
#include "access_control/web/tests/login_fixture.hpp"
#include "access_control/web/web_access_control.hpp"

namespace lumora::access_control::web::testing_login {
namespace {

// RFC 3339 in UTC with up to nine fraction digits.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");

std::vector<std::string> Keys(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The member names in the order they were written.
std::vector<std::string> WrittenOrder(std::string_view text) {
  std::vector<std::string> out;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

void ExpectSessionObject(const nlohmann::json& s) {
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"accessExpiresAt", "createdAt", "expiresAt", "id",
                                               "lastUsedAt", "rememberMe"}));
  for (const char* member : {"accessExpiresAt", "createdAt", "expiresAt", "lastUsedAt"}) {
    EXPECT_TRUE(std::regex_match(s.value(member, std::string()), kTime)) << member << ": " << s[member];
  }
}

class LoginTest : public LoginFixture {};

TEST_F(LoginTest, LoginSetsTheCookiesOfTheRequestsProfile) {
  const store::User alice = MakeUser("alice", {{"routing.manage", true}});
  struct Case {
    const char* what;
    bool local;
    bool remember;
  };
  const std::vector<Case> cases = {
      {"https, browser session", false, false},
      {"https, remember me", false, true},
      {"local plain http, browser session", true, false},
      {"local plain http, remember me", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string remote = c.local ? "127.0.0.1:50000" : "192.0.2.2:40000";
    auto w = Login("alice", kUserPassword, c.remember, remote, c.local);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    const authCookieProfile p = c.local ? kLocalCookieProfile : kCookieProfile;
    auto cookies = CookiesOf(w);
    ASSERT_TRUE(cookies.count(std::string(p.access)) && cookies.count(std::string(p.refresh)) &&
                cookies.count(std::string(p.csrf)));
    for (std::string_view name : {p.access, p.refresh}) {
      const SetCookie& cookie = cookies[std::string(name)];
      EXPECT_TRUE(cookie.Has("HttpOnly")) << name;
      EXPECT_TRUE(cookie.Has("SameSite=Strict")) << name;
      EXPECT_EQ(cookie.Has("Secure"), !c.local) << name;
    }
    EXPECT_TRUE(cookies[std::string(p.access)].Has("Expires="));
    EXPECT_EQ(cookies[std::string(p.refresh)].Has("Expires="), c.remember);
    EXPECT_FALSE(cookies[std::string(p.csrf)].Has("HttpOnly"));

    const nlohmann::json j = BodyOf(w);
    EXPECT_EQ(WrittenOrder(w.body()), (std::vector<std::string>{"csrfToken", "expiring", "permissions",
                                                                "rememberMe", "session", "user"}));
    EXPECT_EQ(j["csrfToken"], cookies[std::string(p.csrf)].value);
    EXPECT_EQ(j["csrfToken"].get<std::string>().size(), kCSRFTokenLength);
    EXPECT_EQ(j["rememberMe"], c.remember);
    ExpectSessionObject(j["session"]);
    EXPECT_EQ(j["expiring"], j["session"]["accessExpiresAt"]);
    EXPECT_EQ(j["session"]["rememberMe"], c.remember);
    EXPECT_EQ(j["user"]["username"], "alice");
    EXPECT_EQ(j["user"]["id"], alice.ID);
    EXPECT_FALSE(j["user"].contains("passwordHash"));
    EXPECT_TRUE(j["user"].contains("lastLoginAt"));
    ASSERT_EQ(j["permissions"].size(), store::CapabilityDefinitions.size());
    EXPECT_EQ(j["permissions"]["routing.manage"], true);
    EXPECT_EQ(j["permissions"]["network.manage"], false);

    // The tokens are the new session's.
    auto verified = st().VerifyAccess(cookies[std::string(p.access)].value, clock_->WallNow());
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->second.ID, j["session"]["id"]);
    auto refreshed = st().Refresh(cookies[std::string(p.refresh)].value, clock_->WallNow());
    ASSERT_TRUE(refreshed);
    if (c.remember) {
      EXPECT_EQ(refreshed->first.Session.ExpiresAt - refreshed->first.Session.CreatedAt,
                std::chrono::hours(24 * 365));
    }
    const store::AuditEvent login = LastAudit("auth.login");
    EXPECT_EQ(login.Result, "success");
    EXPECT_EQ(login.Resource, alice.ID);
    EXPECT_EQ(login.ActorUsername, "alice");
    EXPECT_EQ(login.SourceIP, c.local ? "127.0.0.1" : "192.0.2.2");
    // The next case's audit record is the newer one.
    clock_->Advance(1s);
  }
}

TEST_F(LoginTest, BlankNameSignsInTheAdministrator) {
  for (const char* name : {"", "   ", "\t"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto w = Login(name, admin_password_);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(BodyOf(w)["user"]["username"], "admin");
  }
}

TEST_F(LoginTest, SixthFailureIsRefusedThenTheKeyIsBlockedEvenForTheRightPassword) {
  MakeUser("alice");
  for (int i = 1; i <= 6; ++i) {
    auto w = Login("alice", "wrong password", false);
    ASSERT_EQ(w.status(), 401) << "failure " << i << ": " << w.body();
    EXPECT_EQ(BodyOf(w), (nlohmann::json{{"code", "ERR_INVALID_CREDENTIALS"},
                                         {"message", "Invalid username or password"}}));
  }
  const std::size_t audits = Audit().size();
  clock_->Advance(1500ms);
  for (std::string_view password : {std::string_view("wrong password"), kUserPassword}) {
    auto w = Login("alice", password);
    ASSERT_EQ(w.status(), 429) << w.body();
    EXPECT_EQ(BodyOf(w),
              (nlohmann::json{{"code", "ERR_LOGIN_RATE_LIMIT"}, {"message", "Too many login attempts"}}));
    // The 60 s block, 1.5 s of it gone, rounded down.
    EXPECT_EQ(w.headers().Get("Retry-After"), "58");
    EXPECT_TRUE(CookiesOf(w).empty());
  }
  EXPECT_EQ(Audit().size(), audits) << "a blocked attempt writes no audit record";

  // Every spelling of the name from that address falls on the same entry;
  // another address has its own.
  for (std::string_view name : {"ALICE", " alice ", "\u00a0Alice", "alice\u3000"}) {
    EXPECT_EQ(Login(name, kUserPassword).status(), 429) << name;
  }
  EXPECT_EQ(Login("alice", kUserPassword, false, "192.0.2.3:40000").status(), 200);
  EXPECT_EQ(Login("alice", kUserPassword, false, "[2001:db8::2]:40000").status(), 200);

  bool found_denied = false;
  for (const auto& e : Audit()) {
    if (e.Action == "auth.login" && e.Result == "denied") {
      found_denied = true;
      EXPECT_EQ(e.Resource, "alice");
      EXPECT_EQ(e.Reason, "invalid credentials");
      EXPECT_EQ(e.SourceIP, "192.0.2.2");
      EXPECT_TRUE(e.ActorUserID.empty());
    }
  }
  EXPECT_TRUE(found_denied);

  // Once the block has run out the right password works and clears the
  // count, so five new failures block nothing.
  clock_->Advance(59s);
  ASSERT_EQ(Login("alice", kUserPassword).status(), 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Login("alice", "wrong password").status(), 401);
  EXPECT_EQ(Login("alice", kUserPassword).status(), 200);
}

TEST_F(LoginTest, TheLimiterKeyIsTheTcpPeerAndTheAdministratorsName) {
  // Blank names and "ADMIN" count against "admin"; a forwarding header does
  // not move the key.
  for (int i = 0; i < 6; ++i) {
    http::Request r = Request("POST", "/auth/login", LoginBody(i % 2 ? "" : "ADMIN", "wrong password"));
    r.headers.Set("X-Forwarded-For", "198.51.100." + std::to_string(i));
    http::BufferedResponse w;
    la_->modernLogin(w, r);
    ASSERT_EQ(w.status(), 401);
  }
  EXPECT_TRUE(st().CheckLoginLimit("192.0.2.2:admin", clock_->Now()).blocked);
  EXPECT_EQ(Login(" ", admin_password_).status(), 429);
  EXPECT_EQ(Login("admin", admin_password_, false, "127.0.0.1:1", true).status(), 200);
}

TEST_F(LoginTest, AnAttemptQueuedForAHashingSlotMeetsABlockSetWhileItWaited) {
  MakeUser("alice");
  std::vector<password::detail::ComputeGate::Pass> held;
  for (int i = 0; i < password::kMaxConcurrentArgon2; ++i)
    held.push_back(password::detail::Argon2Gate().Enter());
  auto login = std::async(std::launch::async, [this] { return Login("alice", kUserPassword); });
  // It passed the first check and waits for a slot.
  ASSERT_EQ(login.wait_for(200ms), std::future_status::timeout);
  for (int i = 0; i < 6; ++i) st().RecordLoginFailure("192.0.2.2:alice", clock_->Now());
  held.clear();
  ASSERT_EQ(login.wait_for(30s), std::future_status::ready);
  http::BufferedResponse w = login.get();
  EXPECT_EQ(w.status(), 429) << w.body();
  // Not counted as a failure: the block is still the first one's.
  EXPECT_EQ(w.headers().Get("Retry-After"), "60");
  EXPECT_TRUE(CookiesOf(w).empty());
}

TEST_F(LoginTest, AnAccountThatMustChangeItsPasswordSignsInOnlyOnTheDevice) {
  RestrictAdmin();
  // A public capability, which a restricted account still does not hold.
  ASSERT_TRUE(st().SetPolicies({{"runtime.status.view", true, false}}));
  for (std::string remote : {"127.0.0.1:50000", "[::1]:50000"}) {
    SCOPED_TRACE(remote);
    auto w = Login("admin", store::detail::kLegacyDefaultPassword, false, remote);
    ASSERT_EQ(w.status(), 200) << w.body();
    const nlohmann::json j = BodyOf(w);
    EXPECT_EQ(j["user"]["mustChangePassword"], true);
    ASSERT_EQ(j["permissions"].size(), store::CapabilityDefinitions.size());
    for (const auto& [code, held] : j["permissions"].items()) EXPECT_EQ(held, false) << code;
  }
  const auto admin = *st().UserByUsername("admin");
  const std::size_t sessions = st().Sessions(admin.ID)->size();
  ASSERT_EQ(sessions, 2u);

  // Failures from the LAN address first: a correct login clears them even
  // though it is then refused.
  for (int i = 0; i < 4; ++i) Login("admin", "wrong password");
  for (int i = 0; i < 3; ++i) {
    auto w = Login("admin", store::detail::kLegacyDefaultPassword);
    ASSERT_EQ(w.status(), 403) << w.body();
    EXPECT_EQ(BodyOf(w), (nlohmann::json{{"code", "ERR_PASSWORD_CHANGE_LOCAL_ONLY"},
                                         {"message",
                                          "Replace the default password locally or use device-owner "
                                          "recovery in the lumora"}}));
    EXPECT_TRUE(CookiesOf(w).empty());
  }
  EXPECT_EQ(st().Sessions(admin.ID)->size(), sessions);
  EXPECT_FALSE(st().CheckLoginLimit("192.0.2.2:admin", clock_->Now()).blocked);
  for (int i = 0; i < 5; ++i) Login("admin", "wrong password");
  EXPECT_FALSE(st().CheckLoginLimit("192.0.2.2:admin", clock_->Now()).blocked);
}

TEST_F(LoginTest, BadLoginBodiesAreRefused) {
  MakeUser("alice");
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "username=alice&password=x"},
      {"truncated", R"({"username":"alice")"},
      {"array", R"(["alice","x"])"},
      {"string", R"("alice")"},
      {"name is a number", R"({"username":1,"password":"x"})"},
      {"password is an object", R"({"username":"alice","password":{}})"},
      {"rememberMe is a string", R"({"username":"alice","password":"x","rememberMe":"yes"})"},
      {"over 1 MiB", R"({"username":"alice","password":")" + std::string(1 << 20, 'a') + R"("})"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Request("POST", "/auth/login", c.body);
    http::BufferedResponse w;
    la_->modernLogin(w, r);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(BodyOf(w),
              (nlohmann::json{{"code", "ERR_INVALID_REQUEST"}, {"message", "Invalid login request"}}));
  }
  // Member names match without regard to case; unknown ones are ignored.
  http::Request r =
      Request("POST", "/auth/login",
              nlohmann::json{{"USERNAME", "alice"}, {"Password", kUserPassword}, {"x", 1}}.dump());
  http::BufferedResponse w;
  la_->modernLogin(w, r);
  EXPECT_EQ(w.status(), 200) << w.body();
}

TEST_F(LoginTest, RefreshRotatesTheTokensOnce) {
  MakeUser("alice", {{"routing.manage", true}});
  const auto [access, refresh] = SignIn("alice", kUserPassword, true);
  clock_->Advance(10min);

  http::Request r = Request("POST", "/auth/refresh");
  AddCookie(r, "x-refresh-token", refresh);
  const std::string csrf(32, 'c');
  AddCookie(r, "x-csrf-token", csrf);
  http::BufferedResponse w;
  la_->modernRefresh(w, r);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto cookies = CookiesOf(w);
  EXPECT_NE(cookies["x-access-token"].value, access);
  EXPECT_NE(cookies["x-refresh-token"].value, refresh);
  EXPECT_TRUE(cookies["x-refresh-token"].Has("Expires="));
  EXPECT_FALSE(cookies.count("x-csrf-token")) << "a usable CSRF cookie is kept";
  const nlohmann::json j = BodyOf(w);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"csrfToken", "expiring", "permissions", "rememberMe",
                                               "session", "user"}));
  EXPECT_EQ(j["csrfToken"], csrf);
  EXPECT_EQ(j["rememberMe"], true);
  EXPECT_EQ(j["user"]["username"], "alice");
  EXPECT_EQ(j["permissions"]["routing.manage"], true);
  ExpectSessionObject(j["session"]);
  EXPECT_EQ(j["expiring"], j["session"]["accessExpiresAt"]);
  EXPECT_FALSE(st().VerifyAccess(access, clock_->WallNow())) << "the old access token ends";
  EXPECT_TRUE(st().VerifyAccess(cookies["x-access-token"].value, clock_->WallNow()));

  // Refused refreshes clear both cookies.
  struct Case {
    const char* what;
    std::string cookie;  // "" = no refresh cookie
    std::string message;
  };
  const std::vector<Case> cases = {
      {"reused token", refresh, "Session expired"},
      {"random token", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Session expired"},
      {"garbage", "%%%not a token", "Session expired"},
      {"the access token", cookies["x-access-token"].value, "Session expired"},
      {"no cookie", "", "Refresh token is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request again = Request("POST", "/auth/refresh");
    if (!c.cookie.empty()) AddCookie(again, "x-refresh-token", c.cookie);
    http::BufferedResponse refused;
    la_->modernRefresh(refused, again);
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(BodyOf(refused), (nlohmann::json{{"code", "ERR_UNAUTHORIZED"}, {"message", c.message}}));
    auto cleared = CookiesOf(refused);
    for (const char* name : {"x-access-token", "x-refresh-token"}) {
      ASSERT_TRUE(cleared.count(name)) << name;
      EXPECT_TRUE(cleared[name].value.empty());
      EXPECT_TRUE(cleared[name].Has("Max-Age=0"));
    }
  }
  // The refresh cookie of the other profile does not count.
  http::Request local = Request("POST", "/auth/refresh", "", "127.0.0.1:1", true);
  AddCookie(local, "x-refresh-token", cookies["x-refresh-token"].value);
  http::BufferedResponse missing;
  la_->modernRefresh(missing, local);
  EXPECT_EQ(BodyOf(missing)["message"], "Refresh token is missing");
}

TEST_F(LoginTest, ActivityMovesOnlyAnUnrememberedSession) {
  MakeUser("alice");
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    const auto [access, refresh] = SignIn("alice", kUserPassword, remember);
    auto before = st().VerifyAccess(access, clock_->WallNow());
    ASSERT_TRUE(before);
    clock_->Advance(5min);
    http::Request r = Request("POST", "/auth/activity");
    AddCookie(r, "x-access-token", access);
    http::BufferedResponse w;
    la_->modernActivity(w, r);
    EXPECT_EQ(w.status(), 204);
    EXPECT_TRUE(w.body().empty());
    auto after = st().VerifyAccess(access, clock_->WallNow());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->second.LastUsedAt == before->second.LastUsedAt, remember);
  }
  for (std::string token : {"", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "not a token"}) {
    http::Request r = Request("POST", "/auth/activity");
    if (!token.empty()) AddCookie(r, "x-access-token", token);
    http::BufferedResponse w;
    la_->modernActivity(w, r);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(BodyOf(w)["message"], "Authentication required");
  }
  // A guest put there by a wrapper has no session.
  http::Request r = Request("POST", "/auth/activity");
  auto guest = std::make_shared<accessPrincipal>();
  guest->Guest = true;
  Access::setContextPrincipal(r, guest);
  http::BufferedResponse w;
  la_->modernActivity(w, r);
  EXPECT_EQ(w.status(), 401);
}

TEST_F(LoginTest, LogoutEndsOneSessionAndLogoutAllEveryOne) {
  const store::User alice = MakeUser("alice");
  const auto first = SignIn("alice", kUserPassword);
  const auto second = SignIn("alice", kUserPassword);
  const auto third = SignIn("alice", kUserPassword);
  const auto ExpectCleared = [](const http::BufferedResponse& w) {
    EXPECT_EQ(w.status(), 204) << w.body();
    auto cookies = CookiesOf(w);
    for (const char* name : {"x-access-token", "x-refresh-token", "x-csrf-token"}) {
      ASSERT_TRUE(cookies.count(name)) << name;
      EXPECT_TRUE(cookies[name].Has("Max-Age=0")) << name;
    }
  };

  http::Request one = Request("GET", "/auth/logout");
  AddCookie(one, "x-access-token", first.first);
  http::BufferedResponse w1;
  la_->modernLogout(w1, one, false);
  ExpectCleared(w1);
  EXPECT_FALSE(st().VerifyAccess(first.first, clock_->WallNow()));
  EXPECT_FALSE(st().Refresh(first.second, clock_->WallNow()));
  EXPECT_TRUE(st().VerifyAccess(second.first, clock_->WallNow()));
  EXPECT_EQ(st().Sessions(alice.ID)->size(), 2u);

  http::Request all = Request("GET", "/auth/logout-all");
  AddCookie(all, "x-access-token", second.first);
  http::BufferedResponse w2;
  la_->modernLogout(w2, all, true);
  ExpectCleared(w2);
  EXPECT_FALSE(st().VerifyAccess(third.first, clock_->WallNow()));
  EXPECT_TRUE(st().Sessions(alice.ID)->empty());

  // Without a session there is nothing to revoke: the cookies go all the
  // same.
  for (bool every : {false, true}) {
    http::Request none = Request("GET", every ? "/auth/logout-all" : "/auth/logout");
    AddCookie(none, "x-access-token", "random-cookie-value");
    http::BufferedResponse w;
    la_->modernLogout(w, none, every);
    ExpectCleared(w);
  }
}

TEST_F(LoginTest, LogoutThatCannotRevokeSaysSoAndStillClearsTheCookies) {
  MakeUser("alice");
  for (bool every : {false, true}) {
    SCOPED_TRACE(every);
    // The store closed by the case before is opened again.
    if (every) SetUp();
    const auto [access, refresh] = SignIn("alice", kUserPassword);
    http::Request r = Request("GET", every ? "/auth/logout-all" : "/auth/logout");
    AddCookie(r, "x-access-token", access);
    auto principal = la_->access().authenticatePrincipal(r);
    ASSERT_TRUE(principal);
    Access::setContextPrincipal(r, *principal);
    // The store stops working between the wrapper's check and the revocation.
    ASSERT_TRUE(la_->store()->Close());
    http::BufferedResponse w;
    la_->modernLogout(w, r, every);
    EXPECT_EQ(w.status(), 500);
    const nlohmann::json j = BodyOf(w);
    EXPECT_EQ(j["code"], "ERR_ACCESS_CONTROL");
    EXPECT_EQ(j["message"], every ? "Unable to revoke sessions" : "Unable to revoke session");
    auto cookies = CookiesOf(w);
    for (const char* name : {"x-access-token", "x-refresh-token", "x-csrf-token"}) {
      EXPECT_TRUE(cookies[name].Has("Max-Age=0")) << name;
    }
  }
}

TEST_F(LoginTest, VerifyAnswersOnlyAValidAccessToken) {
  MakeUser("alice", {{"routing.manage", true}});
  const auto [access, refresh] = SignIn("alice", kUserPassword);
  {
    http::Request r = Request("GET", "/auth/verify-token");
    AddCookie(r, "x-access-token", access);
    http::BufferedResponse w;
    la_->modernVerify(w, r);
    ASSERT_EQ(w.status(), 200) << w.body();
    const nlohmann::json j = BodyOf(w);
    EXPECT_EQ(WrittenOrder(w.body()),
              (std::vector<std::string>{"expiring", "permissions", "rememberMe", "session", "user"}));
    EXPECT_EQ(j["user"]["username"], "alice");
    EXPECT_EQ(j["permissions"]["routing.manage"], true);
    EXPECT_EQ(j["rememberMe"], false);
    ExpectSessionObject(j["session"]);
  }
  {
    // The header serves when there is no cookie.
    http::Request r = Request("GET", "/auth/verify-token");
    r.headers.Set("x-access-token", access);
    http::BufferedResponse w;
    la_->modernVerify(w, r);
    EXPECT_EQ(w.status(), 200);
  }

  // A token of another device's store.
  testing::test_support::TempDir other_dir;
  auto other = store::Store::Open(other_dir.str(), {}, {.clock = clock_, .durable = false});
  ASSERT_TRUE(other);
  auto other_admin = (*other)->UserByUsername("admin");
  auto foreign = (*other)->CreateSession(other_admin->ID, false, clock_->WallNow());
  ASSERT_TRUE(foreign);

  struct Case {
    const char* what;
    std::string cookie;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"the refresh token", refresh, ""},
      {"foreign token", foreign->AccessToken, ""},
      {"random", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
      {"JWT-looking", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiJ9.",
       "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiJ9."},
      {"binary bytes", std::string("\x01\x02\xff\xfe", 4), std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Request("GET", "/auth/verify-token");
    if (!c.cookie.empty()) AddCookie(r, "x-access-token", c.cookie);
    if (!c.header.empty()) r.headers.Set("x-access-token", c.header);
    http::BufferedResponse w;
    la_->modernVerify(w, r);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(BodyOf(w),
              (nlohmann::json{{"code", "ERR_UNAUTHORIZED"}, {"message", "Authentication required"}}));
  }
  // Expired: the access token lasts 15 minutes.
  clock_->Advance(16min);
  http::Request r = Request("GET", "/auth/verify-token");
  AddCookie(r, "x-access-token", access);
  http::BufferedResponse w;
  la_->modernVerify(w, r);
  EXPECT_EQ(w.status(), 401);
}

TEST_F(LoginTest, MeTellsWhoTheCallerIsAndWhetherARefreshCanHelp) {
  MakeUser("alice");
  ASSERT_TRUE(st().SetPolicies({{"runtime.status.view", true, false}}));
  const auto [access, refresh] = SignIn("alice", kUserPassword);
  const auto Me = [this](http::Request r) {
    http::BufferedResponse w;
    la_->MeHandler(w, r);
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
    return w;
  };

  {
    auto w = Me(Request("GET", "/auth/me"));
    ASSERT_EQ(w.status(), 200) << w.body();
    const nlohmann::json j = BodyOf(w);
    EXPECT_EQ(WrittenOrder(w.body()),
              (std::vector<std::string>{"authenticated", "csrfToken", "permissions", "refreshAvailable"}));
    EXPECT_EQ(j["authenticated"], false);
    EXPECT_EQ(j["refreshAvailable"], false);
    EXPECT_EQ(j["permissions"]["runtime.status.view"], true);
    EXPECT_EQ(j["permissions"]["vpn.use"], false);
    EXPECT_EQ(j["csrfToken"].get<std::string>().size(), kCSRFTokenLength);
    EXPECT_EQ(CookiesOf(w)["x-csrf-token"].value, j["csrfToken"]);
  }
  {
    http::Request r = Request("GET", "/auth/me");
    AddCookie(r, "x-refresh-token", refresh);
    AddCookie(r, "x-access-token", "stale");
    const nlohmann::json j = BodyOf(Me(std::move(r)));
    EXPECT_EQ(j["authenticated"], false);
    EXPECT_EQ(j["refreshAvailable"], true);
  }
  {
    http::Request r = Request("GET", "/auth/me");
    AddCookie(r, "x-refresh-token", "");
    EXPECT_EQ(BodyOf(Me(std::move(r)))["refreshAvailable"], false);
  }
  {
    http::Request r = Request("GET", "/auth/me");
    AddCookie(r, "x-access-token", access);
    AddCookie(r, "x-refresh-token", refresh);
    auto w = Me(std::move(r));
    const nlohmann::json j = BodyOf(w);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"authenticated", "csrfToken", "permissions",
                                                 "refreshAvailable", "session", "user"}));
    EXPECT_EQ(j["authenticated"], true);
    EXPECT_EQ(j["refreshAvailable"], false);
    EXPECT_EQ(j["user"]["username"], "alice");
    EXPECT_FALSE(j["user"].contains("passwordHash"));
    ExpectSessionObject(j["session"]);
    EXPECT_EQ(j["permissions"].size(), store::CapabilityDefinitions.size());
  }
  {
    // A user without a session (put there by a wrapper) shows session null.
    http::Request r = Request("GET", "/auth/me");
    auto p = std::make_shared<accessPrincipal>();
    p->User = std::make_shared<const store::User>(*st().UserByUsername("alice"));
    Access::setContextPrincipal(r, p);
    const nlohmann::json j = BodyOf(Me(std::move(r)));
    EXPECT_EQ(j["authenticated"], true);
    EXPECT_TRUE(j["session"].is_null());
  }

  // The path and method gate, its answers not cached either.
  EXPECT_EQ(Me(Request("POST", "/auth/me")).status(), 405);
  EXPECT_EQ(Me(Request("OPTIONS", "/auth/me")).status(), 200);
  EXPECT_EQ(Me(Request("GET", "/auth/me/x")).status(), 404);
  EXPECT_FALSE(Me(Request("GET", "/auth/me")).headers().Get("Access-Control-Allow-Methods").empty());
}

TEST_F(LoginTest, NamesLongerThanAnyAccountAreRefusedBeforeTheLimiterAndTheAuditLog) {
  const nlohmann::json refused{{"code", "ERR_INVALID_CREDENTIALS"},
                               {"message", "Invalid username or password"}};
  const std::size_t audits = Audit().size();
  // The same long name ten times and ever new ones: each answered as a wrong
  // password, none counted (so never blocked) and none kept in the log.
  for (int i = 0; i < 10; ++i) {
    for (const std::string& name : {std::string(65, 'n'), std::string(60000, 'a' + i)}) {
      auto w = Login(name, "wrong password");
      ASSERT_EQ(w.status(), 401) << i;
      EXPECT_EQ(BodyOf(w), refused);
      EXPECT_TRUE(CookiesOf(w).empty());
    }
  }
  // Lower-casing may lengthen a name: the bound is on the form looked up.
  auto grown =
      Login(std::string(32, 'a') + "\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130", "x");
  EXPECT_EQ(grown.status(), 401);
  EXPECT_EQ(Audit().size(), audits);
  // 64 bytes is a name like any other.
  EXPECT_EQ(Login(std::string(64, 'n'), "wrong password").status(), 401);
  EXPECT_EQ(Audit().size(), audits + 1);
  EXPECT_EQ(LastAudit("auth.login").Resource, std::string(64, 'n'));
}

TEST_F(LoginTest, FailuresFromManyAddressesDelayTheAccountBriefly) {
  MakeUser("alice");
  int address = 0;
  const auto from_next = [&] { return "198.51.100." + std::to_string(++address) + ":40000"; };
  // An unknown name is delayed alike: a delay tells nothing about who exists.
  for (const std::string name : {"alice", "nobody"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < store::kAccountFreeFailures; ++i) {
      ASSERT_EQ(Login(name, "wrong password", false, from_next()).status(), 401) << i;
    }
    for (const char* delay : {"1", "2", "4", "8", "16", "30", "30"}) {
      ASSERT_EQ(Login(name, "wrong password", false, from_next()).status(), 401);
      auto w = Login(name, kUserPassword, false, from_next());
      ASSERT_EQ(w.status(), 429) << w.body();
      EXPECT_EQ(w.headers().Get("Retry-After"), delay);
      EXPECT_EQ(BodyOf(w),
                (nlohmann::json{{"code", "ERR_LOGIN_RATE_LIMIT"}, {"message", "Too many login attempts"}}));
      clock_->Advance(std::chrono::seconds(std::stoi(delay)));
    }
  }
  // Once the delay is over the right password works, and clears the count.
  ASSERT_EQ(Login("alice", kUserPassword, false, from_next()).status(), 200);
  for (int i = 0; i < store::kAccountFreeFailures; ++i) {
    ASSERT_EQ(Login("alice", "wrong password", false, from_next()).status(), 401);
  }
  EXPECT_EQ(Login("alice", kUserPassword, false, from_next()).status(), 200);
}

TEST_F(LoginTest, ASignInFromAPageOfAnotherSiteIsRefused) {
  MakeUser("alice");
  struct Case {
    const char* what;
    std::string origin;  // "" = none
    bool local;
    int status;
  };
  const std::vector<Case> cases = {
      {"no Origin: not a browser", "", false, 200},
      {"the device's own page", "https://192.0.2.1", false, 200},
      {"the device's own page on the machine", "http://localhost:4000", true, 200},
      {"another site", "https://evil.example", false, 403},
      {"another site over plain http", "http://evil.example", false, 403},
      {"a page on another local port", "http://localhost:5173", true, 403},
      {"an opaque origin", "null", false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Request("POST", "/auth/login", LoginBody("alice", kUserPassword),
                              c.local ? "127.0.0.1:50000" : "192.0.2.2:40000", c.local);
    // The body type a form of another site may send without asking first.
    r.headers.Set("Content-Type", "text/plain");
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    http::BufferedResponse w;
    la_->LoginHandler(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 403) {
      EXPECT_EQ(BodyOf(w), (nlohmann::json{{"code", "ERR_ORIGIN_NOT_ALLOWED"},
                                           {"message", "Request origin not allowed"}}));
      EXPECT_TRUE(CookiesOf(w).empty());
    }
  }
}

TEST_F(LoginTest, ALoginReplacesTheCsrfCookieTheBrowserBrought) {
  MakeUser("alice");
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local profile" : "secure profile");
    const authCookieProfile p = local ? kLocalCookieProfile : kCookieProfile;
    const std::string planted(kCSRFTokenLength, 'p');
    http::Request r = Request("POST", "/auth/login", LoginBody("alice", kUserPassword),
                              local ? "127.0.0.1:50000" : "192.0.2.2:40000", local);
    AddCookie(r, p.csrf, planted);
    http::BufferedResponse w;
    la_->modernLogin(w, r);
    ASSERT_EQ(w.status(), 200) << w.body();
    auto cookies = CookiesOf(w);
    ASSERT_TRUE(cookies.count(std::string(p.csrf)));
    const std::string fresh = cookies[std::string(p.csrf)].value;
    EXPECT_NE(fresh, planted);
    EXPECT_EQ(fresh.size(), kCSRFTokenLength);
    EXPECT_EQ(BodyOf(w)["csrfToken"], fresh);
  }
}

TEST_F(LoginTest, AReusedRefreshTokenEndsItsSession) {
  MakeUser("alice");
  const auto [access, refresh] = SignIn("alice", kUserPassword);
  const auto refresh_with = [&](std::string_view token) {
    http::Request r = Request("POST", "/auth/refresh");
    AddCookie(r, "x-refresh-token", token);
    http::BufferedResponse w;
    la_->modernRefresh(w, r);
    return w;
  };
  auto rotated = refresh_with(refresh);
  ASSERT_EQ(rotated.status(), 200) << rotated.body();
  auto current = CookiesOf(rotated);
  ASSERT_TRUE(st().VerifyAccess(current["x-access-token"].value, clock_->WallNow()));

  // The replaced token comes back (a copy): refused, and the login ends for
  // whoever holds its successor.
  auto reused = refresh_with(refresh);
  EXPECT_EQ(reused.status(), 401);
  EXPECT_EQ(BodyOf(reused), (nlohmann::json{{"code", "ERR_UNAUTHORIZED"}, {"message", "Session expired"}}));
  EXPECT_TRUE(CookiesOf(reused)["x-refresh-token"].Has("Max-Age=0"));
  EXPECT_FALSE(st().VerifyAccess(current["x-access-token"].value, clock_->WallNow()));
  EXPECT_EQ(refresh_with(current["x-refresh-token"].value).status(), 401);
}

TEST(LoginModesTest, WithoutAStoreTheModernBodiesDoNotRun) {
  testing::test_support::TempDir dir;
  // A data directory below a regular file cannot exist: legacy mode.
  { std::ofstream(dir.File("file")) << "x"; }
  auto prefs = std::make_shared<foundation::preferences::Preferences>();
  prefs->fileName = dir.File("prefs.env");
  WebAccessControlConfig config;
  config.DataPath = dir.File("file") + "/data";
  config.Preferences = prefs;
  config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
  config.StoreOptions = {.lock_wait = 50ms, .durable = false};
  auto la = WebAccessControl::Initialize(std::move(config));
  ASSERT_EQ(la->mode(), WebAccessControl::Mode::kLegacy);

  http::Request me = Request("GET", "/auth/me");
  http::BufferedResponse w;
  la->MeHandler(w, me);
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(BodyOf(w), (nlohmann::json{{"code", "ERR_LEGACY_AUTH"},
                                       {"message", "Modern local access control is unavailable"}}));
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");

  http::Request login = Request("POST", "/auth/login", LoginBody("admin", "x"));
  http::BufferedResponse lw;
  la->modernLogin(lw, login);
  EXPECT_EQ(lw.status(), 501);
  for (const auto& [code, held] : la->effectivePermissions(nullptr)) EXPECT_FALSE(held) << code;
  EXPECT_EQ(la->resetLocalAdminFromLumoraOwner(kNewPassword).error(), store::ErrUserNotFound);
}

}  // namespace
}  // namespace lumora::access_control::web::testing_login
