#include "webserver/handler_pattern/handler_pattern.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock/fake_clock.hpp"
#include "webserver/browser_trust/browser_trust.hpp"
#include "webserver/handler_pattern/access_gate.hpp"

namespace lumora::webserver::handler_pattern {
namespace {

std::string LumoraOrigin() { return "https://" + std::string(browser_trust::TrustedLumoraWebHosts()[1]); }

http::Request MakeRequest(std::string method, std::string target, std::string origin = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(http::ParseTarget(r));
  if (!origin.empty()) r.headers.Set("Origin", std::move(origin));
  return r;
}

// Runs the first steps of the handler pattern for an endpoint taking the
// given methods; "ran" when the handler would go on.
http::BufferedResponse Pattern(http::Request r, std::string_view endpoint,
                               std::initializer_list<std::string_view> methods) {
  http::BufferedResponse w;
  addCorsHeader(w, r);
  if (manageHandler(endpoint, w, r, methods)) w.Write("ran");
  return w;
}

class DevelopmentEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("IS_DEVELOPMENT")) saved_ = v;
    ::unsetenv("IS_DEVELOPMENT");
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("IS_DEVELOPMENT", saved_->c_str(), 1);
    } else {
      ::unsetenv("IS_DEVELOPMENT");
    }
  }
  std::optional<std::string> saved_;
};

using CorsTest = DevelopmentEnv;

TEST_F(CorsTest, PreflightFromTrustedOriginGetsTheCORSHeadersAndNoBody) {
  auto r = MakeRequest("OPTIONS", "/device", LumoraOrigin());
  r.headers.Set("Access-Control-Request-Private-Network", "true");
  auto w = Pattern(r, "/device", {"GET"});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), LumoraOrigin());
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Headers"),
            "Content-Type, Origin, Authorization, Accept, X-Access-Token");
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(w.headers().Get("Vary"), "Origin");
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Private-Network"), "true");
}

TEST_F(CorsTest, AllowOriginFallsBackToTheWebOrigin) {
  const std::string web(browser_trust::LumoraWebOrigin());
  struct Case {
    std::string development;  // "" leaves IS_DEVELOPMENT unset
    std::string origin;
    std::string allow_origin;
  };
  const std::vector<Case> cases = {
      {"", "", web},
      {"", "https://public.example", web},
      {"", "null", web},
      {"", "http://" + std::string(browser_trust::TrustedLumoraWebHosts()[0]), web},
      {"", "  " + LumoraOrigin() + " ", LumoraOrigin()},
      {"", "http://localhost:5173", web},
      {"1", "http://localhost:5173", web},
      {"TRUE", "http://localhost:5173", web},
      {"true", "http://localhost:5173", "http://localhost:5173"},
      {"true", "https://127.0.0.1:9", "https://127.0.0.1:9"},
      {"true", "https://public.example", web},
  };
  for (const auto& c : cases) {
    if (c.development.empty()) {
      ::unsetenv("IS_DEVELOPMENT");
    } else {
      ::setenv("IS_DEVELOPMENT", c.development.c_str(), 1);
    }
    http::BufferedResponse w;
    w.mutable_headers().Set("Access-Control-Allow-Origin", "stale");
    w.mutable_headers().Add("Vary", "Accept-Encoding");
    auto r = MakeRequest("GET", "/device", c.origin);
    r.headers.Set("Access-Control-Request-Private-Network", "TRUE");
    addCorsHeader(w, r);
    EXPECT_EQ(w.headers().Values("Access-Control-Allow-Origin"), std::vector<std::string>{c.allow_origin})
        << c.development << " " << c.origin;
    EXPECT_EQ(w.headers().Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
    EXPECT_FALSE(w.headers().Has("Access-Control-Allow-Private-Network"));
  }

  http::BufferedResponse no_request;
  addCorsHeader(no_request, nullptr);
  EXPECT_EQ(no_request.headers().Get("Access-Control-Allow-Origin"), web);
}

TEST_F(CorsTest, OriginDecision) {
  const std::string lumora(browser_trust::TrustedLumoraWebHosts()[2]);
  struct Case {
    std::string origin;
    bool production;
    bool development;
  };
  const std::vector<Case> cases = {
      {"https://" + lumora, true, true},
      {"https://" + lumora + ".:444", true, true},
      {"http://" + lumora, false, false},
      {"http://localhost:8080", false, true},
      {"https://[::1]", false, true},
      {"http://127.0.0.2", false, true},
      {"https://public.example", false, false},
      {"null", false, false},
      {"", false, false},
      {"ws://localhost", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webServerCORSOriginAllowed(c.origin, false), c.production) << c.origin;
    EXPECT_EQ(webServerCORSOriginAllowed(c.origin, true), c.development) << c.origin;
  }
}

TEST_F(CorsTest, CertificateDownloadHeaders) {
  http::BufferedResponse trusted;
  auto r = MakeRequest("GET", "/cert", LumoraOrigin());
  r.headers.Set("Access-Control-Request-Private-Network", "true");
  addCertificateCORSHeaders(trusted, r);
  EXPECT_EQ(trusted.headers().Get("Access-Control-Allow-Origin"), LumoraOrigin());
  EXPECT_EQ(trusted.headers().Get("Access-Control-Allow-Headers"), "Content-Type, Origin, Accept");
  EXPECT_EQ(trusted.headers().Get("Access-Control-Allow-Methods"), "GET,OPTIONS");
  EXPECT_EQ(trusted.headers().Get("Vary"), "Origin");
  EXPECT_FALSE(trusted.headers().Has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(trusted.headers().Has("Access-Control-Allow-Private-Network"));

  http::BufferedResponse untrusted;
  addCertificateCORSHeaders(untrusted, MakeRequest("GET", "/cert", "https://public.example"));
  EXPECT_FALSE(untrusted.headers().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(untrusted.headers().Get("Vary"), "Origin");
}

TEST(ManageHandlerTest, ExactPathAndListedMethodsOnly) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/device", 200, "ran"},         {"POST", "/device", 200, "ran"},
      {"GET", "/device/", 404, "message.\n"}, {"GET", "/device/x", 404, "message.\n"},
      {"GET", "/Device", 404, "message.\n"},  {"OPTIONS", "/device/", 404, "message.\n"},
      {"OPTIONS", "/device", 200, ""},        {"DELETE", "/device", 405, "message.\n"},
      {"get", "/device", 405, "message.\n"},  {"HEAD", "/device", 405, "message.\n"},
  };
  for (const auto& c : cases) {
    auto w = Pattern(MakeRequest(c.method, c.target), "/device", {"GET", "POST"});
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A refused method still carries the CORS headers.
  auto del = Pattern(MakeRequest("DELETE", "/command", LumoraOrigin()), "/command", {"POST"});
  EXPECT_EQ(del.status(), 405);
  EXPECT_EQ(del.headers().Get("Access-Control-Allow-Origin"), LumoraOrigin());
  EXPECT_EQ(del.headers().Get("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
}

struct Record {
  std::string name;
  int count = 0;
};
void from_json(const nlohmann::json& j, Record& r) {
  if (const auto* v = FindMember(j, "name")) v->get_to(r.name);
  if (const auto* v = FindMember(j, "count")) v->get_to(r.count);
}

TEST(ParseBodyTest, SizeLimitIsExactlyOneMiB) {
  std::string exact = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  ASSERT_EQ(exact.size(), 1'048'576u);
  nlohmann::json j;
  ASSERT_TRUE(parseBody(exact, &j));
  EXPECT_EQ(j.get<std::string>().size(), kMaxBodyBytes - 2);

  std::string over = exact + " ";
  Status s = parseBody(over, &j);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "request body too large");
}

// A body nested far past any message of the API is refused as it is read;
// recursing over it would overflow the stack of the handler thread.
TEST(ParseBodyTest, DeepNestingIsRefusedWithoutRecursing) {
  const std::string within = std::string(64, '[') + std::string(64, ']');
  nlohmann::json j;
  EXPECT_TRUE(parseBody(within, &j));

  for (std::string deep : {std::string(65, '[') + std::string(65, ']'), std::string(500'000, '['),
                           "{\"a\":" + std::string(200'000, '[') + "1" + std::string(200'000, ']') + "}"}) {
    Record r;
    Status s = parseBody(deep, &r);
    ASSERT_FALSE(s) << deep.size();
    EXPECT_EQ(s.error().message(), "JSON nested too deeply") << deep.size();
  }
}

TEST(ParseBodyTest, DecodesIntoRecords) {
  Record r;
  ASSERT_TRUE(parseBody(R"({"NAME":"x","Count":3,"unknown":[1]})", &r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.count, 3);
  // An exact match wins over a case-folded one.
  ASSERT_TRUE(parseBody(R"({"Name":"folded","name":"exact"})", &r));
  EXPECT_EQ(r.name, "exact");

  for (std::string bad : {"", "   ", "{", "{\"name\":1}", "[1] [2]", "nul"}) {
    Record out;
    EXPECT_FALSE(parseBody(bad, &out)) << bad;
  }
}

TEST(ParseBodyTest, RefusesDeepNestingAndNeverQuotesTheBody) {
  // Within the size limit, deep enough that decoding a nested member
  // recursively would overflow the stack.
  constexpr std::size_t kDepth = 500'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  ASSERT_LE(deep.size(), kMaxBodyBytes);
  nlohmann::json j;
  Status s = parseBody(deep, &j);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "JSON nested too deeply");

  // A syntax error names its position, never the body (a password here);
  // the error text is what gets logged.
  Record r;
  s = parseBody(R"({"name":"hunter2)", &r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid JSON at byte 17");
}

TEST(JSONReplyTest, ReplyForms) {
  {
    http::BufferedResponse w;
    writeJSONResult(w, nlohmann::json{{"b", 1}, {"a", "<x>&\xE2\x80\xA8"}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.headers().Has("Content-Type"));
    EXPECT_EQ(w.body(), "{\"a\":\"\\u003cx\\u003e\\u0026\\u2028\",\"b\":1}\n");
  }
  {
    http::BufferedResponse w;
    nlohmann::ordered_json record;
    record["z"] = true;
    record["a"] = "bad \xFF byte";
    writeJSON(w, 201, record);
    EXPECT_EQ(w.status(), 201);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"z\":true,\"a\":\"bad \xEF\xBF\xBD byte\"}\n");
  }
  {
    http::BufferedResponse w;
    writeAccessError(w, 403, "ERR_PERMISSION_DENIED", "Permission denied");
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"code\":\"ERR_PERMISSION_DENIED\",\"message\":\"Permission denied\"}\n");
  }
  {
    http::BufferedResponse w;
    replyRequestError(w, RequestError{409, "busy <now>"});
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body(), "{\"statusCode\":409,\"message\":\"busy \\u003cnow\\u003e\"}\n");
  }
}

// An access-control state scripted by the test.
class FakeGate : public AccessGate {
 public:
  FakeGate() { clock_.SetWallNow(std::chrono::system_clock::time_point(std::chrono::hours(1000))); }
  Mode mode() const override { return mode_; }

  std::optional<Principal> contextPrincipal(const http::Request& r) const override {
    if (const auto* p = r.context.Get<std::string>("principal")) return Principal(*p);
    return std::nullopt;
  }
  Result<Principal> authenticatePrincipal(const http::Request& r) override {
    const std::string token = r.headers.Get("x-access-token");
    if (auto it = users_.find(token); it != users_.end()) return Principal(it->second);
    return Error("session expired");
  }
  bool permitRestrictedIdentity(http::ResponseWriter& w, const http::Request&, const Principal& p) override {
    if (std::any_cast<std::string>(p) != restricted_) return true;
    writeAccessError(w, 403, "ERR_PASSWORD_CHANGE_REQUIRED", "Password change required");
    return false;
  }
  void setContextPrincipal(http::Request& r, Principal p) override {
    r.context.Set("principal", std::any_cast<std::string>(p));
  }
  Error ErrSessionExpired() const override { return Error("session expired"); }
  Error ErrPermissionDenied() const override { return Error("permission denied"); }

  bool settingsRequireAuth() const override { return require_auth_; }
  std::string accessCookieName(const http::Request&) const override { return "x-local-access-token"; }
  Result<LegacyToken> verifyAccessToken(std::string_view token) override {
    if (token.starts_with("bad")) return Error("token signature is invalid");
    return LegacyToken{std::string(token.substr(0, token.find('.'))), std::string(token)};
  }
  std::optional<LegacySession> getSession(std::string_view id) override {
    if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) return it->second;
    return std::nullopt;
  }
  void setAuthContext(http::Request& r, const LegacyToken& t) override {
    r.context.Set("legacy", std::any_cast<std::string>(t.data));
  }
  foundation::clock::Clock& sessionClock() const override { return clock_; }

  Mode mode_ = Mode::kActive;
  std::map<std::string, std::string> users_ = {{"tok-alice", "alice"}, {"tok-bob", "bob"}};
  std::string restricted_ = "bob";
  bool require_auth_ = true;
  mutable testing::fake_clock::FakeClock clock_{testing::fake_clock::FakeClock::Mode::kManual};
  std::map<std::string, LegacySession> sessions_;
};

class VerifyMiddlewareTest : public ::testing::Test {
 protected:
  Status Verify(http::Request& r) { return verifyMiddleware(gate_, w_, r); }
  FakeGate gate_;
  http::BufferedResponse w_;
};

TEST_F(VerifyMiddlewareTest, FailedClosedAnswers503) {
  gate_.mode_ = AccessGate::Mode::kFailedClosed;
  auto r = MakeRequest("GET", "/device");
  r.headers.Set("x-access-token", "tok-alice");
  Status s = Verify(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "local access control unavailable");
  EXPECT_EQ(w_.status(), 503);
  EXPECT_EQ(w_.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      w_.body(),
      "{\"code\":\"ERR_ACCESS_CONTROL_UNAVAILABLE\",\"message\":\"Local access control is unavailable\"}\n");
}

TEST_F(VerifyMiddlewareTest, ActiveMode) {
  // A principal placed by a wrapper is only passed through the gate.
  auto wrapped = MakeRequest("GET", "/device");
  wrapped.context.Set("principal", std::string("alice"));
  EXPECT_TRUE(Verify(wrapped));
  EXPECT_FALSE(w_.status_written());

  auto anonymous = MakeRequest("GET", "/device");
  Status s = Verify(anonymous);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "session expired");
  EXPECT_EQ(w_.status(), 401);
  EXPECT_EQ(w_.body(), "{\"code\":\"ERR_UNAUTHORIZED\",\"message\":\"Authentication required\"}\n");

  http::BufferedResponse ok_w;
  auto alice = MakeRequest("GET", "/device");
  alice.headers.Set("x-access-token", "tok-alice");
  ASSERT_TRUE(verifyMiddleware(gate_, ok_w, alice));
  EXPECT_FALSE(ok_w.status_written());
  ASSERT_NE(alice.context.Get<std::string>("principal"), nullptr);
  EXPECT_EQ(*alice.context.Get<std::string>("principal"), "alice");

  for (bool in_context : {false, true}) {
    http::BufferedResponse bob_w;
    auto bob = MakeRequest("GET", "/device");
    if (in_context) {
      bob.context.Set("principal", std::string("bob"));
    } else {
      bob.headers.Set("x-access-token", "tok-bob");
    }
    Status refused = verifyMiddleware(gate_, bob_w, bob);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "permission denied");
    EXPECT_EQ(bob_w.status(), 403);
    if (!in_context) {
      EXPECT_FALSE(bob.context.Has("principal"));
    }
  }
}

TEST_F(VerifyMiddlewareTest, LegacyModeWithoutRequiredAuthIsOpen) {
  gate_.mode_ = AccessGate::Mode::kLegacy;
  gate_.require_auth_ = false;
  auto r = MakeRequest("POST", "/command");
  EXPECT_TRUE(Verify(r));
  EXPECT_FALSE(w_.status_written());
  EXPECT_FALSE(r.context.Has("legacy"));
}

TEST_F(VerifyMiddlewareTest, LegacyModeTokenChecks) {
  gate_.mode_ = AccessGate::Mode::kLegacy;
  const auto now = gate_.clock_.WallNow();
  gate_.sessions_ = {{"live", {false, now + std::chrono::minutes(1)}},
                     {"revoked", {true, now + std::chrono::minutes(1)}},
                     {"expired", {false, now - std::chrono::seconds(1)}},
                     {"edge", {false, now}}};
  struct Case {
    std::string cookie;
    std::string header;
    int status;  // 0: admitted
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", 401, "No token provided\n", "token not provided"},
      {"bad.x", "", 401, "Failed to authenticate token\n", "token signature is invalid"},
      {"", "bad.y", 401, "Failed to authenticate token\n", "token signature is invalid"},
      {"unknown.1", "", 401, "Session revoked or expired\n", "session revoked or expired"},
      {"revoked.1", "", 401, "Session revoked or expired\n", "session revoked or expired"},
      {"expired.1", "", 401, "Session revoked or expired\n", "session revoked or expired"},
      {"edge.1", "", 0, "", ""},
      {"live.1", "", 0, "", ""},
      {"", "live.2", 0, "", ""},
      // The cookie wins over the header.
      {"live.3", "bad.z", 0, "", ""},
  };
  for (const auto& c : cases) {
    http::BufferedResponse w;
    auto r = MakeRequest("POST", "/command");
    if (!c.cookie.empty()) r.headers.Set("Cookie", "x-local-access-token=" + c.cookie);
    if (!c.header.empty()) r.headers.Set("x-access-token", c.header);
    Status s = verifyMiddleware(gate_, w, r);
    const std::string label = c.cookie + "|" + c.header;
    if (c.status == 0) {
      ASSERT_TRUE(s) << label;
      EXPECT_FALSE(w.status_written()) << label;
      ASSERT_NE(r.context.Get<std::string>("legacy"), nullptr) << label;
      EXPECT_EQ(*r.context.Get<std::string>("legacy"), c.cookie.empty() ? c.header : c.cookie);
    } else {
      ASSERT_FALSE(s) << label;
      EXPECT_EQ(s.error().message(), c.error) << label;
      EXPECT_EQ(w.status(), c.status) << label;
      EXPECT_EQ(w.body(), c.body) << label;
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_FALSE(r.context.Has("legacy")) << label;
    }
  }
}

}  // namespace
}  // namespace lumora::webserver::handler_pattern
