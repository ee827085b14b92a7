#include "app/local_access/local_access.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/routes/routes.hpp"
#include "foundation/application/application.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app::local_access {
namespace {

namespace http = webserver::http;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Correct-horse-9";
constexpr std::string_view kCSRF = "0123456789abcdefghijklmnopqrstuv";  // 32 characters

// A runtime App over a fresh data directory whose access control comes from
// the production factory.
class AppAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup_->DataPath = dir_.str();
    setup_->SslEnabled = false;
    preferences_ = std::make_shared<foundation::preferences::Preferences>();
    preferences_->fileName = dir_.File(".preferences.env");
    device_ = std::make_shared<foundation::device::Device>(dir_.File(".device.env"));
    features_ = std::make_shared<foundation::features::Features>(dir_.File(".features.env"));
  }

  // Builds the App (a serving runtime) over the records.
  void Start() {
    Components c;
    auto factory = Factory({.lock_wait = 50ms, .durable = false});
    c.accessControl = [this, factory](const AccessControlConfig& config) {
      config_ = config;
      auto made = factory(config);
      access_ = std::static_pointer_cast<LocalAccessControl>(made);
      return made;
    };
    Options options;
    options.installLogCapture = false;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup_,
        .preferences = preferences_,
        .device = device_,
        .features = features_,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = true};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), options);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
    ASSERT_NE(access_, nullptr);
  }
  void TearDown() override {
    if (app_) app_->Destroy();
    app_.reset();
  }

  access_control::store::Store& Store() { return *access_->access()->store(); }

  // The access token of a new user holding exactly `codes`.
  std::string SignIn(const std::vector<std::string>& codes) {
    access_control::store::PermissionSet perms;
    for (const auto& c : codes) perms[c] = true;
    auto user = Store().CreateUserWithGroup("user" + std::to_string(++users_), "", kPassword, perms, "");
    EXPECT_TRUE(user) << user.error().message();
    if (!user) return {};
    auto tokens = Store().CreateSession(user->ID, false, Store().Clock().WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    return tokens ? tokens->AccessToken : std::string();
  }

  // A request to the main server from the network over TLS; with a token,
  // signed in and carrying a valid CSRF double submit.
  static http::Request Request(std::string method, std::string target, const std::string& token = {},
                               bool csrf = false) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    EXPECT_TRUE(http::ParseTarget(r));
    r.tls = true;
    r.remote_addr = "192.0.2.2:40000";
    r.local_addr = "192.0.2.1:443";
    r.host = "192.0.2.1";
    std::string cookie;
    if (!token.empty()) cookie = "x-access-token=" + token;
    if (csrf) {
      cookie += (cookie.empty() ? "" : "; ") + std::string("x-csrf-token=") + std::string(kCSRF);
      r.headers.Add("X-CSRF-Token", std::string(kCSRF));
    }
    if (!cookie.empty()) r.headers.Add("Cookie", cookie);
    return r;
  }

  // What the main server answers: the head gate first, then the route.
  struct Reply {
    bool headAdmitted = false;
    int status = 0;
    std::string code;
  };
  Reply Serve(http::Request r) {
    Reply out;
    http::BufferedResponse head;
    out.headAdmitted = app_->WebServer()->router().AdmitHead(head, r);
    http::BufferedResponse w;
    app_->WebServer()->router().ServeHTTP(w, r);
    out.status = w.status();
    const auto body = nlohmann::json::parse(w.body(), nullptr, false);
    if (body.is_object() && body.contains("code")) out.code = body["code"].get<std::string>();
    return out;
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  AccessControlConfig config_;
  std::shared_ptr<LocalAccessControl> access_;
  std::shared_ptr<App> app_;
  int users_ = 0;
};

TEST_F(AppAccessTest, FreshDataDirectoryRunsModernWithTheAppsRecords) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(config_.DataPath, setup_->DataPath);
  EXPECT_EQ(config_.Preferences, preferences_);
  EXPECT_EQ(config_.ApplicationName, "ZK Lumora Runtime");
  ASSERT_TRUE(config_.Device);
  EXPECT_TRUE(config_.Device().exists);
  EXPECT_EQ(config_.Device().Id, 0);

  EXPECT_TRUE(access_->HasStore());
  EXPECT_FALSE(access_->FailedClosed());
  EXPECT_TRUE(std::filesystem::exists(dir_.File("access-control.db")));
  EXPECT_TRUE(foundation::preferences::Preferences::New(preferences_->fileName).SettingsRequireAuth);

  // Registration needs a login, on the unregistered device as on a
  // registered one; the device record is read at each request.
  const Reply unregistered = Serve(Request("POST", "/register", "", true));
  EXPECT_EQ(unregistered.status, 401);
  EXPECT_FALSE(unregistered.headAdmitted);
  device_->Id = 5;
  EXPECT_EQ(config_.Device().Id, 5);
  const Reply registered = Serve(Request("POST", "/register", "", true));
  EXPECT_EQ(registered.status, 401);
  EXPECT_FALSE(registered.headAdmitted);
}

// A reply that came from the route's handler (the real one, or the 501 of a
// route whose handler is not built yet), not from its wrapper.
template <class Reply>
bool ReachedTheHandler(const Reply& reply) {
  return reply.status != 401 && reply.status != 503 &&
         !(reply.status == 403 && (reply.code == "ERR_PERMISSION_DENIED" || reply.code == "ERR_CSRF" ||
                                   reply.code == "ERR_PASSWORD_CHANGE_REQUIRED"));
}

TEST_F(AppAccessTest, EveryWrappedRouteRefusesAnonymousCallersAndAdmitsHoldersOfItsCapability) {
  ASSERT_NO_FATAL_FAILURE(Start());
  device_->Id = 5;  // registered: no bootstrap guest
  ASSERT_TRUE(access_->access()->configureInitialPolicies(true));
  std::map<std::string, std::string> tokens;  // capability code -> a holder's token
  const auto holder = [&](const std::string& code) -> const std::string& {
    auto it = tokens.find(code);
    if (it == tokens.end()) {
      it = tokens.emplace(code, SignIn(code.empty() ? std::vector<std::string>{} : std::vector{code})).first;
    }
    return it->second;
  };
  const std::string& nobody = holder("");  // signed in, holding nothing
  // Routes whose handler asks for one more code than its wrapper: a
  // holder of both reaches the handler's own answer.
  const std::map<std::string, std::string, std::less<>> handlerAlsoNeeds = {
      {"/register", "access-control.manage"},
  };
  std::map<std::string, std::string> holdersOfTwo;
  const auto holderFor = [&](std::string_view path, const std::string& code) -> const std::string& {
    const auto also = handlerAlsoNeeds.find(path);
    if (also == handlerAlsoNeeds.end()) return holder(code);
    auto it = holdersOfTwo.find(code);
    if (it == holdersOfTwo.end()) it = holdersOfTwo.emplace(code, SignIn({code, also->second})).first;
    return it->second;
  };

  int wrapped = 0;
  for (const routes::Route& route : routes::MainRoutes()) {
    if (route.wrapper == routes::WrapperKind::kNone) continue;
    ++wrapped;
    // Method and the capability it needs at this route.
    std::vector<std::pair<std::string, std::string>> asks;
    switch (route.wrapper) {
      case routes::WrapperKind::kAuthorize:
      case routes::WrapperKind::kAuthorizeAny:
      case routes::WrapperKind::kAuthorizeDynamic: {
        const std::string method = route.methods.empty() ? "GET" : std::string(route.methods.front());
        // authorizeAny: the last code alone suffices.
        const std::string code = route.capabilities.empty() ? "" : std::string(route.capabilities.back());
        asks.emplace_back(method, code);
        break;
      }
      case routes::WrapperKind::kAuthorizeByMethod:
        for (const auto& m : route.byMethod) asks.emplace_back(m.method, m.capability);
        break;
      case routes::WrapperKind::kNone:
        break;
    }
    const std::string target = std::string(route.path) + (route.path.ends_with("/") ? "item" : "");
    for (const auto& [method, code] : asks) {
      SCOPED_TRACE(method + " " + target + " [" + code + "]");
      const bool dynamic = route.wrapper == routes::WrapperKind::kAuthorizeDynamic;

      const Reply anonymous = Serve(Request(method, target));
      if (dynamic) {
        // The handler decides per request; the wrapper still wants the
        // CSRF token of a state change.
        if (method == "GET") {
          EXPECT_TRUE(ReachedTheHandler(anonymous)) << anonymous.status << " " << anonymous.code;
        } else {
          EXPECT_EQ(anonymous.code, "ERR_CSRF");
        }
      } else {
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(anonymous.code, "ERR_UNAUTHORIZED");
        EXPECT_FALSE(anonymous.headAdmitted);
      }

      const Reply admitted = Serve(Request(method, target, holderFor(route.path, code), true));
      EXPECT_TRUE(ReachedTheHandler(admitted)) << admitted.status << " " << admitted.code;
      EXPECT_TRUE(admitted.headAdmitted);

      if (!code.empty() && !dynamic) {
        const Reply refused = Serve(Request(method, target, nobody, true));
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.code, "ERR_PERMISSION_DENIED");
        EXPECT_FALSE(refused.headAdmitted);
      }
      // The preflight is the handler's, unchecked.
      EXPECT_TRUE(ReachedTheHandler(Serve(Request("OPTIONS", target))));
    }
  }
  EXPECT_GT(wrapped, 0);
}

// A peer probing the API cannot flush the bounded audit log: its refusals
// are recorded once per window with the count of their repeats, while
// successful logins stay one record each.
TEST_F(AppAccessTest, RepeatedRefusalsAreFoldedAndLoginsRecordedOneByOne) {
  ASSERT_NO_FATAL_FAILURE(Start());
  device_->Id = 5;
  ASSERT_TRUE(access_->access()->configureInitialPolicies(true));
  SignIn({});
  const auto get = [&](const std::string& remote) {
    http::Request r = Request("GET", "/device");
    r.remote_addr = remote;
    http::BufferedResponse w;
    app_->WebServer()->router().ServeHTTP(w, r);
    return w.status();
  };
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(get("192.0.2.2:40000"), 401);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(get("192.0.2.3:40000"), 401);
  for (int i = 0; i < 3; ++i) {
    http::Request login = Request("POST", "/auth/login");
    login.headers.Add("Content-Type", "application/json");
    login.body = nlohmann::json{{"username", "user1"}, {"password", std::string(kPassword)}}.dump();
    http::BufferedResponse w;
    app_->WebServer()->router().ServeHTTP(w, login);
    ASSERT_EQ(w.status(), 200) << w.body();
  }

  auto page = Store().AuditPage(1, 100);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 2u + 2u + 3u);
  std::map<std::string, std::vector<std::uint64_t>> counts;  // by source and action
  for (const auto& e : page->events) counts[e.SourceIP + " " + e.Action].push_back(e.Count);
  for (auto& [key, list] : counts) std::sort(list.begin(), list.end());
  EXPECT_EQ(counts["192.0.2.2 authorize"], (std::vector<std::uint64_t>{0, 2999}));
  EXPECT_EQ(counts["192.0.2.3 authorize"], (std::vector<std::uint64_t>{0, 49}));
  EXPECT_EQ(counts["192.0.2.2 auth.login"], (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST_F(AppAccessTest, StartUpSavesTheShadowButNotThisRunsOverrides) {
  testing::test_support::WriteFile(preferences_->fileName,
                                   "UPDATER_CHANNEL=\"beta\"\nWEB_SERVER_ENABLED=\"true\"\n");
  ASSERT_TRUE(preferences_->Load());
  preferences_->WebServerEnabled = false;  // a command-line override of this run
  ASSERT_NO_FATAL_FAILURE(Start());

  auto password = Store().InitialAdminPassword();
  ASSERT_TRUE(password);
  const auto saved = foundation::preferences::Preferences::New(preferences_->fileName);
  EXPECT_TRUE(saved.SettingsRequireAuth);
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash(*password, saved.SettingsPassword));
  EXPECT_TRUE(saved.WebServerEnabled) << "the override stays in memory";
  EXPECT_EQ(saved.UpdaterChannel, "beta");
  EXPECT_FALSE(preferences_->WebServerEnabled);
}

TEST(SaveLegacyShadowTest, RewritesOnlyTheShadowKeys) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    bool ok;
    std::vector<std::string> lines;  // expected file lines
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, {"SETTINGS_PASSWORD=\"hash\"", "SETTINGS_REQUIRE_AUTH=\"true\""}},
      {"other keys kept, old shadow replaced",
       "WEB_SERVER_PORT=3000\nSETTINGS_REQUIRE_AUTH=\"false\"\nSETTINGS_PASSWORD=\"old\"\n",
       true,
       {"SETTINGS_PASSWORD=\"hash\"", "SETTINGS_REQUIRE_AUTH=\"true\"", "WEB_SERVER_PORT=3000"}},
      {"unreadable file left alone", "this is not a setting\n", false, {"this is not a setting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::test_support::TempDir dir;
    foundation::preferences::Preferences prefs;
    prefs.fileName = dir.File(".preferences.env");
    if (c.file) testing::test_support::WriteFile(prefs.fileName, *c.file);
    prefs.SettingsRequireAuth = true;
    prefs.SettingsPassword = "hash";
    prefs.WebServerPort = 9999;  // in memory only
    EXPECT_EQ(static_cast<bool>(SaveLegacyShadow(prefs)), c.ok);
    EXPECT_EQ(testing::test_support::SplitLines(testing::test_support::ReadFile(prefs.fileName)), c.lines);
  }
}

}  // namespace
}  // namespace lumora::app::local_access
