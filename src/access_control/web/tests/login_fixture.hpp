#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/detail/legacy_default.hpp"
#include "access_control/web/tests/shared_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

// A WebAccessControl in modern mode over a temporary data directory, with the
// requests and reply readers the login and password tests share.
namespace lumora::access_control::web::testing_login {

using namespace std::chrono_literals;

using web_test::kUserPassword;
inline constexpr std::string_view kNewPassword = "Battery-staple-7!";

// One Set-Cookie field taken apart.
struct SetCookie {
  std::string value;
  std::string attributes;  // everything after the value, as sent
  bool Has(std::string_view attribute) const { return attributes.find(attribute) != std::string::npos; }
};

// The reply's cookies by name (the last field of a name wins).
inline std::map<std::string, SetCookie> CookiesOf(const http::BufferedResponse& w) {
  std::map<std::string, SetCookie> out;
  for (const std::string& field : w.headers().Values("Set-Cookie")) {
    const auto eq = field.find('=');
    const auto semi = field.find(';');
    if (eq == std::string::npos) continue;
    SetCookie c;
    c.value = field.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    if (semi != std::string::npos) c.attributes = field.substr(semi);
    out[field.substr(0, eq)] = c;
  }
  return out;
}

inline nlohmann::json BodyOf(const http::BufferedResponse& w) {
  return nlohmann::json::parse(w.body(), nullptr, false);
}

// A request from `remote` over TLS (the secure cookie profile), or over
// plain HTTP to localhost when `local` (the local profile; the peer must
// then be a loopback address).
inline http::Request Request(std::string method, std::string path, std::string body = {},
                             std::string remote = "192.0.2.2:40000", bool local = false) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.body = std::move(body);
  r.remote_addr = std::move(remote);
  if (local) {
    r.tls = false;
    r.local_addr = "127.0.0.1:4000";
    r.host = "localhost:4000";
  } else {
    r.tls = true;
    r.local_addr = "192.0.2.1:443";
    r.host = "192.0.2.1";
  }
  r.headers.Set("Host", r.host);
  return r;
}

inline std::string LoginBody(std::string_view username, std::string_view password, bool remember = false) {
  return nlohmann::json{{"username", username}, {"password", password}, {"rememberMe", remember}}.dump();
}

// Adds the cookie to the request's Cookie field.
inline void AddCookie(http::Request& r, std::string_view name, std::string_view value) {
  std::string field = r.headers.Get("Cookie");
  if (!field.empty()) field += "; ";
  field += std::string(name) + "=" + std::string(value);
  r.headers.Set("Cookie", field);
}

class LoginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    prefs_ = std::make_shared<foundation::preferences::Preferences>();
    prefs_->fileName = dir_.File(foundation::preferences::kPreferencesFileName);
    WebAccessControlConfig config;
    config.DataPath = dir_.str();
    config.Preferences = prefs_;
    config.Clock = clock_;
    config.StoreOptions = {.lock_wait = 50ms, .durable = false};
    config.SavePreferences = [this]() -> Status {
      ++saves_;
      if (save_fails_) return Fail("disk full");
      return prefs_->Save();
    };
    la_ = WebAccessControl::Initialize(std::move(config));
    ASSERT_EQ(la_->mode(), WebAccessControl::Mode::kActive);
    auto initial = st().InitialAdminPassword();
    ASSERT_TRUE(initial) << initial.error().message();
    admin_password_ = *initial;
    saves_ = 0;
  }

  store::Store& st() { return *la_->store(); }

  store::User MakeUser(std::string_view name, store::PermissionSet perms = {}) {
    auto user = st().CreateUserWithGroup(name, "", kUserPassword, perms, "");
    EXPECT_TRUE(user) << user.error().message();
    return user ? *user : store::User{};
  }

  // The built-in administrator given the factory-default password of older
  // databases, which it must replace.
  void RestrictAdmin() {
    auto admin = st().UserByUsername("admin");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(st().SetPassword(admin->ID, store::detail::kLegacyDefaultPassword, true));
    ASSERT_TRUE(st().UserByUsername("admin")->MustChangePassword);
  }

  http::BufferedResponse Login(std::string_view username, std::string_view password, bool remember = false,
                               std::string remote = "192.0.2.2:40000", bool local = false) {
    http::Request r = Request("POST", "/auth/login", LoginBody(username, password, remember), remote, local);
    http::BufferedResponse w;
    la_->modernLogin(w, r);
    return w;
  }

  // Signs in and returns the access and refresh tokens of the secure
  // profile.
  std::pair<std::string, std::string> SignIn(std::string_view username, std::string_view password,
                                             bool remember = false) {
    auto w = Login(username, password, remember);
    EXPECT_EQ(w.status(), 200) << w.body();
    auto cookies = CookiesOf(w);
    return {cookies["x-access-token"].value, cookies["x-refresh-token"].value};
  }

  std::vector<store::AuditEvent> Audit() {
    auto page = st().AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->events : std::vector<store::AuditEvent>{};
  }

  // The newest audit record with this action, or an empty one.
  store::AuditEvent LastAudit(std::string_view action) {
    for (const auto& e : Audit()) {
      if (e.Action == action) return e;
    }
    return {};
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
  std::shared_ptr<foundation::preferences::Preferences> prefs_;
  std::shared_ptr<WebAccessControl> la_;
  std::string admin_password_;
  int saves_ = 0;
  bool save_fails_ = false;
};

}  // namespace lumora::access_control::web::testing_login
