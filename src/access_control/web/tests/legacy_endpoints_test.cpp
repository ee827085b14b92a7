#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/tests/shared_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/crypto/crypto.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::access_control::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using foundation::clock::WallTime;

using web_test::kLegacyPassword;
using web_test::kLegacyStart;

// What a browser keeps between requests: its cookies, by name.
struct Browser {
  bool local = false;  // plain HTTP on the machine itself, else HTTPS from afar
  std::map<std::string, std::string> jar;

  http::Request Make(std::string_view method, std::string_view path, std::string body = "") const {
    http::Request r;
    r.method = std::string(method);
    r.path = std::string(path);
    r.body = std::move(body);
    r.tls = !local;
    r.remote_addr = local ? "127.0.0.1:5000" : "192.0.2.2:40000";
    r.local_addr = local ? "127.0.0.1:8080" : "192.0.2.1:443";
    r.host = local ? "localhost:8080" : "192.0.2.1";
    std::string cookie;
    for (const auto& [name, value] : jar) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    if (!cookie.empty()) r.headers.Add("Cookie", cookie);
    return r;
  }

  void Take(const http::BufferedResponse& w) {
    for (const std::string& field : w.headers().Values("Set-Cookie")) {
      const auto eq = field.find('=');
      const auto semi = field.find(';');
      const std::string name = field.substr(0, eq);
      const std::string value = field.substr(eq + 1, semi - eq - 1);
      if (field.find("Max-Age=0") != std::string::npos) {
        jar.erase(name);
      } else {
        jar[name] = value;
      }
    }
  }
};

// The Set-Cookie field of the named cookie, "" when none was set.
std::string SetCookie(const http::BufferedResponse& w, std::string_view name) {
  for (const std::string& field : w.headers().Values("Set-Cookie")) {
    if (field.starts_with(std::string(name) + "=")) return field;
  }
  return {};
}

class LegacyEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reply times are written in the local zone.
    env_.Set("TZ", "UTC");
    ::tzset();
    clock_->SetWallNow(kLegacyStart);
    // A directory where the key file belongs and no database: legacy mode.
    std::filesystem::create_directory(dir_.path() / "access-control.key");
    prefs_ = std::make_shared<foundation::preferences::Preferences>();
    prefs_->fileName = dir_.File(".preferences.env");
    auto hash = foundation::crypto::HashPassword(kLegacyPassword);
    ASSERT_TRUE(hash);
    prefs_->Update([&](foundation::preferences::Values& v) {
      v.SettingsRequireAuth = true;
      v.SettingsPassword = *hash;
    });
    la_ = WebAccessControl::Initialize(WebAccessControlConfig{
        .DataPath = dir_.str(),
        .Preferences = prefs_,
        .Device = [] { return DeviceIdentity{.exists = true, .Id = 3, .SecretKey = "device-key-for-tests"}; },
        .ApplicationName = "ZK Lumora Runtime",
        .Clock = clock_,
        .StoreOptions = {.lock_wait = 50ms, .durable = false},
    });
    ASSERT_TRUE(la_);
    ASSERT_EQ(la_->mode(), WebAccessControl::Mode::kLegacy);
  }

  void TearDown() override {
    env_.Restore();
    ::tzset();
  }

  void SetRequired(bool required, std::string password_hash = "keep") {
    prefs_->Update([&](foundation::preferences::Values& v) {
      v.SettingsRequireAuth = required;
      if (password_hash != "keep") v.SettingsPassword = password_hash;
    });
  }

  using Body = void (WebAccessControl::*)(http::ResponseWriter&, http::Request&);
  http::BufferedResponse Call(Browser& b, Body body, std::string_view method, std::string_view path,
                              std::string payload = "") {
    http::Request r = b.Make(method, path, std::move(payload));
    http::BufferedResponse w;
    (la_.get()->*body)(w, r);
    b.Take(w);
    return w;
  }
  http::BufferedResponse Login(Browser& b, std::string_view password, bool remember = false) {
    return Call(b, &WebAccessControl::legacyLogin, "POST", "/auth/login",
                json{{"password", password}, {"rememberMe", remember}}.dump());
  }
  http::BufferedResponse Refresh(Browser& b) {
    return Call(b, &WebAccessControl::legacyRefresh, "POST", "/auth/refresh");
  }
  http::BufferedResponse Verify(Browser& b) {
    return Call(b, &WebAccessControl::legacyVerify, "GET", "/auth/verify-token");
  }

  testing::test_support::ScopedEnv env_;
  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
  std::shared_ptr<foundation::preferences::Preferences> prefs_;
  std::shared_ptr<WebAccessControl> la_;
};

TEST_F(LegacyEndpointsTest, LoginRepliesWithTheTokenAndSetsBothCookiesOfTheProfile) {
  struct Case {
    const char* what;
    bool local;
    bool remember;
  };
  for (const Case& c : std::vector<Case>{{"remote, browser session", false, false},
                                         {"remote, remember-me", false, true},
                                         {"local, remember-me", true, true}}) {
    SCOPED_TRACE(c.what);
    Browser b{.local = c.local};
    const http::BufferedResponse w = Login(b, kLegacyPassword, c.remember);
    ASSERT_EQ(w.status(), 200) << w.body();
    const ojson reply = ojson::parse(w.body());
    ASSERT_TRUE(w.body().ends_with("}\n"));
    std::vector<std::string> members;
    for (const auto& [k, v] : reply.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"token", "created", "expiring", "rememberMe"}));
    EXPECT_EQ(reply["created"], "2026-06-01T10:00:00Z");
    EXPECT_EQ(reply["expiring"], "2026-06-01T10:15:00Z") << "15 minutes after the login";
    EXPECT_EQ(reply["rememberMe"], c.remember);

    const std::string access_name = c.local ? "x-local-access-token" : "x-access-token";
    const std::string refresh_name = c.local ? "x-local-refresh-token" : "x-refresh-token";
    EXPECT_EQ(b.jar[access_name], reply["token"]);
    ASSERT_TRUE(b.jar.contains(refresh_name));
    const std::string access = SetCookie(w, access_name);
    const std::string refresh = SetCookie(w, refresh_name);
    for (const std::string& field : {access, refresh}) {
      EXPECT_THAT(field, HasSubstr("; Path=/"));
      EXPECT_THAT(field, HasSubstr("; HttpOnly"));
      EXPECT_THAT(field, HasSubstr("; SameSite=Lax"));
      EXPECT_EQ(field.find("; Secure") != std::string::npos, !c.local);
    }
    EXPECT_THAT(access, HasSubstr("; Expires=Mon, 01 Jun 2026 10:15:00 GMT"));
    if (c.remember) {
      EXPECT_THAT(refresh, HasSubstr("; Expires=Tue, 01 Jun 2027 10:00:00 GMT")) << "365 days";
    } else {
      EXPECT_THAT(refresh, Not(HasSubstr("Expires"))) << "browser session";
    }
    // The access token opens verify-token, which reports the same times.
    const http::BufferedResponse v = Verify(b);
    ASSERT_EQ(v.status(), 200) << v.body();
    EXPECT_EQ(v.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(v.body(), ojson({{"token", reply["token"]},
                               {"created", "2026-06-01T10:00:00Z"},
                               {"expiring", "2026-06-01T10:15:00Z"},
                               {"rememberMe", c.remember}})
                                .dump() +
                            "\n");
  }
}

TEST_F(LegacyEndpointsTest, LoginRefusals) {
  const std::string big = json{{"password", std::string(1 << 20, 'a')}}.dump();
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"wrong password", R"({"password":"nope"})", 401, "Error during login\n"},
      {"no password", "{}", 401, "Error during login\n"},
      {"not JSON", "password=x", 500, "Error parsing the data\n"},
      {"empty body", "", 500, "Error parsing the data\n"},
      {"password a number", R"({"password":5})", 500, "Error parsing the data\n"},
      {"rememberMe a text", R"({"password":"legacy-Pass-1","rememberMe":"yes"})", 500,
       "Error parsing the data\n"},
      {"an array", "[]", 500, "Error parsing the data\n"},
      {"over 1 MiB", big, 500, "Error parsing the data\n"},
      {"nested deeply", std::string(10000, '[') + std::string(10000, ']'), 500, "Error parsing the data\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Browser b;
    const http::BufferedResponse w = Call(b, &WebAccessControl::legacyLogin, "POST", "/auth/login", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.reply);
    EXPECT_TRUE(b.jar.empty());
  }
  // Member names match without regard to case.
  Browser b;
  EXPECT_EQ(Call(b, &WebAccessControl::legacyLogin, "POST", "/auth/login", R"({"PASSWORD":"legacy-Pass-1"})")
                .status(),
            200);

  // A required password that was never set admits nobody, not even "".
  SetRequired(true, "");
  Browser empty;
  EXPECT_EQ(Login(empty, "").status(), 401);
  EXPECT_TRUE(empty.jar.empty());
}

// The single password is guessed no faster than a user's: the sixth
// failure from one address blocks that address (429 with Retry-After), the
// right password included, while another address still signs in; failures
// spread over many addresses back the password off for everyone.
TEST_F(LegacyEndpointsTest, GuessesAreLimitedPerAddressAndBackedOff) {
  const auto login_from = [this](const std::string& address, std::string_view password) {
    http::Request r = Browser{}.Make("POST", "/auth/login", json{{"password", password}}.dump());
    r.remote_addr = address;
    http::BufferedResponse w;
    la_->legacyLogin(w, r);
    return w;
  };
  const auto expect_blocked = [](const http::BufferedResponse& w, std::string_view retry_after) {
    ASSERT_EQ(w.status(), 429) << w.body();
    EXPECT_EQ(w.headers().Get("Retry-After"), retry_after);
    EXPECT_EQ(json::parse(w.body(), nullptr, false),
              (json{{"code", "ERR_LOGIN_RATE_LIMIT"}, {"message", "Too many login attempts"}}));
    EXPECT_TRUE(w.headers().Values("Set-Cookie").empty());
  };

  for (int i = 1; i <= 6; ++i) ASSERT_EQ(login_from("192.0.2.2:40000", "nope").status(), 401) << i;
  clock_->Advance(1500ms);
  for (std::string_view password : {std::string_view("nope"), kLegacyPassword}) {
    SCOPED_TRACE(password);
    // The 60 s block, 1.5 s of it gone, rounded down.
    expect_blocked(login_from("192.0.2.2:40001", password), "58");
  }
  EXPECT_EQ(login_from("192.0.2.3:40000", kLegacyPassword).status(), 200);

  int address = 0;
  const auto next = [&address] { return "198.51.100." + std::to_string(++address) + ":40000"; };
  for (int i = 0; i < store::kAccountFreeFailures; ++i)
    ASSERT_EQ(login_from(next(), "nope").status(), 401) << i;
  for (const char* delay : {"1", "2", "4"}) {
    SCOPED_TRACE(delay);
    ASSERT_EQ(login_from(next(), "nope").status(), 401);
    expect_blocked(login_from(next(), kLegacyPassword), delay);
    clock_->Advance(std::chrono::seconds(std::stoi(delay)));
  }
  EXPECT_EQ(login_from(next(), kLegacyPassword).status(), 200);

  // Without a required password nothing is counted or refused.
  SetRequired(false);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(login_from("192.0.2.9:40000", "nope").status(), 200) << i;
}

TEST_F(LegacyEndpointsTest, WithoutARequiredPasswordEverythingIsOpen) {
  SetRequired(false);
  Browser b;
  const http::BufferedResponse login = Login(b, "anything at all");
  ASSERT_EQ(login.status(), 200);
  EXPECT_TRUE(b.jar.contains("x-access-token"));
  EXPECT_TRUE(b.jar.contains("x-refresh-token"));

  for (auto [body, method, path] : std::vector<std::tuple<Body, const char*, const char*>>{
           {&WebAccessControl::legacyRefresh, "POST", "/auth/refresh"},
           {&WebAccessControl::legacyLogoutAll, "GET", "/auth/logout-all"},
           {&WebAccessControl::legacyVerify, "GET", "/auth/verify-token"},
           {&WebAccessControl::legacyActivity, "POST", "/auth/activity"}}) {
    SCOPED_TRACE(path);
    Browser nobody;
    const http::BufferedResponse w = Call(nobody, body, method, path);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
  }
  const http::BufferedResponse get = Call(b, &WebAccessControl::legacyLogin, "GET", "/auth/login");
  EXPECT_EQ(get.body(), "{\"settingsRequireAuth\":false}\n");

  // Logout clears the cookies.
  const http::BufferedResponse out = Call(b, &WebAccessControl::legacyLogout, "GET", "/auth/logout");
  EXPECT_EQ(out.status(), 200);
  EXPECT_THAT(SetCookie(out, "x-access-token"), HasSubstr("Max-Age=0"));
  EXPECT_THAT(SetCookie(out, "x-refresh-token"), HasSubstr("Max-Age=0"));
  EXPECT_TRUE(b.jar.empty());
}

TEST_F(LegacyEndpointsTest, ARefreshTokenWorksOnceAndItsReuseEndsTheSession) {
  Browser b;
  ASSERT_EQ(Login(b, kLegacyPassword).status(), 200);
  Browser thief = b;  // a copy of the cookies taken before the refresh

  clock_->Advance(2min);
  const http::BufferedResponse first = Refresh(b);
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(first.body(), "{\"expiring\":\"2026-06-01T10:17:00Z\",\"rememberMe\":false}\n");
  EXPECT_NE(b.jar["x-refresh-token"], thief.jar["x-refresh-token"]);
  EXPECT_NE(b.jar["x-access-token"], thief.jar["x-access-token"]);

  const http::BufferedResponse second = Refresh(thief);
  EXPECT_EQ(second.status(), 401);
  EXPECT_EQ(second.body(), "invalid refresh token\n");
  EXPECT_THAT(SetCookie(second, "x-access-token"), HasSubstr("Max-Age=0"));
  EXPECT_THAT(SetCookie(second, "x-refresh-token"), HasSubstr("Max-Age=0"));
  EXPECT_TRUE(thief.jar.empty());

  // The reuse shows the token was copied: the tokens of the refresh end
  // too, whoever holds them.
  EXPECT_EQ(Verify(b).status(), 401);
  EXPECT_EQ(Refresh(b).status(), 401);
  // A new login is a new session.
  Browser again;
  ASSERT_EQ(Login(again, kLegacyPassword).status(), 200);
  EXPECT_EQ(Refresh(again).status(), 200);
  EXPECT_EQ(Verify(again).status(), 200);

  // Garbage and nothing get the same answer.
  Browser garbage;
  garbage.jar["x-refresh-token"] = "e30.e30.AAAA";
  EXPECT_EQ(Refresh(garbage).body(), "invalid refresh token\n");
  Browser none;
  EXPECT_EQ(Refresh(none).status(), 401);
}

TEST_F(LegacyEndpointsTest, IdleSessionsEndUnlessRememberedOrActive) {
  Browser plain;
  Browser remembered;
  Browser active;
  ASSERT_EQ(Login(plain, kLegacyPassword).status(), 200);
  ASSERT_EQ(Login(remembered, kLegacyPassword, true).status(), 200);
  ASSERT_EQ(Login(active, kLegacyPassword).status(), 200);
  clock_->Advance(10min);
  EXPECT_EQ(Call(active, &WebAccessControl::legacyActivity, "POST", "/auth/activity").status(), 200);
  clock_->Advance(6min);  // 16 minutes since the login, 6 since the activity
  EXPECT_EQ(Refresh(plain).status(), 401);
  EXPECT_EQ(Refresh(remembered).status(), 200);
  EXPECT_EQ(Refresh(active).status(), 200);

  // An activity report needs a valid token.
  Browser stranger;
  const http::BufferedResponse refused =
      Call(stranger, &WebAccessControl::legacyActivity, "POST", "/auth/activity");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body(), "No token provided\n");
}

TEST_F(LegacyEndpointsTest, LogoutEndsTheCallersSessionAndLogoutAllEveryOne) {
  Browser a;
  Browser b;
  Browser c;
  ASSERT_EQ(Login(a, kLegacyPassword).status(), 200);
  ASSERT_EQ(Login(b, kLegacyPassword).status(), 200);
  ASSERT_EQ(Login(c, kLegacyPassword, true).status(), 200);
  Browser a_copy = a;

  const http::BufferedResponse out = Call(a, &WebAccessControl::legacyLogout, "GET", "/auth/logout");
  EXPECT_EQ(out.status(), 200);
  EXPECT_TRUE(a.jar.empty());
  const http::BufferedResponse reuse = Verify(a_copy);
  EXPECT_EQ(reuse.status(), 401);
  EXPECT_EQ(reuse.body(), "Session revoked or expired\n");
  EXPECT_EQ(Refresh(a_copy).status(), 401);
  EXPECT_EQ(Verify(b).status(), 200);
  EXPECT_EQ(Verify(c).status(), 200);

  const http::BufferedResponse all = Call(b, &WebAccessControl::legacyLogoutAll, "GET", "/auth/logout-all");
  EXPECT_EQ(all.status(), 200);
  EXPECT_TRUE(b.jar.empty());
  // Also the other browser's remember-me session.
  const http::BufferedResponse v = Verify(c);
  EXPECT_EQ(v.status(), 401);
  EXPECT_EQ(v.body(), "Session revoked or expired\n");
  EXPECT_EQ(Refresh(c).status(), 401);
  // Logout needs a valid token like every guarded call.
  Browser nobody;
  EXPECT_EQ(Call(nobody, &WebAccessControl::legacyLogoutAll, "GET", "/auth/logout-all").status(), 401);
}

TEST_F(LegacyEndpointsTest, VerifyRefusesAnExpiredTokenAndChangePasswordIsUnavailable) {
  Browser b;
  ASSERT_EQ(Login(b, kLegacyPassword).status(), 200);
  clock_->Advance(16min);
  const http::BufferedResponse v = Verify(b);
  EXPECT_EQ(v.status(), 401);
  EXPECT_EQ(v.body(), "Failed to authenticate token\n");

  const http::BufferedResponse cp =
      Call(b, &WebAccessControl::legacyChangePassword, "POST", "/auth/change-password",
           R"({"currentPassword":"x","newPassword":"y"})");
  EXPECT_EQ(cp.status(), 501);
  EXPECT_EQ(json::parse(cp.body()),
            (json{{"code", "ERR_LEGACY_AUTH"}, {"message", "Modern local access control is unavailable"}}));
  EXPECT_EQ(Call(b, &WebAccessControl::legacyLogin, "GET", "/auth/login").body(),
            "{\"settingsRequireAuth\":true}\n");
}

}  // namespace
}  // namespace lumora::access_control::web
