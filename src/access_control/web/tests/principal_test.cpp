#include "access_control/web/principal.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/tests/shared_fixture.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::access_control::web {
namespace {

using Mode = Access::Mode;

using web_test::kUserPassword;

// A request over TLS from a remote caller (the secure cookie profile).
http::Request Remote(std::string remote = "192.0.2.2:40000") {
  http::Request r;
  r.method = "GET";
  r.path = "/api/thing";
  r.tls = true;
  r.remote_addr = std::move(remote);
  r.local_addr = "192.0.2.1:443";
  r.host = "192.0.2.1";
  return r;
}

// A plain-HTTP request on the machine itself (the local cookie profile).
http::Request LocalPlainGet() {
  http::Request r = Remote("127.0.0.1:40000");
  r.tls = false;
  r.local_addr = "127.0.0.1:8080";
  r.host = "localhost:8080";
  return r;
}

class PrincipalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::OpenOptions o;
    o.clock = clock_;
    o.durable = false;
    auto opened = store::Store::Open(dir_.str(), {}, o);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    access_ = std::make_unique<Access>(store_);
  }

  // A user holding exactly the given capabilities, signed in.
  std::string SignIn(std::string_view name, const std::vector<std::string>& capabilities) {
    store::PermissionSet perms;
    for (const auto& c : capabilities) perms[c] = true;
    auto user = store_->CreateUserWithGroup(name, "", kUserPassword, perms, "");
    EXPECT_TRUE(user) << user.error().message();
    if (!user) return {};
    auto tokens = store_->CreateSession(user->ID, false, clock_->WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    return tokens ? tokens->AccessToken : std::string();
  }

  std::vector<store::AuditEvent> Audit() {
    auto page = store_->AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->events : std::vector<store::AuditEvent>{};
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<Access> access_;
};

TEST_F(PrincipalTest, TokenComesFromTheProfileCookieElseTheHeader) {
  const std::string token = SignIn("operator", {"routing.manage"});
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* what;
    bool local;
    std::string cookie;  // Cookie field, "" = none
    std::string header;  // "x-access-token" header, "" = none
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"cookie", false, "x-access-token=" + token, "", true},
      {"header", false, "", token, true},
      {"cookie wins over a bad header", false, "x-access-token=" + token, "garbage", true},
      {"bad cookie is not rescued by a good header", false, "x-access-token=garbage", token, false},
      {"empty cookie falls back to the header", false, "x-access-token=", token, true},
      {"local request with only the secure cookie", true, "x-access-token=" + token, "", false},
      {"local request with the secure cookie and the header", true, "x-access-token=" + token, token, true},
      {"local request with the local cookie", true, "x-local-access-token=" + token, "", true},
      {"random cookie", false, "x-access-token=AAAAAAAAAAAAAAAAAAAA", "", false},
      {"nothing", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = c.local ? LocalPlainGet() : Remote();
    if (!c.cookie.empty()) r.headers.Add("Cookie", c.cookie);
    if (!c.header.empty()) r.headers.Add("x-access-token", c.header);
    auto p = access_->authenticatePrincipal(r);
    EXPECT_EQ(static_cast<bool>(p), c.signed_in);
    if (p) {
      ASSERT_TRUE(*p && (*p)->User && (*p)->Session);
      EXPECT_EQ((*p)->User->Username, "operator");
      EXPECT_FALSE((*p)->Guest);
      EXPECT_EQ((*p)->Session->UserID, (*p)->User->ID);
    }
    EXPECT_EQ(access_->requestAllowed(r, "routing.manage"), c.signed_in);
  }
  http::Request none = Remote();
  auto p = access_->authenticatePrincipal(none);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), store::ErrSessionExpired.message());
}

TEST_F(PrincipalTest, ContextPrincipalIsUsedWithoutReadingCookies) {
  const std::string token = SignIn("operator", {"routing.manage"});
  http::Request r = Remote();
  r.headers.Add("Cookie", "x-access-token=" + token);
  auto guest = std::make_shared<accessPrincipal>();
  guest->Guest = true;
  Access::setContextPrincipal(r, guest);
  auto p = access_->authenticatePrincipal(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get(), guest.get());
  // A guest is anonymous for the capability tests, whatever the cookie says.
  EXPECT_FALSE(access_->requestAllowed(r, "routing.manage"));
}

TEST_F(PrincipalTest, RequireCapabilitiesAnswers403Or401AndAuditsTheFirstMissingCode) {
  const std::string token = SignIn("operator", {"routing.manage"});
  struct Case {
    const char* what;
    std::string cookie;  // "" = anonymous
    bool guest;
    std::vector<std::string> capabilities;
    int status;  // 0 = allowed
    std::string code;
    std::string resource;
  };
  const std::vector<Case> cases = {
      {"user without the first code",
       "x-access-token=" + token,
       false,
       {"network.manage", "routing.manage"},
       403,
       "ERR_PERMISSION_DENIED",
       "network.manage"},
      {"user holding every code", "x-access-token=" + token, false, {"", "routing.manage", ""}, 0, "", ""},
      {"empty list", "", false, {}, 0, "", ""},
      {"anonymous", "", false, {"routing.manage"}, 401, "ERR_UNAUTHORIZED", "routing.manage"},
      {"token that does not verify",
       "x-access-token=nope",
       false,
       {"routing.manage"},
       401,
       "ERR_UNAUTHORIZED",
       "routing.manage"},
      {"guest", "", true, {"routing.manage", "network.manage"}, 401, "ERR_UNAUTHORIZED", "routing.manage"},
  };
  std::size_t audited = Audit().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Remote();
    r.method = "POST";
    r.headers.Add("X-Correlation-ID", "corr-1");
    if (!c.cookie.empty()) r.headers.Add("Cookie", c.cookie);
    if (c.guest) {
      auto guest = std::make_shared<accessPrincipal>();
      guest->Guest = true;
      Access::setContextPrincipal(r, guest);
    }
    http::BufferedResponse w;
    clock_->Advance(std::chrono::seconds(1));  // newest first needs distinct times
    const bool ok = access_->requireCapabilities(w, r, c.capabilities);
    const auto events = Audit();
    if (c.status == 0) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(w.status_written());
      EXPECT_TRUE(w.body().empty());
      EXPECT_EQ(events.size(), audited);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(w.body());
    EXPECT_EQ(body, (nlohmann::json{
                        {"code", c.code},
                        {"message", c.status == 403 ? "Permission denied" : "Authentication required"}}));
    ASSERT_EQ(events.size(), audited + 1);
    audited = events.size();
    const store::AuditEvent& e = events.front();
    EXPECT_EQ(e.Action, "authorize");
    EXPECT_EQ(e.Resource, c.resource);
    EXPECT_EQ(e.Result, "denied");
    EXPECT_EQ(e.Reason, c.code);
    EXPECT_EQ(e.SourceIP, "192.0.2.2");
    EXPECT_EQ(e.CorrelationID, "corr-1");
    EXPECT_EQ(e.ActorUsername, c.status == 403 ? "operator" : "");
    EXPECT_EQ(e.ActorUserID.empty(), c.status != 403);
    EXPECT_FALSE(e.ID.empty());
  }
}

TEST_F(PrincipalTest, CSRFRefusalIsAnsweredAndAudited) {
  const std::string token = SignIn("operator", {"routing.manage"});
  const std::string csrf(32, 'k');
  struct Case {
    const char* what;
    std::string method;
    std::string header;  // "X-CSRF-Token", "" = none
    bool ok;
  };
  const std::vector<Case> cases = {
      {"POST with the token", "POST", csrf, true},
      {"GET without it", "GET", "", true},
      {"OPTIONS without it", "OPTIONS", "", true},
      {"POST without it", "POST", "", false},
      {"DELETE with another token", "DELETE", std::string(32, 'j'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Remote();
    r.method = c.method;
    r.path = "/api/routes";
    r.headers.Add("Cookie", "x-access-token=" + token + "; x-csrf-token=" + csrf);
    if (!c.header.empty()) r.headers.Add("X-CSRF-Token", c.header);
    auto who = access_->authenticatePrincipal(r);
    ASSERT_TRUE(who);
    const std::size_t before = Audit().size();
    clock_->Advance(std::chrono::seconds(1));  // newest first needs distinct times
    http::BufferedResponse w;
    EXPECT_EQ(access_->checkCSRF(w, r, who->get()), c.ok);
    const auto events = Audit();
    if (c.ok) {
      EXPECT_FALSE(w.status_written());
      EXPECT_EQ(events.size(), before);
      continue;
    }
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(nlohmann::json::parse(w.body()),
              (nlohmann::json{{"code", "ERR_CSRF"}, {"message", "Invalid request token"}}));
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.front().Action, "csrf.verify");
    EXPECT_EQ(events.front().Resource, "/api/routes");
    EXPECT_EQ(events.front().Result, "denied");
    EXPECT_EQ(events.front().Reason, "invalid csrf token");
    EXPECT_EQ(events.front().ActorUsername, "operator");
  }
}

TEST_F(PrincipalTest, AuditRecordFields) {
  auto user = store_->UserByUsername("admin");
  ASSERT_TRUE(user);
  accessPrincipal who;
  who.User = std::make_shared<const store::User>(*user);
  struct Case {
    std::string remote;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"192.0.2.2:5555", "192.0.2.2"}, {"[::1]:8080", "::1"}, {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"192.0.2.7", "192.0.2.7"},      {"::1", "::1"},        {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    http::Request r = Remote(c.remote);
    clock_->Advance(std::chrono::seconds(1));  // newest first needs distinct times
    access_->auditRequest(r, &who, "users.update", "user:42", "success", "");
    const auto events = Audit();
    ASSERT_FALSE(events.empty());
    const auto& e = events.front();
    EXPECT_EQ(e.SourceIP, c.source);
    EXPECT_EQ(e.ActorUserID, user->ID);
    EXPECT_EQ(e.ActorUsername, "admin");
    EXPECT_EQ(e.Action, "users.update");
    EXPECT_EQ(e.Resource, "user:42");
    EXPECT_EQ(e.Result, "success");
    EXPECT_EQ(e.CorrelationID, "");
  }
  // Without a store there is nowhere to write, and nothing fails.
  Access(Mode::kLegacy).auditRequest(Remote(), &who, "authorize", "x", "denied", "y");
}

TEST_F(PrincipalTest, LocalTunnelCapabilities) {
  const std::string token = SignIn("mover", {"file-transfer.write"});
  http::Request r = Remote();
  r.headers.Add("Cookie", "x-access-token=" + token);
  const auto caps = access_->localTunnelCapabilities(r);
  ASSERT_EQ(caps.size(), 13u);
  for (const auto& [feature, allowed] : caps) {
    const bool want = feature == "file-transfer" || feature == "file-transfer-write";
    EXPECT_EQ(allowed, want) << feature;
  }

  for (Mode mode : {Mode::kLegacy, Mode::kFailedClosed}) {
    const auto all = Access(mode).localTunnelCapabilities(Remote());
    ASSERT_EQ(all.size(), 13u);
    for (const auto& [feature, allowed] : all) EXPECT_EQ(allowed, mode == Mode::kLegacy) << feature;
  }
}

TEST_F(PrincipalTest, ModesWithoutAStore) {
  // Legacy: every capability is held; failed closed: none is.
  http::BufferedResponse legacy_reply;
  EXPECT_TRUE(Access(Mode::kLegacy).requireCapabilities(legacy_reply, Remote(), {"access-control.manage"}));
  EXPECT_FALSE(legacy_reply.status_written());
  EXPECT_FALSE(Access(Mode::kFailedClosed).requestAllowed(Remote(), "remote-desktop.view"));
  // Asking for "active" without a store cannot open everything.
  EXPECT_FALSE(Access(Mode::kActive).requestAllowed(Remote(), "remote-desktop.view"));
}

TEST(PreferenceCapabilitiesTest, MembersPresentWithANonNullValue) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"rpcPort": 1, "vpnEnabled": false})", {"connections.manage", "system-settings.manage"}},
      {R"({"ntpBackend": "chrony", "ntpServerManaged": true})", {}},
      {R"({})", {}},
      {R"({"vpnEnabled": null, "dhcpServerRules": []})", {"network.manage"}},
      {R"({"settingsPassword": "", "updaterChannel": "beta", "firewallRdpGateways": [], "vpnManualRoutes": {},
           "webrtcEnabled": true, "connectionsPassword": "x"})",
       {"access-control.manage", "connection-resources.manage", "connections.manage", "developer.manage",
        "routing.manage"}},
      {R"([1, 2])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requiredPreferenceCapabilities(nlohmann::json::parse(c.body)), c.want) << c.body;
  }
}

TEST(WriteJSONTest, EscapesHTMLCharactersAndSortsMembers) {
  http::BufferedResponse w;
  writeJSON(w, 418, nlohmann::json{{"b", "</script>&"}, {"a", "line\u2028sep"}});
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"a\":\"line\\u2028sep\",\"b\":\"\\u003c/script\\u003e\\u0026\"}\n");
  EXPECT_EQ(nlohmann::json::parse(w.body())["b"], "</script>&");

  http::BufferedResponse record;
  nlohmann::ordered_json fields;
  fields["id"] = "u1";
  fields["displayName"] = "A & B";
  writeJSON(record, 200, fields);
  EXPECT_EQ(record.body(), "{\"id\":\"u1\",\"displayName\":\"A \\u0026 B\"}\n");

  http::BufferedResponse e;
  writeAccessError(e, 403, "ERR_CSRF", "Invalid request token");
  EXPECT_EQ(e.body(), "{\"code\":\"ERR_CSRF\",\"message\":\"Invalid request token\"}\n");
}

}  // namespace
}  // namespace lumora::access_control::web
