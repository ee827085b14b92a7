#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/tests/login_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/preferences/preferences.hpp"

namespace lumora::access_control::web::testing_login {
namespace {

const nlohmann::json kPolicyError = {
    {"code", "ERR_PASSWORD_POLICY"},
    {"message",
     "Password must be 12 to 128 characters and include uppercase, lowercase, number, and symbol"}};

std::string ChangeBody(std::string_view current, std::string_view next) {
  return nlohmann::json{{"currentPassword", current}, {"newPassword", next}}.dump();
}

class PasswordChangeTest : public LoginFixture {
 protected:
  // POST "/auth/change-password" as the wrapper hands it on: the caller's
  // session cookie (from `remote`) and the body.
  http::BufferedResponse Change(const std::string& access, std::string body,
                                std::string remote = "127.0.0.1:50000") {
    http::Request r = Request("POST", "/auth/change-password", std::move(body), std::move(remote));
    if (!access.empty()) AddCookie(r, "x-access-token", access);
    http::BufferedResponse w;
    la_->changePassword(w, r);
    return w;
  }

  // The preferences as a later start reads them from the file.
  foundation::preferences::Values Saved() {
    return foundation::preferences::Preferences::New(prefs_->fileName).Snapshot();
  }
};

TEST_F(PasswordChangeTest, RestrictedAdministratorChangesItsPasswordOnTheDevice) {
  RestrictAdmin();
  auto login = Login("admin", store::detail::kLegacyDefaultPassword, false, "127.0.0.1:50000");
  ASSERT_EQ(login.status(), 200) << login.body();
  const std::string access = CookiesOf(login)["x-access-token"].value;
  const auto other = Login("admin", store::detail::kLegacyDefaultPassword, false, "127.0.0.1:50001");
  const std::string admin_id = BodyOf(login)["user"]["id"];

  auto w = Change(access, ChangeBody(store::detail::kLegacyDefaultPassword, kNewPassword));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(BodyOf(w), (nlohmann::json{{"changed", true}}));
  auto cookies = CookiesOf(w);
  for (const char* name : {"x-access-token", "x-refresh-token"}) {
    EXPECT_TRUE(cookies[name].Has("Max-Age=0")) << name;
  }
  EXPECT_TRUE(st().Sessions(admin_id)->empty()) << "every session of the account ends";
  EXPECT_FALSE(st().UserByUsername("admin")->MustChangePassword);

  // The legacy shadow: in memory and in the file.
  for (const foundation::preferences::Values& v : {prefs_->Snapshot(), Saved()}) {
    EXPECT_TRUE(v.SettingsRequireAuth);
    EXPECT_TRUE(foundation::crypto::IsBcryptHash(v.SettingsPassword)) << v.SettingsPassword;
    EXPECT_TRUE(foundation::crypto::CheckPasswordHash(kNewPassword, v.SettingsPassword));
  }
  const store::AuditEvent changed = LastAudit("auth.password.change");
  EXPECT_EQ(changed.Result, "success");
  EXPECT_EQ(changed.Resource, admin_id);
  EXPECT_EQ(changed.ActorUsername, "admin");

  EXPECT_EQ(Login("admin", store::detail::kLegacyDefaultPassword).status(), 401);
  auto again = Login("admin", kNewPassword);
  ASSERT_EQ(again.status(), 200) << "the next login is unrestricted and works from anywhere";
  EXPECT_EQ(BodyOf(again)["permissions"]["access-control.manage"], true);
}

TEST_F(PasswordChangeTest, RefusedChangesKeepTheOldPassword) {
  MakeUser("alice");
  const std::string access = SignIn("alice", kUserPassword).first;
  struct Case {
    const char* what;
    std::string body;
    int status;
    nlohmann::json reply;
  };
  const nlohmann::json invalid_request = {{"code", "ERR_INVALID_REQUEST"},
                                          {"message", "Invalid password request"}};
  const std::vector<Case> cases = {
      {"wrong current password",
       ChangeBody("Wrong-horse-99", kNewPassword),
       401,
       {{"code", "ERR_INVALID_CREDENTIALS"}, {"message", "Current password is invalid"}}},
      {"eleven characters", ChangeBody(kUserPassword, "Short-pw-1!"), 400, kPolicyError},
      {"no symbol", ChangeBody(kUserPassword, "Nosymbolsatall1"), 400, kPolicyError},
      {"129 characters", ChangeBody(kUserPassword, "Aa1!" + std::string(125, 'x')), 400, kPolicyError},
      {"no new password", nlohmann::json{{"currentPassword", kUserPassword}}.dump(), 400, kPolicyError},
      {"not JSON", "currentPassword=x", 400, invalid_request},
      {"empty", "", 400, invalid_request},
      {"array", "[]", 400, invalid_request},
      {"number for a password", R"({"currentPassword":1,"newPassword":"x"})", 400, invalid_request},
      {"over 1 MiB", ChangeBody(kUserPassword, std::string(1 << 20, 'A')), 400, invalid_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Change(access, c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(BodyOf(w), c.reply);
    EXPECT_TRUE(CookiesOf(w).empty());
  }
  EXPECT_EQ(Login("alice", kUserPassword).status(), 200);
  EXPECT_TRUE(st().VerifyAccess(access, clock_->WallNow())) << "a refused change ends no session";
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(Change("", ChangeBody(kUserPassword, kNewPassword)).status(), 401);
}

TEST_F(PasswordChangeTest, CurrentPasswordGuessesAreLimitedLikeLogins) {
  MakeUser("alice");
  const std::string access = SignIn("alice", kUserPassword).first;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Change(access, ChangeBody("Wrong-horse-99", kNewPassword)).status(), 401) << i;
  }
  auto blocked = Change(access, ChangeBody(kUserPassword, kNewPassword));
  EXPECT_EQ(blocked.status(), 429);
  EXPECT_EQ(BodyOf(blocked)["code"], "ERR_LOGIN_RATE_LIMIT");
  EXPECT_EQ(blocked.headers().Get("Retry-After"), "60");
  // One entry with the login of that name from that address.
  EXPECT_EQ(Login("Alice", kUserPassword, false, "127.0.0.1:1").status(), 429);
  clock_->Advance(61s);
  EXPECT_EQ(Change(access, ChangeBody(kUserPassword, kNewPassword)).status(), 200);
}

TEST_F(PasswordChangeTest, AnOrdinaryUserLeavesThePreferencesAlone) {
  MakeUser("alice");
  const foundation::preferences::Values before = prefs_->Snapshot();
  const std::string access = SignIn("alice", kUserPassword).first;
  auto w = Change(access, ChangeBody(kUserPassword, kNewPassword), "192.0.2.2:40000");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(prefs_->Snapshot(), before);
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(Login("alice", kNewPassword).status(), 200);
}

TEST_F(PasswordChangeTest, AShadowThatCannotBeSavedIsReportedWithTheNewPasswordActive) {
  const std::string access = SignIn("admin", admin_password_).first;
  save_fails_ = true;
  auto w = Change(access, ChangeBody(admin_password_, kNewPassword));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(BodyOf(w), (nlohmann::json{{"code", "ERR_PASSWORD_SHADOW_SYNC"},
                                       {"message",
                                        "Password changed; sign in again with the new password and check "
                                        "legacy configuration synchronization"}}));
  auto cookies = CookiesOf(w);
  EXPECT_TRUE(cookies["x-access-token"].Has("Max-Age=0"));
  EXPECT_TRUE(cookies["x-refresh-token"].Has("Max-Age=0"));
  const store::AuditEvent sync = LastAudit("password.shadow.sync");
  EXPECT_EQ(sync.Resource, "local-account");
  EXPECT_EQ(sync.Result, "failure");
  EXPECT_EQ(sync.Reason, "ERR_PASSWORD_SHADOW_SYNC");
  EXPECT_EQ(sync.ActorUsername, "admin");
  EXPECT_TRUE(LastAudit("auth.password.change").Action.empty());
  EXPECT_EQ(Login("admin", kNewPassword).status(), 200);
  EXPECT_EQ(Login("admin", admin_password_).status(), 401);

  // The next successful change writes the shadow again.
  save_fails_ = false;
  const std::string again = SignIn("admin", kNewPassword).first;
  ASSERT_EQ(Change(again, ChangeBody(kNewPassword, "Another-pass-42")).status(), 200);
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash("Another-pass-42", Saved().SettingsPassword));
}

TEST_F(PasswordChangeTest, PasswordErrorsAreAnsweredByWhatFailed) {
  const store::User alice = MakeUser("alice");
  store::User gone = alice;
  gone.ID = "no-such-user";
  struct Case {
    const char* what;
    Error error;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"shadow", ErrPasswordShadowSync, 500, "ERR_PASSWORD_SHADOW_SYNC"},
      {"shadow, wrapped", ErrPasswordShadowSync.Wrap("set administrator password"), 500,
       "ERR_PASSWORD_SHADOW_SYNC"},
      {"the password rule", la_->setLocalUserPassword(alice, "short").error(), 400, "ERR_PASSWORD_POLICY"},
      {"the password rule, wrapped", la_->setLocalUserPassword(alice, "short").error().Wrap("reset"), 400,
       "ERR_PASSWORD_POLICY"},
      {"user gone", la_->setLocalUserPassword(gone, kNewPassword).error(), 500, "ERR_ACCESS_CONTROL"},
      {"store failure", Error("mdb_txn_begin: input/output error"), 500, "ERR_ACCESS_CONTROL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Request("POST", "/access-control/users/x/password");
    http::BufferedResponse w;
    la_->passwordChangeError(w, r, c.error);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(BodyOf(w)["code"], c.code);
  }
  EXPECT_EQ(ErrPasswordShadowSync.message(),
            "password changed but legacy configuration synchronization failed");

  // A store that stops working during the change is no password-rule
  // problem.
  const std::string access = SignIn("alice", kUserPassword).first;
  http::Request r = Request("POST", "/auth/change-password", ChangeBody(kUserPassword, kNewPassword));
  AddCookie(r, "x-access-token", access);
  auto principal = la_->access().authenticatePrincipal(r);
  ASSERT_TRUE(principal);
  Access::setContextPrincipal(r, *principal);
  ASSERT_TRUE(la_->store()->Close());
  http::BufferedResponse w;
  la_->changePassword(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(BodyOf(w)["code"], "ERR_ACCESS_CONTROL");
}

TEST_F(PasswordChangeTest, OwnerRecoverySetsTheAdministratorPasswordAndIsAudited) {
  const std::string access = SignIn("admin", admin_password_).first;
  const auto RecoveryEvent = [this] {
    for (const auto& e : Audit()) {
      if (e.Action == "admin.password.recovery") return e;
    }
    return store::AuditEvent{};
  };

  Status refused = la_->resetLocalAdminFromLumoraOwner("short");
  ASSERT_FALSE(refused);
  store::AuditEvent failed = RecoveryEvent();
  EXPECT_EQ(failed.Result, "failure");
  EXPECT_EQ(failed.Reason, "password reset failed");
  EXPECT_EQ(failed.Resource, "admin");
  EXPECT_EQ(failed.Metadata, (nlohmann::json{{"origin", "lumora-device-owner"}}));
  EXPECT_TRUE(failed.ActorUserID.empty());
  EXPECT_TRUE(failed.SourceIP.empty());
  EXPECT_TRUE(st().VerifyAccess(access, clock_->WallNow()));
  EXPECT_EQ(Login("admin", admin_password_).status(), 200);

  clock_->Advance(1s);
  ASSERT_TRUE(la_->resetLocalAdminFromLumoraOwner(kNewPassword));
  const store::AuditEvent done = RecoveryEvent();
  EXPECT_EQ(done.Result, "success");
  EXPECT_TRUE(done.Reason.empty());
  EXPECT_EQ(done.Metadata, (nlohmann::json{{"origin", "lumora-device-owner"}}));
  EXPECT_EQ(done.Timestamp, clock_->WallNow());
  EXPECT_FALSE(st().VerifyAccess(access, clock_->WallNow())) << "the administrator's sessions end";
  EXPECT_EQ(Login("admin", kNewPassword).status(), 200);
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash(kNewPassword, Saved().SettingsPassword));
  EXPECT_FALSE(st().InitialCredentialsActive());
}

}  // namespace
}  // namespace lumora::access_control::web::testing_login
