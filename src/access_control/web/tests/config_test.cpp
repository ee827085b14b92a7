#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/capabilities.hpp"
#include "access_control/web/cookies.hpp"
#include "access_control/web/tests/gate_fixture.hpp"
#include "foundation/crypto/crypto.hpp"

namespace lumora::access_control::web::gate_test {
namespace {

namespace test_support = testing::test_support;

constexpr std::string_view kKeyFile = "access-control.key";

// A database made by an earlier start in the fixture's directory, changed
// by `change` while it was still open.
void EarlierStart(Env& env, const std::function<void(store::Store&)>& change = {}) {
  auto la = env.Start();
  ASSERT_EQ(la->mode(), Mode::kActive);
  if (change) change(*la->store());
  ASSERT_TRUE(la->Close());
}

// A directory whose data directory cannot be made: its parent is a file.
std::string UncreatableDataPath(Env& env) {
  test_support::WriteFile(env.dir_.File("plain"), "not a directory");
  return env.dir_.File("plain") + "/data";
}

std::shared_ptr<WebAccessControl> FailedClosed(Env& env) {
  EarlierStart(env);
  test_support::WriteFile(env.dir_.File(kKeyFile), std::string(31, 'k'));
  return env.Start();
}

TEST(AccessModeTest, StartUpFixesTheModeFromTheDataDirectory) {
  struct Case {
    const char* what;
    // Prepares the directory; returns the data path ("" = the directory).
    std::function<std::string(Env&)> prepare;
    Mode mode;
    std::function<void(Env&, WebAccessControl&)> check;
    bool saveFails = false;
  };
  const std::vector<Case> cases = {
      {"empty data directory: modern, shadow of the generated password saved",
       [](Env&) { return std::string(); }, Mode::kActive,
       [](Env& env, WebAccessControl& la) {
         auto generated = la.store()->InitialAdminPassword();
         ASSERT_TRUE(generated) << generated.error().message();
         const auto saved = Preferences::New(env.prefs_->fileName);
         EXPECT_TRUE(saved.SettingsRequireAuth);
         EXPECT_TRUE(foundation::crypto::CheckPasswordHash(*generated, saved.SettingsPassword))
             << saved.SettingsPassword;
         EXPECT_FALSE(foundation::crypto::CheckPasswordHash("wrong", saved.SettingsPassword));
       }},
      {"31-byte key beside a database: failed closed",
       [](Env& env) {
         EarlierStart(env);
         test_support::WriteFile(env.dir_.File(kKeyFile), std::string(31, 'k'));
         return std::string();
       },
       Mode::kFailedClosed, [](Env&, WebAccessControl& la) { EXPECT_EQ(la.store(), nullptr); }},
      {"32 other key bytes with secrets in the vault: failed closed",
       [](Env& env) {
         EarlierStart(env);
         test_support::WriteFile(env.dir_.File(kKeyFile), std::string(32, 'o'));
         return std::string();
       },
       Mode::kFailedClosed, [](Env&, WebAccessControl& la) { EXPECT_EQ(la.store(), nullptr); }},
      {"data directory that cannot be created: legacy", [](Env& env) { return UncreatableDataPath(env); },
       Mode::kLegacy, [](Env&, WebAccessControl& la) { EXPECT_EQ(la.store(), nullptr); }},
      {"the vault's gateway list wins over the file's",
       [](Env& env) {
         EarlierStart(env, [](store::Store& st) { ASSERT_TRUE(st.PutSecret("vnc-gateways", "vault-list")); });
         env.prefs_->FirewallVncGateways = "file-list";
         return std::string();
       },
       Mode::kActive,
       [](Env& env, WebAccessControl&) {
         EXPECT_EQ(env.prefs_->Snapshot().FirewallVncGateways, "vault-list");
       }},
      {"a vault without the connection password receives the file's, empty ones too",
       [](Env& env) {
         env.prefs_->ConnectionsPassword = "file-secret";
         return std::string();
       },
       Mode::kActive,
       [](Env&, WebAccessControl& la) {
         auto pw = la.store()->Secret("lumora-connection-password");
         ASSERT_TRUE(pw) << pw.error().message();
         EXPECT_EQ(*pw, "file-secret");
         auto rdp = la.store()->Secret("rdp-gateways");
         ASSERT_TRUE(rdp) << rdp.error().message();
         EXPECT_EQ(*rdp, "");
       }},
      {"saving the shadow fails: still modern, the shadow held in memory", [](Env&) { return std::string(); },
       Mode::kActive,
       [](Env& env, WebAccessControl& la) {
         auto generated = la.store()->InitialAdminPassword();
         ASSERT_TRUE(generated);
         const auto now = env.prefs_->Snapshot();
         EXPECT_TRUE(now.SettingsRequireAuth);
         EXPECT_TRUE(foundation::crypto::CheckPasswordHash(*generated, now.SettingsPassword));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    const std::string dataPath = c.prepare(env);
    WebAccessControlConfig config = env.Config(dataPath);
    int saves = 0;
    if (c.saveFails) {
      config.SavePreferences = [&saves]() -> Status {
        ++saves;
        return Fail("disk full");
      };
    }
    auto la = WebAccessControl::Initialize(std::move(config));
    ASSERT_NE(la, nullptr);
    EXPECT_EQ(la->mode(), c.mode);
    if (c.saveFails) {
      EXPECT_EQ(saves, 1);
    }
    c.check(env, *la);
    (void)la->Close();
  }
}

// The top-level member names of a JSON text, in the order written.
std::vector<std::string> MemberOrder(const std::string& text) {
  std::vector<std::string> names;
  nlohmann::json::parser_callback_t cb = [&names](int depth, nlohmann::json::parse_event_t event,
                                                  nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) names.push_back(parsed.get<std::string>());
    return true;
  };
  const nlohmann::json ignored = nlohmann::json::parse(text, cb, false);
  (void)ignored;
  return names;
}

TEST(AccessConfigTest, ModernReplyListsTheTablesAndSetsTheCSRFCookieOnce) {
  Env env;
  auto la = env.Start();
  ASSERT_EQ(la->mode(), Mode::kActive);

  http::Request r = Remote("GET", "/auth/config");
  http::BufferedResponse w;
  la->AccessConfigHandler(w, r);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(MemberOrder(w.body()),
            (std::vector<std::string>{"capabilities", "csrfToken", "defaultCredentials", "initialCredentials",
                                      "policies", "registered", "settingsRequireAuth"}));
  const nlohmann::json body = Body(w);
  const std::string token = body["csrfToken"].get<std::string>();
  EXPECT_EQ(token.size(), kCSRFTokenLength);
  const auto cookies = w.headers().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("x-csrf-token=" + token + ";", 0), 0u) << cookies[0];

  ASSERT_EQ(body["capabilities"].size(), store::CapabilityDefinitions.size());
  ASSERT_EQ(body["policies"].size(), store::CapabilityDefinitions.size());
  for (std::size_t i = 0; i < store::CapabilityDefinitions.size(); ++i) {
    const auto& row = store::CapabilityDefinitions[i];
    EXPECT_EQ(body["capabilities"][i],
              (nlohmann::json{{"code", row.Code}, {"publicEligible", row.PublicEligible}}));
    EXPECT_EQ(body["policies"][i]["capability"], row.Code);
    EXPECT_EQ(body["policies"][i]["locked"], !row.PublicEligible);
  }
  EXPECT_EQ(body["initialCredentials"], true);
  EXPECT_EQ(body["defaultCredentials"], la->store()->DefaultCredentialsActive());
  EXPECT_EQ(body["registered"], false);

  // A usable cookie is kept: its value comes back, nothing is set.
  env.device_->Id = 42;
  http::Request again = Remote("GET", "/auth/config");
  again.headers.Add("Cookie", "x-csrf-token=" + token);
  http::BufferedResponse w2;
  la->AccessConfigHandler(w2, again);
  ASSERT_EQ(w2.status(), 200);
  EXPECT_EQ(Body(w2)["csrfToken"], token);
  EXPECT_TRUE(w2.headers().Values("Set-Cookie").empty());
  EXPECT_EQ(Body(w2)["registered"], true);
  (void)la->Close();
}

TEST(AccessConfigTest, InitialPoliciesDecideWhetherTheInterfaceAsksForALogin) {
  Env env;
  auto la = env.Start();
  ASSERT_EQ(la->mode(), Mode::kActive);
  const auto settingsRequireAuth = [&] {
    http::Request r = Remote("GET", "/auth/config");
    http::BufferedResponse w;
    la->AccessConfigHandler(w, r);
    EXPECT_EQ(w.status(), 200);
    return Body(w)["settingsRequireAuth"];
  };
  for (const bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "open");
    ASSERT_TRUE(la->configureInitialPolicies(protect));
    auto stored = la->store()->Policies();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, store::DefaultPolicies(protect));
    EXPECT_EQ(settingsRequireAuth(), protect);
  }
  // An open device whose status page alone is then protected asks for a login.
  ASSERT_TRUE(la->configureInitialPolicies(false));
  ASSERT_TRUE(la->store()->SetPolicies({{.Capability = "runtime.status.view", .Public = false}}));
  EXPECT_EQ(settingsRequireAuth(), true);
  EXPECT_TRUE(la->store()->IsPublic("vpn.use"));
  (void)la->Close();

  // Without a store there is nothing to configure.
  Env legacyEnv;
  auto legacy = legacyEnv.Start(UncreatableDataPath(legacyEnv));
  ASSERT_EQ(legacy->mode(), Mode::kLegacy);
  EXPECT_FALSE(legacy->configureInitialPolicies(false));
}

TEST(AccessConfigTest, RepliesByModeAndMethod) {
  Env modernEnv, closedEnv, legacyEnv;
  auto modern = modernEnv.Start();
  auto closed = FailedClosed(closedEnv);
  legacyEnv.prefs_->SettingsRequireAuth = true;
  auto legacy = legacyEnv.Start(UncreatableDataPath(legacyEnv));
  ASSERT_EQ(modern->mode(), Mode::kActive);
  ASSERT_EQ(closed->mode(), Mode::kFailedClosed);
  ASSERT_EQ(legacy->mode(), Mode::kLegacy);

  struct Case {
    const char* what;
    WebAccessControl* la;
    std::string method;
    std::string path;
    int status;
    nlohmann::json body;  // null: not compared; "" : empty body
  };
  const std::vector<Case> cases = {
      {"failed closed", closed.get(), "GET", "/auth/config", 503,
       ErrorBody("ERR_ACCESS_CONTROL_UNAVAILABLE", "Local access control is unavailable")},
      {"legacy", legacy.get(), "GET", "/auth/config", 200,
       nlohmann::json{{"legacy", true}, {"registered", false}, {"settingsRequireAuth", true}}},
      {"modern POST", modern.get(), "POST", "/auth/config", 405, nullptr},
      {"failed closed POST", closed.get(), "POST", "/auth/config", 405, nullptr},
      {"legacy POST", legacy.get(), "POST", "/auth/config", 405, nullptr},
      {"modern OPTIONS", modern.get(), "OPTIONS", "/auth/config", 200, ""},
      {"failed closed OPTIONS", closed.get(), "OPTIONS", "/auth/config", 200, ""},
      {"legacy OPTIONS", legacy.get(), "OPTIONS", "/auth/config", 200, ""},
      {"another path", modern.get(), "GET", "/auth/config/x", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Remote(c.method, c.path);
    http::BufferedResponse w;
    c.la->AccessConfigHandler(w, r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.body.is_string()) {
      EXPECT_EQ(w.body(), c.body.get<std::string>());
    }
    if (c.body.is_object()) {
      EXPECT_EQ(Body(w), c.body);
    }
    // CORS headers come before the method gate, in every mode.
    EXPECT_TRUE(w.headers().Has("Access-Control-Allow-Methods"));
    EXPECT_TRUE(w.headers().Values("Set-Cookie").empty() || c.la == modern.get());
  }
  (void)modern->Close();
}

}  // namespace
}  // namespace lumora::access_control::web::gate_test
