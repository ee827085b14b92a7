#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/detail/legacy_default.hpp"
#include "access_control/web/tests/gate_fixture.hpp"

namespace lumora::access_control::web::gate_test {
namespace {

namespace test_support = testing::test_support;
using Requirement = WebAccessControl::Requirement;
using Kind = Requirement::Kind;

constexpr std::string_view kCSRF = "0123456789abcdefghijklmnopqrstuv";  // 32 characters

// What the handler behind a wrapper saw.
struct Seen {
  bool reached = false;
  bool principal = false;  // a principal was in the context
  bool guest = false;
  std::string username;
};

http::Handler Recorder(Seen& seen) {
  return [&seen](http::ResponseWriter& w, http::Request& r) {
    seen.reached = true;
    if (const auto* p = r.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey)) {
      seen.principal = *p != nullptr;
      seen.guest = *p && (*p)->Guest;
      if (*p && (*p)->User) seen.username = (*p)->User->Username;
    }
    w.WriteHeader(204);
  };
}

http::Handler Wrap(const WebAccessControl& la, const Requirement& req, http::Handler next) {
  switch (req.kind) {
    case Kind::kOne:
      return la.authorize(req.capabilities.empty() ? std::string() : req.capabilities.front(),
                          std::move(next));
    case Kind::kAny:
      return la.authorizeAny(req.capabilities, std::move(next));
    case Kind::kByMethod:
      return la.authorizeByMethod(req.byMethod, std::move(next));
    case Kind::kDynamic:
      return la.authorizeDynamic(std::move(next));
  }
  return next;
}

Requirement One(std::string capability) {
  return {.kind = Kind::kOne, .capabilities = {std::move(capability)}};
}
Requirement Any(std::vector<std::string> capabilities) {
  return {.kind = Kind::kAny, .capabilities = std::move(capabilities)};
}
Requirement ByMethod(std::map<std::string, std::string, std::less<>> byMethod) {
  return {.kind = Kind::kByMethod, .byMethod = std::move(byMethod)};
}
Requirement Dynamic() { return {.kind = Kind::kDynamic}; }

class WrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    la_ = env_.Start();
    ASSERT_EQ(la_->mode(), Mode::kActive);
    // Nothing public unless a case opens it.
    ASSERT_TRUE(la_->configureInitialPolicies(true));
  }
  void TearDown() override { (void)la_->Close(); }

  // A signed-in user holding exactly `capabilities`; its access token.
  std::string SignIn(std::string_view name, const std::vector<std::string>& capabilities) {
    store::PermissionSet perms;
    for (const auto& c : capabilities) perms[c] = true;
    auto user = la_->store()->CreateUserWithGroup(name, "", kUserPassword, perms, "");
    EXPECT_TRUE(user) << user.error().message();
    if (!user) return {};
    auto tokens = la_->store()->CreateSession(user->ID, false, env_.clock_->WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    return tokens ? tokens->AccessToken : std::string();
  }

  void SetPublic(const std::vector<std::string>& codes) {
    std::vector<store::Policy> policies;
    for (const auto& code : codes) policies.push_back({.Capability = code, .Public = true});
    ASSERT_TRUE(la_->store()->SetPolicies(policies));
  }

  std::vector<store::AuditEvent> Audit() {
    auto page = la_->store()->AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->events : std::vector<store::AuditEvent>{};
  }

  Env env_;
  std::shared_ptr<WebAccessControl> la_;
};

TEST_F(WrappersTest, EachWrapperKindAdmitsAndRefusesAsItsCapabilitiesSay) {
  std::map<std::string, std::string> tokens = {
      {"none", ""},
      {"garbage", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"net", SignIn("netop", {"network.manage"})},
      {"plain", SignIn("plain", {})},
      {"device", SignIn("devop", {"device.manage"})},
      {"auditor", SignIn("auditor", {"audit.view"})},
  };
  struct Case {
    const char* what;
    Requirement req;
    std::string method;
    std::string path;
    std::string who;  // key of `tokens`
    bool csrf;        // a valid double submit
    std::vector<std::string> publicCodes;
    std::int32_t deviceId;
    int status;  // 204: the handler ran
    std::string code;
    // Expected audit record (action "" = none written) and its resource.
    std::string action;
    std::string resource;
    bool guest = false;
  };
  const std::vector<Case> cases = {
      {"OPTIONS goes straight through",
       One("access-control.manage"),
       "OPTIONS",
       "/x",
       "none",
       false,
       {},
       1,
       204},
      {"anonymous",
       One("network.manage"),
       "GET",
       "/x",
       "none",
       false,
       {},
       1,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "network.manage"},
      {"user without the capability",
       One("network.manage"),
       "GET",
       "/x",
       "plain",
       false,
       {},
       1,
       403,
       "ERR_PERMISSION_DENIED",
       "authorize",
       "network.manage"},
      {"user with the capability", One("network.manage"), "GET", "/x", "net", false, {}, 1, 204},
      {"bad token on a public capability: guest",
       One("remote-desktop.view"),
       "GET",
       "/x",
       "garbage",
       false,
       {"remote-desktop.view"},
       1,
       204,
       "",
       "",
       "",
       true},
      {"bad token on a protected capability: 401, not 403",
       One("remote-desktop.view"),
       "GET",
       "/x",
       "garbage",
       false,
       {},
       1,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "remote-desktop.view"},
      {"empty capability ignores public policies",
       One(""),
       "GET",
       "/x",
       "none",
       false,
       {"runtime.status.view"},
       1,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       ""},
      {"empty capability admits any signed-in user", One(""), "GET", "/x", "plain", false, {}, 1, 204},
      {"first registration of a fresh device needs a login",
       One("device.manage"),
       "POST",
       "/register",
       "none",
       true,
       {},
       0,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "device.manage"},
      {"first registration needs a login before its CSRF token",
       One("device.manage"),
       "POST",
       "/register",
       "none",
       false,
       {},
       0,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "device.manage"},
      {"first registration by a holder of device.manage",
       One("device.manage"),
       "POST",
       "/register",
       "device",
       true,
       {},
       0,
       204},
      {"registration of a registered device needs a login",
       One("device.manage"),
       "POST",
       "/register",
       "none",
       true,
       {},
       5,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "device.manage"},
      {"no anonymous state change on a fresh device",
       One("device.manage"),
       "POST",
       "/preferences",
       "none",
       true,
       {},
       0,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "device.manage"},
      {"registered device, holder of device.manage",
       One("device.manage"),
       "POST",
       "/register",
       "device",
       true,
       {},
       5,
       204},
      {"state change without the CSRF token",
       One("network.manage"),
       "POST",
       "/x",
       "net",
       false,
       {},
       1,
       403,
       "ERR_CSRF",
       "csrf.verify",
       "network.manage"},
      {"capability refusal comes before the CSRF test",
       One("network.manage"),
       "POST",
       "/x",
       "plain",
       false,
       {},
       1,
       403,
       "ERR_PERMISSION_DENIED",
       "authorize",
       "network.manage"},
      {"any: the second code suffices",
       Any({"runtime.status.view", "device.manage"}),
       "GET",
       "/x",
       "device",
       false,
       {},
       1,
       204},
      {"any: neither code",
       Any({"runtime.status.view", "device.manage"}),
       "GET",
       "/x",
       "net",
       false,
       {},
       1,
       403,
       "ERR_PERMISSION_DENIED",
       "authorize",
       "runtime.status.view,device.manage"},
      {"any: a public code admits a guest",
       Any({"runtime.status.view", "device.manage"}),
       "GET",
       "/x",
       "none",
       false,
       {"runtime.status.view"},
       1,
       204,
       "",
       "",
       "",
       true},
      {"any: anonymous",
       Any({"runtime.status.view", "device.manage"}),
       "GET",
       "/x",
       "none",
       false,
       {},
       1,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       "runtime.status.view,device.manage"},
      {"by method: reading the audit",
       ByMethod({{"GET", "audit.view"}, {"DELETE", "access-control.manage"}}),
       "GET",
       "/x",
       "auditor",
       false,
       {},
       1,
       204},
      {"by method: clearing it",
       ByMethod({{"GET", "audit.view"}, {"DELETE", "access-control.manage"}}),
       "DELETE",
       "/x",
       "auditor",
       true,
       {},
       1,
       403,
       "ERR_PERMISSION_DENIED",
       "authorize",
       "access-control.manage"},
      {"by method: unlisted method needs a login only",
       ByMethod({{"GET", "audit.view"}, {"DELETE", "access-control.manage"}}),
       "PUT",
       "/x",
       "auditor",
       true,
       {},
       1,
       204},
      {"by method: unlisted method, no CSRF",
       ByMethod({{"GET", "audit.view"}}),
       "PUT",
       "/x",
       "auditor",
       false,
       {},
       1,
       403,
       "ERR_CSRF",
       "csrf.verify",
       ""},
      {"by method: unlisted method, anonymous",
       ByMethod({{"GET", "audit.view"}}),
       "PUT",
       "/x",
       "none",
       true,
       {"runtime.status.view"},
       1,
       401,
       "ERR_UNAUTHORIZED",
       "authorize",
       ""},
      {"dynamic: anonymous GET is a guest",
       Dynamic(),
       "GET",
       "/command",
       "none",
       false,
       {},
       1,
       204,
       "",
       "",
       "",
       true},
      {"dynamic: state change without CSRF",
       Dynamic(),
       "POST",
       "/command",
       "none",
       false,
       {},
       1,
       403,
       "ERR_CSRF",
       "csrf.verify",
       "/command"},
      {"dynamic: signed-in POST", Dynamic(), "POST", "/command", "plain", true, {}, 1, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(la_->configureInitialPolicies(true));
    SetPublic(c.publicCodes);
    env_.device_->Id = c.deviceId;

    http::Request r = Remote(c.method, c.path);
    std::string cookie;
    if (!tokens.at(c.who).empty()) cookie = "x-access-token=" + tokens.at(c.who);
    if (c.csrf) {
      cookie += (cookie.empty() ? "" : "; ") + std::string("x-csrf-token=") + std::string(kCSRF);
      r.headers.Add("X-CSRF-Token", std::string(kCSRF));
    }
    if (!cookie.empty()) r.headers.Add("Cookie", cookie);
    r.headers.Add("X-Correlation-ID", "corr-1");

    // The head gate takes the same decision before any body is read.
    http::BufferedResponse head;
    const bool headPassed = la_->headGate(c.req)(head, r);
    EXPECT_EQ(headPassed, c.status == 204);
    if (headPassed) {
      EXPECT_FALSE(head.status_written());
    } else {
      EXPECT_EQ(head.status(), c.status);
      EXPECT_EQ(Body(head)["code"], c.code);
    }

    std::set<std::string> auditBefore;
    for (const auto& e : Audit()) auditBefore.insert(e.ID);
    Seen seen;
    http::BufferedResponse w;
    Wrap(*la_, c.req, Recorder(seen))(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(seen.reached, c.status == 204);
    // The caller's request is never changed.
    EXPECT_FALSE(r.context.Has(accessPrincipalKey));
    if (c.status == 204) {
      EXPECT_EQ(seen.principal, c.method != "OPTIONS");
      EXPECT_EQ(seen.guest, c.guest);
      if (!c.guest && seen.principal) {
        EXPECT_FALSE(seen.username.empty());
      }
    } else {
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
      EXPECT_EQ(Body(w)["code"], c.code);
    }
    // The records this call wrote (the log's order among records of the
    // same instant is not defined).
    std::vector<store::AuditEvent> written;
    for (auto& e : Audit()) {
      if (!auditBefore.contains(e.ID)) written.push_back(std::move(e));
    }
    if (c.action.empty()) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    const store::AuditEvent& e = written.front();
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.Resource, c.resource);
    EXPECT_EQ(e.Result, "denied");
    EXPECT_EQ(e.Reason, c.action == "csrf.verify" ? "invalid csrf token" : c.code);
    EXPECT_EQ(e.SourceIP, "192.0.2.2");
    EXPECT_EQ(e.CorrelationID, "corr-1");
    const bool named = c.who != "none" && c.who != "garbage";
    EXPECT_EQ(e.ActorUsername.empty(), !named);
  }
}

TEST_F(WrappersTest, AccountThatMustChangeItsPasswordIsConfined) {
  // The factory-default password makes the built-in administrator replace it.
  auto admin = la_->store()->UserByUsername("admin");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(la_->store()->SetPassword(admin->ID, store::detail::kLegacyDefaultPassword, true));
  admin = la_->store()->UserByUsername("admin");
  ASSERT_TRUE(admin->MustChangePassword);
  auto tokens = la_->store()->CreateSession(admin->ID, false, env_.clock_->WallNow());
  ASSERT_TRUE(tokens);
  struct Case {
    std::string path;
    std::string method;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/access-control/sessions", "GET", 403, "ERR_PASSWORD_CHANGE_REQUIRED"},
      {"/auth/me", "GET", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r = Remote(c.method, c.path);
    r.headers.Add("Cookie", "x-access-token=" + tokens->AccessToken);
    Seen seen;
    http::BufferedResponse w;
    la_->authorize("", Recorder(seen))(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (!c.code.empty()) {
      EXPECT_EQ(Body(w)["code"], c.code);
    }
  }
}

// One caller's requests in a row: each is decided on the session, user
// and policy as they are stored at that request, never as an earlier
// request found them.
TEST_F(WrappersTest, EachRequestSeesTheStoredStateOfItsMoment) {
  store::Store& st = *la_->store();
  const std::string token = SignIn("ops", {"network.manage"});
  auto verified = st.VerifyAccess(token, env_.clock_->WallNow());
  ASSERT_TRUE(verified);
  const store::User user = verified->first;
  const std::string sessionID = verified->second.ID;
  struct Step {
    const char* what;
    std::function<Status()> change;
    std::string capability;
    int status;
  };
  const std::vector<Step> steps = {
      {"holds the right", [] { return Ok(); }, "network.manage", 204},
      {"asked again", [] { return Ok(); }, "network.manage", 204},
      {"lacks another right", [] { return Ok(); }, "vpn.use", 403},
      {"that right opened to everyone",
       [&] {
         return st.SetPolicies({{"vpn.use", true, false}});
       },
       "vpn.use", 204},
      {"and closed again",
       [&] {
         return st.SetPolicies({{"vpn.use", false, false}});
       },
       "vpn.use", 403},
      {"session revoked", [&] { return st.RevokeSession(sessionID); }, "network.manage", 401},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.change());
    http::Request r = Remote("GET", "/x");
    r.headers.Add("Cookie", "x-access-token=" + token);
    Seen seen;
    http::BufferedResponse w;
    la_->authorize(step.capability, Recorder(seen))(w, r);
    EXPECT_EQ(w.status(), step.status) << w.body();
    EXPECT_EQ(seen.reached, step.status == 204);
    if (seen.reached) {
      EXPECT_EQ(seen.username, user.Username);
    }
    EXPECT_FALSE(r.context.Has(accessPrincipalKey));
  }
}

// A wrapper behind another one decides on the principal the outer one put
// into the context, against the store as it is now.
TEST_F(WrappersTest, InnerWrapperDecidesOnTheOuterOnesPrincipal) {
  struct Case {
    const char* who;
    std::vector<std::string> rights;
    int status;
  };
  const std::vector<Case> cases = {
      {"both", {"network.manage", "audit.view"}, 204},
      {"outer only", {"network.manage"}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string token = SignIn(std::string("nest") + std::to_string(c.rights.size()), c.rights);
    http::Request r = Remote("GET", "/x");
    r.headers.Add("Cookie", "x-access-token=" + token);
    Seen seen;
    const accessPrincipal* outer = nullptr;
    const accessPrincipal* inner = nullptr;
    const http::Handler innerHandler =
        la_->authorize("audit.view", [&](http::ResponseWriter& w, http::Request& in) {
          if (const auto* p = in.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey)) {
            inner = p->get();
          }
          Recorder(seen)(w, in);
        });
    http::BufferedResponse w;
    la_->authorize("network.manage", [&](http::ResponseWriter& ow, http::Request& in) {
      if (const auto* p = in.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey)) {
        outer = p->get();
      }
      innerHandler(ow, in);
    })(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(seen.reached, c.status == 204);
    if (seen.reached) {
      EXPECT_EQ(inner, outer);  // the same principal, not a second lookup
    }
    EXPECT_FALSE(r.context.Has(accessPrincipalKey));
  }
}

// The head gate admits a caller who has not signed in with no more than the
// default body limit, unless the route's own decision admitted that guest.
TEST_F(WrappersTest, HeadGateGivesCallersWhoHaveNotSignedInTheDefaultBodyLimit) {
  constexpr std::size_t kRouteLimit = 2 * 1'048'576;
  const std::string token = SignIn("bodies", {"network.manage"});
  struct Case {
    const char* what;
    Requirement req;
    std::string method;
    std::string path;
    bool signedIn;
    std::vector<std::string> publicCodes;
    std::int32_t deviceId;
    std::size_t limit;
  };
  constexpr std::size_t kGuest = http::kDefaultMaxBodyBytes;
  const std::vector<Case> cases = {
      {"signed in, dynamic", Dynamic(), "POST", "/preferences", true, {}, 1, kRouteLimit},
      {"guest of the dynamic wrapper", Dynamic(), "POST", "/preferences", false, {}, 1, kGuest},
      {"anonymous preflight", One("network.manage"), "OPTIONS", "/x", false, {}, 1, kGuest},
      {"signed in, any caller", One(""), "POST", "/x", true, {}, 1, kRouteLimit},
      {"public capability",
       One("remote-desktop.view"),
       "POST",
       "/x",
       false,
       {"remote-desktop.view"},
       1,
       kRouteLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(la_->configureInitialPolicies(true));
    SetPublic(c.publicCodes);
    env_.device_->Id = c.deviceId;
    http::Request r = Remote(c.method, c.path);
    std::string cookie = "x-csrf-token=" + std::string(kCSRF);
    if (c.signedIn) cookie += "; x-access-token=" + token;
    r.headers.Add("Cookie", cookie);
    r.headers.Add("X-CSRF-Token", std::string(kCSRF));
    const auto limit = std::make_shared<http::BodyLimit>(http::BodyLimit{kRouteLimit});
    r.context.Set(http::kBodyLimitKey, limit);
    http::BufferedResponse head;
    ASSERT_TRUE(la_->headGate(c.req)(head, r)) << head.body();
    EXPECT_EQ(limit->bytes, c.limit);
  }

  // The first registration of a new device has no anonymous guest: its
  // head is refused, and its body never read.
  ASSERT_TRUE(la_->configureInitialPolicies(true));
  env_.device_->Id = 0;
  http::Request r = Remote("POST", "/register");
  r.headers.Add("Cookie", "x-csrf-token=" + std::string(kCSRF));
  r.headers.Add("X-CSRF-Token", std::string(kCSRF));
  http::BufferedResponse head;
  EXPECT_FALSE(la_->headGate(One("device.manage"))(head, r));
  EXPECT_EQ(head.status(), 401);
}

TEST(WrappersModeTest, FailedClosedRefusesAllButThePreflight) {
  Env env;
  {
    auto first = env.Start();
    ASSERT_EQ(first->mode(), Mode::kActive);
    ASSERT_TRUE(first->Close());
  }
  test_support::WriteFile(env.dir_.File("access-control.key"), std::string(31, 'k'));
  auto la = env.Start();
  ASSERT_EQ(la->mode(), Mode::kFailedClosed);
  for (const Requirement& req : {One("network.manage"), One(""), Any({"runtime.status.view"}),
                                 ByMethod({{"GET", "audit.view"}}), Dynamic()}) {
    for (const std::string method : {"GET", "POST", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(method);
      http::Request r = Remote(method, "/x");
      Seen seen;
      http::BufferedResponse w;
      Wrap(*la, req, Recorder(seen))(w, r);
      http::BufferedResponse head;
      const bool headPassed = la->headGate(req)(head, r);
      if (method == "OPTIONS") {
        EXPECT_TRUE(seen.reached);
        EXPECT_TRUE(headPassed);
        continue;
      }
      EXPECT_FALSE(seen.reached);
      EXPECT_FALSE(headPassed);
      for (const http::BufferedResponse* reply : {&w, &head}) {
        EXPECT_EQ(reply->status(), 503);
        EXPECT_EQ(Body(*reply),
                  ErrorBody("ERR_ACCESS_CONTROL_UNAVAILABLE", "Local access control is unavailable"));
      }
    }
  }
}

TEST(WrappersModeTest, OpenLegacyModeServesTheMachineItselfOnly) {
  Env env;
  test_support::WriteFile(env.dir_.File("plain"), "not a directory");
  env.prefs_->SettingsRequireAuth = false;
  auto la = env.Start(env.dir_.File("plain") + "/data");
  ASSERT_EQ(la->mode(), Mode::kLegacy);
  struct Case {
    const char* what;
    std::string remote;
    std::string method;
    int status;
  };
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1:5000", "GET", 204},
      {"loopback IPv6", "[::1]:5000", "POST", 204},
      {"network", "192.0.2.2:40000", "GET", 403},
      {"network preflight", "192.0.2.2:40000", "OPTIONS", 204},
  };
  for (const Requirement& req : {One("network.manage"), Any({"runtime.status.view"}), Dynamic()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      http::Request r = Remote(c.method, "/x", c.remote);
      Seen seen;
      http::BufferedResponse w;
      Wrap(*la, req, Recorder(seen))(w, r);
      EXPECT_EQ(w.status(), c.status) << w.body();
      EXPECT_EQ(seen.reached, c.status == 204);
      EXPECT_FALSE(seen.principal);
      if (c.status == 403) {
        EXPECT_EQ(Body(w), ErrorBody("ERR_PERMISSION_DENIED", "Permission denied"));
      }
      http::BufferedResponse head;
      EXPECT_EQ(la->headGate(req)(head, r), c.status == 204);
    }
  }
}

TEST(WrappersModeTest, LegacyModeWithAPasswordRunsTheLegacyGate) {
  Env env;
  test_support::WriteFile(env.dir_.File("plain"), "not a directory");
  env.prefs_->SettingsRequireAuth = true;
  env.device_->SecretKey = "device-secret-key-of-this-test";
  auto la = env.Start(env.dir_.File("plain") + "/data");
  ASSERT_EQ(la->mode(), Mode::kLegacy);
  auto login = la->legacy().issueLogin(false);
  ASSERT_TRUE(login) << login.error().message();
  auto revoked = la->legacy().issueLogin(false);
  ASSERT_TRUE(revoked);
  auto verified = la->legacy().verifyAccessToken(revoked->AccessToken);
  ASSERT_TRUE(verified);
  la->legacy().revokeSession(verified->token.Sid);

  struct Case {
    const char* what;
    std::string method;
    std::string cookie;  // "" = none
    int status;
    std::string body;  // the plain-text refusal
  };
  const std::vector<Case> cases = {
      {"signed in", "POST", "x-access-token=" + login->AccessToken, 204, ""},
      {"no token", "GET", "", 401, "No token provided\n"},
      {"token of no session", "GET", "x-access-token=AAAA.BBBB.CCCC", 401, "Failed to authenticate token\n"},
      {"revoked session", "GET", "x-access-token=" + revoked->AccessToken, 401,
       "Session revoked or expired\n"},
      {"preflight", "OPTIONS", "", 204, ""},
  };
  for (const Requirement& req : {One("network.manage"), ByMethod({{"GET", "audit.view"}}), Dynamic()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      http::Request r = Remote(c.method, "/x");
      if (!c.cookie.empty()) r.headers.Add("Cookie", c.cookie);
      bool legacyIdentity = false;
      http::BufferedResponse w;
      Wrap(*la, req, [&](http::ResponseWriter& out, http::Request& handed) {
        legacyIdentity = LegacyAuth::getAuthContext(handed) != nullptr;
        out.WriteHeader(204);
      })(w, r);
      EXPECT_EQ(w.status(), c.status) << w.body();
      if (c.status == 204) {
        EXPECT_EQ(legacyIdentity, c.method != "OPTIONS");
      } else {
        EXPECT_EQ(w.body(), c.body);
      }
      EXPECT_EQ(LegacyAuth::getAuthContext(r), nullptr) << "the caller's request is not changed";
      http::BufferedResponse head;
      EXPECT_EQ(la->headGate(req)(head, r), c.status == 204);
    }
  }
}

}  // namespace
}  // namespace lumora::access_control::web::gate_test
