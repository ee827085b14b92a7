#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/capabilities.hpp"
#include "access_control/web/tests/shared_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::access_control::web {
namespace {

using nlohmann::json;
using Mode = WebAccessControl::Mode;
using HandlerFn = void (WebAccessControl::*)(http::ResponseWriter&, http::Request&);

using web_test::kUserPassword;

http::Request Req(std::string method, std::string path, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  const auto q = path.find('?');
  if (q != std::string::npos) {
    r.raw_query = path.substr(q + 1);
    path.resize(q);
  }
  r.path = path;
  r.raw_path = path;
  r.target = r.raw_query.empty() ? path : path + "?" + r.raw_query;
  r.body = std::move(body);
  r.tls = true;
  r.remote_addr = "127.0.0.1:5000";
  r.local_addr = "127.0.0.1:443";
  r.host = "127.0.0.1";
  return r;
}

json Body(const http::BufferedResponse& w) { return json::parse(w.body(), nullptr, false); }

WebAccessControlConfig Config(const testing::test_support::TempDir& dir,
                              std::shared_ptr<testing::fake_clock::FakeClock> clock) {
  auto prefs = std::make_shared<foundation::preferences::Preferences>();
  prefs->fileName = dir.File(".preferences.env");
  WebAccessControlConfig config;
  config.DataPath = dir.str();
  config.Preferences = std::move(prefs);
  config.Clock = std::move(clock);
  config.StoreOptions.durable = false;
  config.StoreOptions.lock_wait = std::chrono::milliseconds(50);
  return config;
}

class ManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    la_ = WebAccessControl::Initialize(Config(dir_, clock_));
    ASSERT_EQ(la_->mode(), Mode::kActive);
    store_ = la_->store();
    auto admin = store_->UserByUsername("admin");
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
    ASSERT_TRUE(store_->ClearAudit());
  }

  // Calls a handler as the wrapper would, with `who` as the request's
  // principal (null: none in the context).
  http::BufferedResponse Call(HandlerFn handler, http::Request r, const store::User* who = nullptr) {
    if (who != nullptr) {
      auto principal = std::make_shared<accessPrincipal>();
      principal->User = std::make_shared<const store::User>(*who);
      Access::setContextPrincipal(r, std::move(principal));
    }
    http::BufferedResponse w;
    (la_.get()->*handler)(w, r);
    return w;
  }
  http::BufferedResponse AsAdmin(HandlerFn handler, http::Request r) {
    return Call(handler, std::move(r), &admin_);
  }

  store::User NewUser(std::string_view name, store::PermissionSet perms = {}, std::string group = "") {
    auto user = store_->CreateUserWithGroup(name, "", kUserPassword, perms, group);
    EXPECT_TRUE(user) << user.error().message();
    return user ? *user : store::User{};
  }

  store::SessionTokens SignIn(const store::User& user) {
    auto tokens = store_->CreateSession(user.ID, false, clock_->WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    return tokens ? *tokens : store::SessionTokens{};
  }

  std::vector<store::AuditEvent> Audit() {
    auto page = store_->AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->events : std::vector<store::AuditEvent>{};
  }

  void ExpectError(const http::BufferedResponse& w, int status, std::string_view code,
                   std::string_view message) {
    EXPECT_EQ(w.status(), status) << w.body();
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    const json j = Body(w);
    EXPECT_EQ(j.value("code", ""), code) << w.body();
    EXPECT_EQ(j.value("message", ""), message) << w.body();
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
  std::shared_ptr<WebAccessControl> la_;
  std::shared_ptr<store::Store> store_;
  store::User admin_;
};

TEST_F(ManageTest, UsersAreCreatedFromCaseInsensitiveMembersAndListedWithoutHashes) {
  auto group = store_->SaveGroup("", "Operators", "", {{"vpn.use", true}});
  ASSERT_TRUE(group) << group.error().message();
  const json body = {{"UserName", "  Carol "},
                     {"DISPLAYNAME", " Carol C "},
                     {"password", kUserPassword},
                     {"permissions", {{"routing.manage", true}, {"vpn.use", false}, {"no.such.code", true}}},
                     {"groupid", group->ID},
                     {"ignored", json::array({1, 2})}};
  const auto created =
      AsAdmin(&WebAccessControl::UsersHandler, Req("POST", "/access-control/users", body.dump()));
  ASSERT_EQ(created.status(), 201) << created.body();
  EXPECT_EQ(created.headers().Get("Access-Control-Allow-Credentials"), "true");
  const json user = Body(created);
  EXPECT_EQ(user["username"], "carol");
  EXPECT_EQ(user["displayName"], "Carol C");
  EXPECT_EQ(user["enabled"], true);
  EXPECT_EQ(user["groupId"], group->ID);
  EXPECT_EQ(user["permissions"], json({{"routing.manage", true}, {"vpn.use", false}}));
  EXPECT_FALSE(user.contains("passwordHash"));
  ASSERT_TRUE(store_->Authenticate("carol", kUserPassword));

  const auto listed = AsAdmin(&WebAccessControl::UsersHandler, Req("GET", "/access-control/users"));
  ASSERT_EQ(listed.status(), 200) << listed.body();
  const json users = Body(listed)["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["username"], "admin");
  EXPECT_EQ(users[0]["builtIn"], true);
  EXPECT_EQ(users[1]["id"], user["id"]);
  for (const json& u : users) EXPECT_FALSE(u.contains("passwordHash")) << u.dump();

  const auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "user.create");
  EXPECT_EQ(audit[0].Resource, user["id"].get<std::string>());
  EXPECT_EQ(audit[0].Result, "success");
  EXPECT_EQ(audit[0].ActorUsername, "admin");
  EXPECT_EQ(audit[0].SourceIP, "127.0.0.1");
}

TEST_F(ManageTest, RefusedCreationsAnswerTheStoreTextAndChangeNothing) {
  NewUser("dave");
  ASSERT_TRUE(store_->ClearAudit());
  struct Case {
    const char* what;
    json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"weak password",
       {{"username", "erin"}, {"password", "short"}},
       "password must be 12 to 128 characters and include uppercase, lowercase, number, and symbol"},
      {"taken name in other case",
       {{"username", " DAVE "}, {"password", kUserPassword}},
       "username already exists"},
      {"unknown group",
       {{"username", "erin"}, {"password", kUserPassword}, {"groupId", "nope"}},
       "group not found"},
      {"name of 65 bytes",
       {{"username", std::string(65, 'x')}, {"password", kUserPassword}},
       "invalid username"},
      {"no name", {{"password", kUserPassword}}, "invalid username"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectError(AsAdmin(&WebAccessControl::UsersHandler, Req("POST", "/access-control/users", c.body.dump())),
                400, "ERR_USER_CREATE", c.message);
  }
  auto users = store_->Users();
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 2u);
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ManageTest, UnreadableBodiesAreRefusedWithTheEndpointsText) {
  const store::User user = NewUser("frank");
  auto group = store_->SaveGroup("", "Ops", "", {});
  ASSERT_TRUE(group);
  ASSERT_TRUE(store_->ClearAudit());
  const std::string huge = R"({"name":")" + std::string(1'048'576, 'a') + R"("})";
  struct Endpoint {
    HandlerFn handler;
    std::string method;
    std::string path;
    std::string message;
    std::vector<std::string> wrong_types;  // bodies that are JSON but not of the endpoint's shape
  };
  const std::vector<Endpoint> endpoints = {
      {&WebAccessControl::UsersHandler,
       "POST",
       "/access-control/users",
       "Invalid user",
       {R"({"username":5})", R"({"permissions":{"vpn.use":"yes"}})", R"({"permissions":["vpn.use"]})",
        R"({"groupId":false})"}},
      {&WebAccessControl::UserHandler,
       "PATCH",
       "/access-control/users/" + user.ID,
       "Invalid user",
       {R"({"enabled":"true"})", R"({"displayName":{}})", R"({"groupId":1})", R"({"permissionMode":true})",
        R"({"permissions":{"vpn.use":1}})"}},
      {&WebAccessControl::GroupsHandler,
       "POST",
       "/access-control/groups",
       "Invalid group",
       {R"({"name":7})", R"({"description":[]})", R"({"permissions":true})"}},
      {&WebAccessControl::GroupsHandler,
       "PATCH",
       "/access-control/groups/" + group->ID,
       "Invalid group",
       {R"({"name":["x"]})"}},
      {&WebAccessControl::PoliciesHandler,
       "PUT",
       "/access-control/policies",
       "Invalid policies",
       {R"({"policies":{"capability":"vpn.use"}})", R"({"policies":["vpn.use"]})",
        R"({"policies":[{"capability":"vpn.use","public":"yes"}]})", R"({"policies":[{"capability":3}]})"}},
  };
  for (const Endpoint& e : endpoints) {
    std::vector<std::string> bodies = {"", "not json", "{\"name\":", "[]", "null", "\"text\"", huge};
    bodies.insert(bodies.end(), e.wrong_types.begin(), e.wrong_types.end());
    for (const std::string& body : bodies) {
      SCOPED_TRACE(e.method + " " + e.path + " " + body.substr(0, 60));
      ExpectError(AsAdmin(e.handler, Req(e.method, e.path, body)), 400, "ERR_INVALID_REQUEST", e.message);
    }
  }
  // Nothing changed and nothing was audited.
  auto stored = store_->User(user.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Enabled);
  auto groups = store_->Groups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 1u);
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ManageTest, PatchReplacesTheEditableStateAsAWhole) {
  auto group = store_->SaveGroup("", "Ops", "", {{"vpn.use", true}});
  ASSERT_TRUE(group);
  struct Case {
    const char* what;
    bool admin;          // the built-in administrator instead of a normal user
    std::string suffix;  // after the user id in the path
    json body;
    bool enabled;
    json permissions;
    std::string groupId;
    bool sessionsRevoked;
  };
  const std::vector<Case> cases = {
      {"only a display name disables and clears a normal user",
       false,
       "",
       {{"displayName", "  Gina  "}},
       false,
       json::object(),
       "",
       true},
      {"the administrator stays enabled with access-control.manage",
       true,
       "",
       {{"displayName", "Boss"}},
       true,
       {{"access-control.manage", true}},
       "",
       true},
      {"further segments name the same user",
       false,
       "/extra",
       {{"displayName", "Gina"}, {"enabled", true}, {"permissions", {{"routing.manage", true}}}},
       true,
       {{"routing.manage", true}},
       "",
       false},
      {"a group change with clear drops the own permissions",
       false,
       "",
       {{"enabled", true},
        {"permissions", {{"routing.manage", true}}},
        {"groupId", group->ID},
        {"permissionMode", "clear"}},
       true,
       json::object(),
       group->ID,
       true},
      {"a group change with keep stores the given permissions",
       false,
       "",
       {{"ENABLED", true},
        {"Permissions", {{"routing.manage", true}}},
        {"groupId", group->ID},
        {"permissionmode", "keep"}},
       true,
       {{"routing.manage", true}},
       group->ID,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const store::User target =
        c.admin ? admin_ : NewUser("gina" + std::to_string(n++), {{"routing.manage", true}});
    const store::SessionTokens tokens = SignIn(target);
    ASSERT_TRUE(store_->ClearAudit());
    const auto w = AsAdmin(&WebAccessControl::UserHandler,
                           Req("PATCH", "/access-control/users/" + target.ID + c.suffix, c.body.dump()));
    ASSERT_EQ(w.status(), 200) << w.body();
    const json user = Body(w);
    EXPECT_EQ(user["id"], target.ID);
    EXPECT_EQ(user["enabled"], c.enabled);
    EXPECT_EQ(user["permissions"], c.permissions);
    EXPECT_EQ(user.value("groupId", ""), c.groupId);
    EXPECT_FALSE(user.contains("passwordHash"));
    EXPECT_EQ(store_->SessionActive(tokens.Session.ID, target.ID, clock_->WallNow()), !c.sessionsRevoked);
    const auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Action, "user.update");
    EXPECT_EQ(audit[0].Resource, target.ID);
    EXPECT_EQ(audit[0].Result, "success");
  }
}

TEST_F(ManageTest, RefusedUpdatesAndDeletionsAnswerTheStoreText) {
  auto group = store_->SaveGroup("", "Ops", "", {});
  ASSERT_TRUE(group);
  const store::User user = NewUser("hank", {{"routing.manage", true}});
  const store::SessionTokens adminSession = SignIn(admin_);
  ASSERT_TRUE(store_->ClearAudit());
  struct Case {
    const char* what;
    std::string method;
    std::string id;
    json body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"group change without a mode",
       "PATCH",
       user.ID,
       {{"enabled", true}, {"groupId", group->ID}},
       "ERR_USER_UPDATE",
       "choose keep or clear for individual permissions"},
      {"unknown user", "PATCH", "abc", {{"enabled", true}}, "ERR_USER_UPDATE", "user not found"},
      {"administrator given a group",
       "PATCH",
       admin_.ID,
       {{"groupId", group->ID}, {"permissionMode", "keep"}},
       "ERR_USER_UPDATE",
       "built-in administrator cannot inherit a group"},
      {"built-in administrator", "DELETE", admin_.ID, nullptr, "ERR_USER_DELETE",
       "built-in administrator cannot be deleted"},
      {"unknown user", "DELETE", "abc", nullptr, "ERR_USER_DELETE", "user not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.method);
    ExpectError(AsAdmin(&WebAccessControl::UserHandler, Req(c.method, "/access-control/users/" + c.id,
                                                            c.body.is_null() ? "" : c.body.dump())),
                400, c.code, c.message);
  }
  auto stored = store_->User(user.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->GroupID.empty());
  EXPECT_TRUE(stored->Enabled);
  EXPECT_TRUE(store_->SessionActive(adminSession.Session.ID, admin_.ID, clock_->WallNow()));
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ManageTest, AnAdministratorResetsAUsersPassword) {
  const store::User user = NewUser("nora");
  const store::SessionTokens tokens = SignIn(user);
  ASSERT_TRUE(store_->ClearAudit());
  constexpr std::string_view kNew = "Another-horse-10";
  const auto w = AsAdmin(
      &WebAccessControl::UserHandler,
      Req("POST", "/access-control/users/" + user.ID + "/password/", json{{"Password", kNew}}.dump()));
  EXPECT_EQ(w.status(), 204) << w.body();
  EXPECT_TRUE(w.body().empty());
  EXPECT_FALSE(store_->Authenticate("nora", kUserPassword));
  EXPECT_TRUE(store_->Authenticate("nora", kNew));
  EXPECT_FALSE(store_->SessionActive(tokens.Session.ID, user.ID, clock_->WallNow()));
  const auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "user.password.reset");
  EXPECT_EQ(audit[0].Resource, user.ID);
  EXPECT_EQ(audit[0].Result, "success");
  EXPECT_EQ(audit[0].ActorUsername, "admin");
}

TEST_F(ManageTest, RefusedPasswordResetsLeaveThePasswordAsItWas) {
  const store::User user = NewUser("olga");
  ASSERT_TRUE(store_->ClearAudit());
  const std::string path = "/access-control/users/" + user.ID + "/password";
  const std::string huge = R"({"password":")" + std::string(1'048'576, 'a') + R"("})";
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not JSON", path, "pass", 400, "ERR_INVALID_REQUEST", "Invalid password"},
      {"not an object", path, R"(["Another-horse-10"])", 400, "ERR_INVALID_REQUEST", "Invalid password"},
      {"a number", path, R"({"password":12345678901234})", 400, "ERR_INVALID_REQUEST", "Invalid password"},
      {"over 1 MiB", path, huge, 400, "ERR_INVALID_REQUEST", "Invalid password"},
      {"unknown user", "/access-control/users/nope/password", R"({"password":"Another-horse-10"})", 404,
       "ERR_USER_NOT_FOUND", "User not found"},
      {"weak password", path, R"({"password":"short"})", 400, "ERR_PASSWORD_POLICY",
       "Password must be 12 to 128 characters and include uppercase, lowercase, number, and symbol"},
      {"no password", path, "{}", 400, "ERR_PASSWORD_POLICY",
       "Password must be 12 to 128 characters and include uppercase, lowercase, number, and symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectError(AsAdmin(&WebAccessControl::UserHandler, Req("POST", c.path, c.body)), c.status, c.code,
                c.message);
  }
  EXPECT_TRUE(store_->Authenticate("olga", kUserPassword));
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ManageTest, DeletingAUserEndsItsSessionsAndIsAudited) {
  const store::User user = NewUser("ivan");
  const store::SessionTokens tokens = SignIn(user);
  ASSERT_TRUE(store_->ClearAudit());
  const auto w =
      AsAdmin(&WebAccessControl::UserHandler, Req("DELETE", "/access-control/users/" + user.ID + "/"));
  EXPECT_EQ(w.status(), 204);
  EXPECT_TRUE(w.body().empty());
  EXPECT_FALSE(store_->User(user.ID));
  EXPECT_FALSE(store_->VerifyAccess(tokens.AccessToken, clock_->WallNow()));
  const auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "user.delete");
  EXPECT_EQ(audit[0].Resource, user.ID);
}

TEST_F(ManageTest, PathsAndMethodsThatAreNotServed) {
  const std::string id = NewUser("judy").ID;
  auto group = store_->SaveGroup("", "Ops", "", {});
  ASSERT_TRUE(group);
  struct Case {
    HandlerFn handler;
    std::string method;
    std::string path;
    int status;
    std::string body;  // the plain-text body; "" = none
  };
  const std::string user = "/access-control/users/" + id;
  const std::string groupPath = "/access-control/groups/" + group->ID;
  const std::vector<Case> cases = {
      // The four handlers behind the shared method gate.
      {&WebAccessControl::UsersHandler, "OPTIONS", "/access-control/users", 200, ""},
      {&WebAccessControl::UsersHandler, "PUT", "/access-control/users", 405, "message.\n"},
      {&WebAccessControl::UsersHandler, "GET", "/access-control/users/x", 404, "message.\n"},
      {&WebAccessControl::PoliciesHandler, "OPTIONS", "/access-control/policies", 200, ""},
      {&WebAccessControl::PoliciesHandler, "POST", "/access-control/policies", 405, "message.\n"},
      {&WebAccessControl::AuditHandler, "OPTIONS", "/access-control/audit", 200, ""},
      {&WebAccessControl::AuditHandler, "POST", "/access-control/audit", 405, "message.\n"},
      {&WebAccessControl::SessionsHandler, "OPTIONS", "/access-control/sessions", 200, ""},
      {&WebAccessControl::SessionsHandler, "DELETE", "/access-control/sessions", 405, "message.\n"},
      // The others answer a method they do not serve with an empty 405.
      {&WebAccessControl::UserHandler, "OPTIONS", user, 405, ""},
      {&WebAccessControl::UserHandler, "GET", user, 405, ""},
      {&WebAccessControl::UserHandler, "POST", user, 405, ""},
      {&WebAccessControl::UserHandler, "PUT", user + "/extra", 405, ""},
      {&WebAccessControl::UserHandler, "GET", user + "/password", 405, ""},
      {&WebAccessControl::UserHandler, "PATCH", user + "/password", 405, ""},
      {&WebAccessControl::UserHandler, "POST", user + "/password/x", 405, ""},
      {&WebAccessControl::UserHandler, "POST", user + "/extra", 405, ""},
      {&WebAccessControl::GroupsHandler, "OPTIONS", "/access-control/groups", 204, ""},
      {&WebAccessControl::GroupsHandler, "OPTIONS", groupPath, 204, ""},
      {&WebAccessControl::GroupsHandler, "GET", groupPath, 405, ""},
      {&WebAccessControl::GroupsHandler, "POST", groupPath, 405, ""},
      {&WebAccessControl::GroupsHandler, "PATCH", "/access-control/groups", 405, ""},
      {&WebAccessControl::GroupsHandler, "DELETE", "/access-control/groups/", 405, ""},
      {&WebAccessControl::GroupsHandler, "PUT", "/access-control/groups", 405, ""},
      {&WebAccessControl::GroupsHandler, "GET", "/access-control/groups/a/b", 404, ""},
      {&WebAccessControl::GroupsHandler, "OPTIONS", "/access-control/groups/a/b", 404, ""},
      {&WebAccessControl::AuditEventHandler, "GET", "/access-control/audit/x", 405, ""},
      {&WebAccessControl::AuditEventHandler, "OPTIONS", "/access-control/audit/x", 405, ""},
      {&WebAccessControl::SessionHandler, "GET", "/access-control/sessions/x", 405, ""},
      {&WebAccessControl::SessionHandler, "OPTIONS", "/access-control/sessions/x", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto w = AsAdmin(c.handler, Req(c.method, c.path, "{}"));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Credentials"), "true");
  }
  // An empty user id is refused before the method is looked at.
  for (const std::string method : {"GET", "PATCH", "DELETE", "POST"}) {
    for (const std::string path : {"/access-control/users/", "/access-control/users//"}) {
      SCOPED_TRACE(method + " " + path);
      ExpectError(AsAdmin(&WebAccessControl::UserHandler, Req(method, path, "{}")), 400,
                  "ERR_INVALID_REQUEST", "User id is required");
    }
  }
  // Nothing was changed by any of it.
  auto stored = store_->User(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Enabled);
}

TEST_F(ManageTest, GroupsAreCreatedUpdatedListedAndDeleted) {
  const auto created =
      AsAdmin(&WebAccessControl::GroupsHandler, Req("POST", "/access-control/groups",
                                                    json{{"Name", " Ops "},
                                                         {"description", "night shift"},
                                                         {"permissions", {{"vpn.use", true}, {"x", true}}}}
                                                        .dump()));
  ASSERT_EQ(created.status(), 201) << created.body();
  const json group = Body(created);
  const std::string id = group["id"];
  EXPECT_EQ(group["name"], "Ops");
  EXPECT_EQ(group["description"], "night shift");
  EXPECT_EQ(group["permissions"], json({{"vpn.use", true}}));
  EXPECT_EQ(group["memberCount"], 0);

  NewUser("kate", {}, id);
  clock_->Advance(std::chrono::seconds(1));  // audit records sort by time
  const auto updated = AsAdmin(&WebAccessControl::GroupsHandler,
                               Req("PATCH", "/access-control/groups/" + id + "/", R"({"name":"Operators"})"));
  ASSERT_EQ(updated.status(), 200) << updated.body();
  EXPECT_EQ(Body(updated)["id"], id);
  EXPECT_EQ(Body(updated)["memberCount"], 0);

  const auto listed = AsAdmin(&WebAccessControl::GroupsHandler, Req("GET", "/access-control/groups/"));
  ASSERT_EQ(listed.status(), 200) << listed.body();
  const json groups = Body(listed)["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "Operators");
  EXPECT_EQ(groups[0]["memberCount"], 1);

  auto empty = store_->SaveGroup("", "Spare", "", {});
  ASSERT_TRUE(empty);
  clock_->Advance(std::chrono::seconds(1));
  const auto deleted =
      AsAdmin(&WebAccessControl::GroupsHandler, Req("DELETE", "/access-control/groups/" + empty->ID));
  EXPECT_EQ(deleted.status(), 204);
  EXPECT_TRUE(deleted.body().empty());

  const auto audit = Audit();  // newest first
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[2].Action, "group.save");
  EXPECT_EQ(audit[2].Resource, id);
  EXPECT_EQ(audit[1].Action, "group.save");
  EXPECT_EQ(audit[1].Resource, id);
  EXPECT_EQ(audit[0].Action, "group.delete");
  EXPECT_EQ(audit[0].Resource, empty->ID);
  for (const auto& e : audit) EXPECT_EQ(e.Result, "success");
}

TEST_F(ManageTest, RefusedGroupChangesAnswerOneMessageAndAuditTheCode) {
  auto used = store_->SaveGroup("", "Ops", "", {});
  ASSERT_TRUE(used);
  NewUser("liam", {}, used->ID);
  auto other = store_->SaveGroup("", "Other", "", {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(store_->ClearAudit());
  struct Case {
    const char* what;
    std::string method;
    std::string id;
    json body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"delete a group with a member", "DELETE", used->ID, nullptr, 409, "ERR_GROUP_IN_USE"},
      {"delete an unknown group", "DELETE", "nope", nullptr, 404, "ERR_GROUP_NOT_FOUND"},
      {"update an unknown group", "PATCH", "nope", {{"name", "X"}}, 404, "ERR_GROUP_NOT_FOUND"},
      {"create without a name", "POST", "", {{"description", "d"}}, 400, "ERR_GROUP_UPDATE"},
      {"create with a taken name", "POST", "", {{"name", "OPS"}}, 400, "ERR_GROUP_UPDATE"},
      {"rename to a taken name", "PATCH", other->ID, {{"name", "ops"}}, 400, "ERR_GROUP_UPDATE"},
      {"name over 100 bytes", "POST", "", {{"name", std::string(101, 'n')}}, 400, "ERR_GROUP_UPDATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_->ClearAudit());
    const std::string path = "/access-control/groups" + (c.id.empty() ? "" : "/" + c.id);
    ExpectError(
        AsAdmin(&WebAccessControl::GroupsHandler, Req(c.method, path, c.body.is_null() ? "" : c.body.dump())),
        c.status, c.code, "Unable to change local group");
    const auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Action, "group.change");
    EXPECT_EQ(audit[0].Resource, c.id);
    EXPECT_EQ(audit[0].Result, "denied");
    EXPECT_EQ(audit[0].Reason, c.code);
    EXPECT_EQ(audit[0].ActorUsername, "admin");
  }
  auto groups = store_->Groups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Name, "Ops");
  EXPECT_EQ((*groups)[1].Name, "Other");
}

TEST_F(ManageTest, PoliciesAreListedWithTheCapabilityTableAndReplaced) {
  const auto listed = AsAdmin(&WebAccessControl::PoliciesHandler, Req("GET", "/access-control/policies"));
  ASSERT_EQ(listed.status(), 200) << listed.body();
  const json reply = Body(listed);
  ASSERT_EQ(reply["policies"].size(), store::CapabilityDefinitions.size());
  ASSERT_EQ(reply["capabilities"].size(), store::CapabilityDefinitions.size());
  for (std::size_t i = 0; i < store::CapabilityDefinitions.size(); ++i) {
    const auto& row = store::CapabilityDefinitions[i];
    EXPECT_EQ(reply["capabilities"][i], json({{"code", row.Code}, {"publicEligible", row.PublicEligible}}));
    EXPECT_EQ(reply["policies"][i]["capability"], row.Code);
    EXPECT_EQ(reply["policies"][i]["locked"], !row.PublicEligible);
  }

  // A new database under a required settings password opens nothing.
  ASSERT_FALSE(store_->IsPublic("vpn.use"));
  const auto put = AsAdmin(
      &WebAccessControl::PoliciesHandler,
      Req("PUT", "/access-control/policies",
          R"({"Policies":[{"Capability":"vpn.use","PUBLIC":true,"locked":true},{"capability":"audit.view"}]})"));
  EXPECT_EQ(put.status(), 204) << put.body();
  EXPECT_TRUE(store_->IsPublic("vpn.use"));
  auto stored = store_->Policies();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[1], (store::Policy{"vpn.use", true, false}));
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "policy.update");
  EXPECT_EQ(audit[0].Resource, "runtime");

  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> refused = {
      {R"({"policies":[{"capability":"vpn.use","public":false},{"capability":"audit.view","public":true}]})",
       R"(capability "audit.view" cannot be public)"},
      {R"({"policies":[{"capability":"vpn.use","public":false},{"capability":"no.such","public":false}]})",
       R"(unknown capability "no.such")"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    ExpectError(AsAdmin(&WebAccessControl::PoliciesHandler, Req("PUT", "/access-control/policies", c.body)),
                400, "ERR_POLICY_UPDATE", c.message);
    EXPECT_TRUE(store_->IsPublic("vpn.use"));
  }
  EXPECT_EQ(Audit().size(), 1u);
}

class AuditPagingTest : public ManageTest {
 protected:
  // Events "e00" (oldest) to "eNN", one second apart, all before now.
  void Fill(int count) {
    const auto base = clock_->WallNow() - std::chrono::seconds(count);
    for (int i = 0; i < count; ++i) {
      store::AuditEvent e;
      e.ID = (i < 10 ? "e0" : "e") + std::to_string(i);
      e.Timestamp = base + std::chrono::seconds(i);
      e.Action = "test.event";
      e.Result = "success";
      ASSERT_TRUE(store_->RecordAudit(e));
    }
  }
};

TEST_F(AuditPagingTest, QueryParametersChooseThePage) {
  Fill(30);
  struct Case {
    std::string query;
    int page;
    int pageSize;
    int events;
    std::string first;  // id of the first (newest) event listed, "" = none
    int totalPages;
  };
  const std::vector<Case> cases = {
      {"", 1, 25, 25, "e29", 2},
      {"?limit=10", 1, 10, 10, "e29", 3},
      {"?pageSize=500", 1, 25, 25, "e29", 2},
      {"?pageSize=500&limit=10", 1, 25, 25, "e29", 2},
      {"?pageSize=0&limit=10", 1, 10, 10, "e29", 3},
      {"?pageSize=abc&limit=10", 1, 10, 10, "e29", 3},
      {"?pageSize=-4", 1, 25, 25, "e29", 2},
      {"?pageSize=0&limit=0", 1, 25, 25, "e29", 2},
      {"?page=0&pageSize=10", 1, 10, 10, "e29", 3},
      {"?page=-3&pageSize=10", 1, 10, 10, "e29", 3},
      {"?page=2&pageSize=10", 2, 10, 10, "e19", 3},
      {"?page=%2B3&pageSize=10", 3, 10, 10, "e09", 3},
      {"?page=+3&pageSize=10", 1, 10, 10, "e29", 3},  // "+" is a space in a query
      {"?page=2", 2, 25, 5, "e04", 2},
      {"?page=4&pageSize=10", 4, 10, 0, "", 3},
      {"?page=99999999999999999999&pageSize=100", 2147483647, 100, 0, "", 1},
      {"?page=1x&pageSize=7", 1, 7, 7, "e29", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto w = AsAdmin(&WebAccessControl::AuditHandler, Req("GET", "/access-control/audit" + c.query));
    ASSERT_EQ(w.status(), 200) << w.body();
    const json j = Body(w);
    EXPECT_EQ(j["page"], c.page);
    EXPECT_EQ(j["pageSize"], c.pageSize);
    EXPECT_EQ(j["total"], 30);
    EXPECT_EQ(j["totalPages"], c.totalPages);
    ASSERT_EQ(j["events"].size(), static_cast<std::size_t>(c.events));
    if (!c.first.empty()) {
      EXPECT_EQ(j["events"][0]["id"], c.first);
    }
  }
  // Paging writes nothing to the log.
  EXPECT_EQ(Audit().size(), 30u);
}

TEST_F(AuditPagingTest, AnEmptyLogHasOnePage) {
  const auto w = AsAdmin(&WebAccessControl::AuditHandler, Req("GET", "/access-control/audit"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(
      Body(w),
      json({{"events", json::array()}, {"page", 1}, {"pageSize", 25}, {"total", 0}, {"totalPages", 1}}));
}

TEST_F(AuditPagingTest, ClearingLeavesOnlyItsOwnRecord) {
  Fill(12);
  http::Request r = Req("DELETE", "/access-control/audit");
  r.headers.Set("X-Correlation-ID", "corr-7");
  const auto w = AsAdmin(&WebAccessControl::AuditHandler, std::move(r));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w), json({{"deleted", 12}}));
  const auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "audit.clear");
  EXPECT_EQ(audit[0].Resource, "audit");
  EXPECT_EQ(audit[0].Result, "success");
  EXPECT_EQ(audit[0].ActorUsername, "admin");
  EXPECT_EQ(audit[0].CorrelationID, "corr-7");
}

TEST_F(AuditPagingTest, OneEventIsDeletedById) {
  Fill(3);
  const auto w = AsAdmin(&WebAccessControl::AuditEventHandler, Req("DELETE", "/access-control/audit/e01/"));
  EXPECT_EQ(w.status(), 204) << w.body();
  EXPECT_TRUE(w.body().empty());
  const auto audit = Audit();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].Action, "audit.delete");
  EXPECT_EQ(audit[0].Resource, "e01");
  EXPECT_EQ(audit[1].ID, "e02");
  EXPECT_EQ(audit[2].ID, "e00");

  ExpectError(AsAdmin(&WebAccessControl::AuditEventHandler, Req("DELETE", "/access-control/audit/e01")), 404,
              "ERR_AUDIT_EVENT_NOT_FOUND", "Audit event not found");
  ExpectError(AsAdmin(&WebAccessControl::AuditEventHandler, Req("DELETE", "/access-control/audit/ ")), 404,
              "ERR_AUDIT_EVENT_NOT_FOUND", "Audit event not found");
  for (const std::string path : {"/access-control/audit/", "/access-control/audit///"}) {
    SCOPED_TRACE(path);
    ExpectError(AsAdmin(&WebAccessControl::AuditEventHandler, Req("DELETE", path)), 400,
                "ERR_INVALID_REQUEST", "Audit event id is required");
  }
  EXPECT_EQ(Audit().size(), 3u);
}

TEST_F(ManageTest, SessionsAreTheCallersOwnOnly) {
  const store::User mia = NewUser("mia");
  const store::SessionTokens first = SignIn(mia);
  clock_->Advance(std::chrono::minutes(1));
  const store::SessionTokens second = SignIn(mia);
  const store::SessionTokens revoked = SignIn(mia);
  ASSERT_TRUE(store_->RevokeSession(revoked.Session.ID));
  const store::SessionTokens adminSession = SignIn(admin_);
  ASSERT_TRUE(store_->ClearAudit());

  // The caller is found through the access token, as the wrapper finds it.
  const auto with = [](http::Request r, const store::SessionTokens& tokens) {
    r.headers.Set("x-access-token", tokens.AccessToken);
    return r;
  };
  const auto listed =
      Call(&WebAccessControl::SessionsHandler, with(Req("GET", "/access-control/sessions"), first));
  ASSERT_EQ(listed.status(), 200) << listed.body();
  const json sessions = Body(listed)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["id"], second.Session.ID);  // most recently used first
  EXPECT_EQ(sessions[1]["id"], first.Session.ID);
  for (const json& s : sessions) {
    EXPECT_EQ(s["userId"], mia.ID);
    EXPECT_FALSE(s.contains("accessHash"));
    EXPECT_FALSE(s.contains("refreshHash"));
  }

  struct Case {
    const char* what;
    const store::SessionTokens* caller;
    std::string id;
    int status;
  };
  const std::vector<Case> cases = {
      {"another user's session, even for the administrator", &adminSession, first.Session.ID, 404},
      {"another user's session", &first, adminSession.Session.ID, 404},
      {"an unknown id", &first, "nope", 404},
      {"an own revoked session", &first, revoked.Session.ID, 404},
      {"no id", &first, "", 404},
      {"an own other session", &first, second.Session.ID, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = Call(&WebAccessControl::SessionHandler,
                        with(Req("DELETE", "/access-control/sessions/" + c.id + "/"), *c.caller));
    if (c.status == 204) {
      EXPECT_EQ(w.status(), 204) << w.body();
      EXPECT_TRUE(w.body().empty());
    } else {
      ExpectError(w, 404, "ERR_SESSION_NOT_FOUND", "Session not found");
    }
  }
  const auto now = clock_->WallNow();
  EXPECT_FALSE(store_->VerifyAccess(second.AccessToken, now));
  EXPECT_FALSE(store_->Refresh(second.RefreshToken, now));
  EXPECT_TRUE(store_->VerifyAccess(first.AccessToken, now));
  EXPECT_TRUE(store_->VerifyAccess(adminSession.AccessToken, now));

  // Revoking the session in use ends the caller's own login.
  const auto own = Call(&WebAccessControl::SessionHandler,
                        with(Req("DELETE", "/access-control/sessions/" + first.Session.ID), first));
  EXPECT_EQ(own.status(), 204);
  EXPECT_FALSE(store_->VerifyAccess(first.AccessToken, now));
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ManageTest, StoreFailuresAnswer500WithTheFixedMessage) {
  ASSERT_TRUE(store_->Close());
  struct Case {
    HandlerFn handler;
    std::string method;
    std::string path;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&WebAccessControl::UsersHandler, "GET", "/access-control/users", 500, "ERR_ACCESS_CONTROL",
       "Unable to list users"},
      {&WebAccessControl::GroupsHandler, "GET", "/access-control/groups", 500, "ERR_ACCESS_CONTROL",
       "Unable to list groups"},
      {&WebAccessControl::PoliciesHandler, "GET", "/access-control/policies", 500, "ERR_ACCESS_CONTROL",
       "Unable to list policies"},
      {&WebAccessControl::AuditHandler, "GET", "/access-control/audit", 500, "ERR_ACCESS_CONTROL",
       "Unable to read audit"},
      {&WebAccessControl::AuditHandler, "DELETE", "/access-control/audit", 500, "ERR_ACCESS_CONTROL",
       "Unable to clear audit"},
      {&WebAccessControl::AuditEventHandler, "DELETE", "/access-control/audit/x", 500, "ERR_ACCESS_CONTROL",
       "Unable to delete audit event"},
      {&WebAccessControl::SessionsHandler, "GET", "/access-control/sessions", 500, "ERR_ACCESS_CONTROL",
       "Unable to list sessions"},
      // The caller's sessions cannot be read: none of them is the one named.
      {&WebAccessControl::SessionHandler, "DELETE", "/access-control/sessions/x", 404,
       "ERR_SESSION_NOT_FOUND", "Session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectError(AsAdmin(c.handler, Req(c.method, c.path)), c.status, c.code, c.message);
  }
}

// Without a store there is nothing to manage, in legacy mode as when the
// access control failed closed.
TEST(ManageWithoutStoreTest, EveryEndpointAnswers503) {
  struct ModeCase {
    const char* what;
    Mode mode;
    std::function<void(const testing::test_support::TempDir&)> prepare;
  };
  const std::vector<ModeCase> modes = {
      {"legacy: no database, and none can be made", Mode::kLegacy,
       [](const testing::test_support::TempDir& dir) {
         std::filesystem::create_directory(dir.File("access-control.key"));
       }},
      {"failed closed: a database with a short key", Mode::kFailedClosed,
       [](const testing::test_support::TempDir& dir) {
         std::ofstream(dir.File("access-control.db")) << "not a database";
         std::ofstream(dir.File("access-control.key")) << std::string(31, 'k');
       }},
  };
  const std::vector<std::pair<HandlerFn, std::string>> endpoints = {
      {&WebAccessControl::UsersHandler, "/access-control/users"},
      {&WebAccessControl::UserHandler, "/access-control/users/abc"},
      {&WebAccessControl::UserHandler, "/access-control/users/abc/password"},
      {&WebAccessControl::GroupsHandler, "/access-control/groups"},
      {&WebAccessControl::PoliciesHandler, "/access-control/policies"},
      {&WebAccessControl::AuditHandler, "/access-control/audit"},
      {&WebAccessControl::AuditEventHandler, "/access-control/audit/abc"},
      {&WebAccessControl::SessionsHandler, "/access-control/sessions"},
      {&WebAccessControl::SessionHandler, "/access-control/sessions/abc"},
  };
  for (const ModeCase& m : modes) {
    SCOPED_TRACE(m.what);
    testing::test_support::TempDir dir;
    m.prepare(dir);
    auto la = WebAccessControl::Initialize(Config(dir, std::make_shared<testing::fake_clock::FakeClock>()));
    ASSERT_EQ(la->mode(), m.mode);
    for (const auto& [handler, path] : endpoints) {
      for (const std::string method : {"GET", "POST", "PATCH", "DELETE", "OPTIONS"}) {
        SCOPED_TRACE(method + " " + path);
        http::Request r = Req(method, path, "{}");
        http::BufferedResponse w;
        (la.get()->*handler)(w, r);
        EXPECT_EQ(w.status(), 503);
        EXPECT_EQ(Body(w), json({{"code", "ERR_ACCESS_CONTROL_UNAVAILABLE"},
                                 {"message", "Local access control is unavailable"}}));
        EXPECT_EQ(w.headers().Get("Access-Control-Allow-Credentials"), "true");
      }
    }
  }
}

}  // namespace
}  // namespace lumora::access_control::web
