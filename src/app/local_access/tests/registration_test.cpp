// POST "/register", GET "/device-details" and "/runtime-mode" over loopback
// HTTP with real users of the store, the device talking to the test cloud.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/store.hpp"
#include "app/local_access/tests/api_fixture.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/test_cloud/test_cloud.hpp"

namespace lumora::app::local_access::api_test {
namespace {

namespace prefs = foundation::preferences;
using json = nlohmann::ordered_json;
using testing::test_cloud::RecordedRequest;
using testing::test_cloud::TestCloud;
using CloudReply = testing::test_cloud::Reply;

constexpr std::string_view kAdminPassword = "Admin-Passw0rd!x";
constexpr std::string_view kRegistered = R"({"id":7,"password":"cloud-pw"})";

class RegistrationTest : public ApiTest {
 protected:
  void SetUp() override {
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
  }

  // The App with the REST client pointed at the test cloud.
  void StartWithCloud(ApiOptions options = {}) {
    options.setup = [this, setup = std::move(options.setup)](foundation::setup::Setup& s) {
      s.RestfulApiUrl = cloud_->HttpsUrl() + "/";
      if (setup) setup(s);
    };
    options.app = [this, app = std::move(options.app)](app::Options& o) {
      o.caFile = cloud_->CaFile();
      o.loginRetryPeriod = 50ms;
      o.checkRequestsFallbackPeriod = 1h;
      if (app) app(o);
    };
    Start(std::move(options));
  }

  // The built-in administrator signed in with its generated first
  // password, as the web interface does before the first registration.
  Caller Administrator() {
    auto password = store().InitialAdminPassword();
    EXPECT_TRUE(password) << password.error().message();
    if (!password) return {};
    auto admin = store().Authenticate("admin", *password, nullptr);
    EXPECT_TRUE(admin) << admin.error().message();
    if (!admin) return {};
    auto tokens = store().CreateSession(admin->ID, false, store().Clock().WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    if (!tokens) return {};
    return {tokens->AccessToken, std::string(32, 'c'), admin->ID};
  }

  // The preferences file's bytes ("" when there is none).
  std::string FileText() {
    std::ifstream file(preferences_->fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // The preferences file as the next start reads it.
  prefs::Preferences OnFile() { return prefs::Preferences::New(preferences_->fileName); }

  std::vector<access_control::store::Policy> Policies() {
    auto policies = store().Policies();
    EXPECT_TRUE(policies) << policies.error().message();
    return policies ? *policies : std::vector<access_control::store::Policy>{};
  }

  std::size_t Registrations() { return cloud_->Requests("POST", "/devices").size(); }

  // An anonymous browser of the web interface: no login, its CSRF pair.
  Reply Anonymous(std::string_view method, std::string_view target, const std::string& body) {
    return Http(
        method, target, body, {}, false,
        {{"Cookie", "x-local-csrf-token=" + std::string(32, 'c')}, {"X-CSRF-Token", std::string(32, 'c')}});
  }

  // A registration that must be refused, with the refusal's status, code
  // and the resource of its audit record.
  struct RefusedCase {
    const char* name;
    std::function<Reply()> send;
    int status;
    std::string code;
    std::string resource;
  };

  // Each case is refused, audited, and changes nothing: not the
  // administrator's password, the policies, the preferences file, nor the
  // device's registration.
  void ExpectRefusedChangingNothing(const std::vector<RefusedCase>& cases) {
    const bool initial = store().InitialCredentialsActive();
    const auto policies = Policies();
    const std::string file = FileText();
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(store().ClearAudit());
      const Reply reply = c.send();
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_EQ(reply.json()["code"], c.code);
      EXPECT_EQ(store().InitialCredentialsActive(), initial);
      EXPECT_EQ(Policies(), policies);
      EXPECT_EQ(FileText(), file);
      EXPECT_EQ(Registrations(), 0u);
      auto audit = store().AuditPage(1, 10);
      ASSERT_TRUE(audit) << audit.error().message();
      ASSERT_FALSE(audit->events.empty());
      const auto& event = audit->events.front();
      EXPECT_EQ(event.Action, "authorize");
      EXPECT_EQ(event.Resource, c.resource);
      EXPECT_EQ(event.Result, "denied");
      EXPECT_EQ(event.Reason, c.code);
    }
  }

  std::unique_ptr<TestCloud> cloud_;
};

std::string RegisterBody(bool requireAuth, std::string_view password) {
  return json{{"settingsRequireAuth", requireAuth}, {"settingsPassword", password}}.dump();
}

// ------------------------------------------------------------- "/register"

// With and without the administrator password.
class FirstRegistrationTest : public RegistrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstRegistrationTest, SetsUpLocalAccessAndRegisters) {
  const bool requireAuth = GetParam();
  cloud_->On("POST", "/devices", CloudReply{200, std::string(kRegistered)});
  StartWithCloud();
  ASSERT_TRUE(store().InitialCredentialsActive());
  const Reply reply = Http("POST", "/register", RegisterBody(requireAuth, kAdminPassword), Administrator());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"deviceId\":7}\n");
  EXPECT_EQ(device_->Id, 7);
  EXPECT_EQ(Registrations(), 1u);
  EXPECT_TRUE(app_->Logged());
  // The store guards the API either way.
  EXPECT_TRUE(OnFile().SettingsRequireAuth);

  EXPECT_EQ(store().Authenticate("admin", kAdminPassword, nullptr).has_value(), requireAuth);
  EXPECT_EQ(store().InitialCredentialsActive(), !requireAuth);
  for (const auto& policy : Policies()) {
    const bool opened = !requireAuth && !policy.Locked && policy.Capability != "vnc-generic.use";
    EXPECT_EQ(policy.Public, opened) << policy.Capability;
  }
}

// Setting the administrator's password ends the administrator's other
// login sessions, but not the one it is set from: the page that waits for
// the cloud service goes on reading the device's log.
TEST_F(RegistrationTest, TheAdministratorWhoSetsThePasswordStaysSignedIn) {
  cloud_->On("POST", "/devices", CloudReply{200, std::string(kRegistered)});
  StartWithCloud();
  const Caller other = Administrator();
  const Caller setter = Administrator();
  const Reply reply = Http("POST", "/register", RegisterBody(true, kAdminPassword), setter);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto now = store().Clock().WallNow();
  EXPECT_TRUE(store().VerifyAccess(setter.token, now));
  EXPECT_FALSE(store().VerifyAccess(other.token, now));
  EXPECT_TRUE(store().Authenticate("admin", kAdminPassword, nullptr));
}

INSTANTIATE_TEST_SUITE_P(AdministratorPassword, FirstRegistrationTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Set" : "Untouched"; });

TEST_F(RegistrationTest, APasswordTheRulesRefuseChangesNothing) {
  StartWithCloud();
  const auto before = Policies();
  const std::string file = FileText();
  const Reply reply = Http("POST", "/register", RegisterBody(true, "short"), Administrator());
  EXPECT_EQ(reply.status, 400) << reply.body;
  const nlohmann::json body = reply.json();
  EXPECT_EQ(body["code"], "ERR_PASSWORD_POLICY");
  EXPECT_FALSE(body["message"].get<std::string>().empty());
  EXPECT_TRUE(store().InitialCredentialsActive());
  EXPECT_EQ(Policies(), before);
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(Registrations(), 0u);
}

// Before the first registration too, only a signed-in manager of the
// access control sets up local access: nobody on the network sets the
// administrator's password or opens the public capabilities with a CSRF pair
// of its own making.
TEST_F(RegistrationTest, ANewDeviceIsSetUpOnlyByAnAccessManager) {
  cloud_->On("POST", "/devices", CloudReply{200, std::string(kRegistered)});
  StartWithCloud();
  ASSERT_TRUE(store().InitialCredentialsActive());
  ASSERT_EQ(device_->Id, 0);
  const std::string takeOver = RegisterBody(true, "Attacker-Passw0rd!x");
  const std::string open = R"({"settingsRequireAuth":false})";
  const Caller manager = SignIn({"device.manage"});
  const Caller nobody = SignIn({});
  const std::vector<RefusedCase> refused = {
      {"an anonymous caller setting the administrator's password",
       [&] { return Anonymous("POST", "/register", takeOver); }, 401, "ERR_UNAUTHORIZED", "device.manage"},
      {"an anonymous caller opening the device", [&] { return Anonymous("POST", "/register", open); }, 401,
       "ERR_UNAUTHORIZED", "device.manage"},
      {"a signed-in user without rights", [&] { return Http("POST", "/register", open, nobody); }, 403,
       "ERR_PERMISSION_DENIED", "device.manage"},
      {"a device manager", [&] { return Http("POST", "/register", takeOver, manager); }, 403,
       "ERR_PERMISSION_DENIED", "access-control.manage"},
  };
  ExpectRefusedChangingNothing(refused);
  EXPECT_FALSE(store().Authenticate("admin", "Attacker-Passw0rd!x", nullptr));
  EXPECT_EQ(device_->Id, 0);

  // The administrator signed in with its first password may.
  const Reply accepted = Http("POST", "/register", open, Administrator());
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Registrations(), 1u);
}

TEST_F(RegistrationTest, OnceTheFirstPasswordIsGoneOnlyAccessManagersRegisterAgain) {
  cloud_->On("POST", "/devices", CloudReply{200, std::string(kRegistered)});
  StartWithCloud();
  ASSERT_TRUE(access_->SetAdministratorPassword(webserver::http::Request{}, kAdminPassword));
  ASSERT_FALSE(store().InitialCredentialsActive());
  const auto policies = Policies();
  const std::string file = FileText();
  const std::string body = RegisterBody(false, "");

  const Caller manager = SignIn({"device.manage"});
  const std::vector<RefusedCase> refused = {
      {"an anonymous caller", [&] { return Anonymous("POST", "/register", body); }, 401, "ERR_UNAUTHORIZED",
       "device.manage"},
      {"a device manager", [&] { return Http("POST", "/register", body, manager); }, 403,
       "ERR_PERMISSION_DENIED", "access-control.manage"},
  };
  ExpectRefusedChangingNothing(refused);

  const Reply accepted = Http("POST", "/register", body, SignIn({"device.manage", "access-control.manage"}));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Registrations(), 1u);
  // The administrator's password stays; the policies were reset open.
  EXPECT_TRUE(store().Authenticate("admin", kAdminPassword, nullptr));
  EXPECT_NE(Policies(), policies);
}

struct LegacyCase {
  const char* name;
  bool requireAuth;
  std::string password;
};
void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

class LegacyRegistrationTest : public RegistrationTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyRegistrationTest, StoresTheHashAndTheSwitchAsSent) {
  const LegacyCase& c = GetParam();
  cloud_->On("POST", "/devices", CloudReply{200, std::string(kRegistered)});
  StartWithCloud({.mode = Mode::kLegacy});
  const Reply reply = Http("POST", "/register", RegisterBody(c.requireAuth, c.password));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["deviceId"], 7);
  const prefs::Preferences stored = OnFile();
  EXPECT_EQ(stored.SettingsRequireAuth, c.requireAuth);
  EXPECT_TRUE(foundation::crypto::IsBcryptHash(stored.SettingsPassword));
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash(c.password, stored.SettingsPassword));
  EXPECT_FALSE(foundation::crypto::CheckPasswordHash("other", stored.SettingsPassword));
}

INSTANTIATE_TEST_SUITE_P(Bodies, LegacyRegistrationTest,
                         ::testing::Values(LegacyCase{"EmptyPasswordOpen", false, ""},
                                           LegacyCase{"PasswordRequired", true, "legacy-pw"}),
                         [](const auto& test) { return test.param.name; });

TEST_F(RegistrationTest, BodiesThatDoNotReadChangeNothing) {
  StartWithCloud();
  const auto policies = Policies();
  const std::string file = FileText();
  const Caller admin = Administrator();
  for (const std::string& body : std::vector<std::string>{
           "not json",
           "[true]",
           "5",
           R"({"settingsRequireAuth":"yes","settingsPassword":"Admin-Passw0rd!x"})",
           R"({"settingsRequireAuth":true,"settingsPassword":5})",
           R"({"settingsRequireAuth":true,"settingsPassword":"Admin-Passw0rd!x",)",
       }) {
    SCOPED_TRACE(body);
    const Reply reply = Http("POST", "/register", body, admin);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Error parsing the data\n");
  }
  // A body over the reader's limit is unreadable too.
  const std::string oversized =
      RegisterBody(true, std::string(webserver::handler_pattern::kMaxBodyBytes, 'A'));
  const Reply tooLarge = Http("POST", "/register", oversized, admin);
  EXPECT_EQ(tooLarge.status, 500);
  EXPECT_EQ(tooLarge.body, "Error parsing the data\n");
  EXPECT_TRUE(store().InitialCredentialsActive());
  EXPECT_EQ(Policies(), policies);
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(Registrations(), 0u);
}

TEST_F(RegistrationTest, TheReplyWaitsUntilTheCloudAcceptsTheDevice) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  cloud_->On("POST", "/devices", [attempts](const RecordedRequest&) {
    if (attempts->fetch_add(1) < 2) return CloudReply{503, R"({"code":"ERR_UNAVAILABLE"})"};
    return CloudReply{200, std::string(kRegistered)};
  });
  StartWithCloud();
  const Reply reply = Http("POST", "/register", RegisterBody(false, ""), Administrator());
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["deviceId"], 7);
  EXPECT_EQ(attempts->load(), 3);
}

TEST_F(RegistrationTest, WhenTheRuntimeStopsFirstTheReplyCarriesTheIdItHas) {
  cloud_->On("POST", "/devices", CloudReply{503, R"({"code":"ERR_UNAVAILABLE"})"});
  StartWithCloud();
  Reply reply;
  const Caller admin = Administrator();
  std::thread caller([&] { reply = Http("POST", "/register", RegisterBody(false, ""), admin); });
  EXPECT_TRUE(cloud_->WaitForRequests(2, testing::test_support::Scaled(10s)));
  app_->Destroy();
  caller.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"deviceId\":0}\n");
}

// A registration waiting for a cloud service that never answers holds no
// handler thread: the registrations sent meanwhile are answered at once that
// one is in progress (more of them than the pool has threads), and the
// server answers everything else as usual. The waiting one is answered once
// the cloud service accepts the device.
TEST_F(RegistrationTest, ARegistrationWaitingForTheCloudHoldsNoHandlerThread) {
  cloud_->On("POST", "/devices", CloudReply{.status = 200, .body = "{}", .delay = 1h});
  // Each attempt gives up after a while, so that a stop is not held up.
  StartWithCloud({.app = [](app::Options& o) { o.restTimeout = 1s; }});
  const Caller admin = Administrator();
  const std::string body = RegisterBody(false, "");

  Reply waiting;
  std::atomic<bool> answered{false};
  std::jthread first([&] {
    waiting = Http("POST", "/register", body, admin);
    answered.store(true);
  });
  ASSERT_TRUE(cloud_->WaitForRequests(1, testing::test_support::Scaled(10s)));

  // Twice the handler threads, all at once.
  const std::size_t kConcurrent = 2 * 4;
  std::vector<Reply> others(kConcurrent);
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < kConcurrent; ++i) {
      callers.emplace_back([&, i] { others[i] = Http("POST", "/register", body, admin); });
    }
    for (auto& caller : callers) caller.join();
  }
  for (const Reply& other : others) {
    EXPECT_EQ(other.status, 409) << other.body;
    EXPECT_EQ(other.json()["code"], "ERR_REGISTRATION_IN_PROGRESS");
  }
  // The rest of the API and the web interface's own requests go on.
  for (int i = 0; i < 2 * 4; ++i) {
    const Reply config = Http("GET", "/auth/config");
    EXPECT_EQ(config.status, 200) << config.body;
    const Reply device = Http("GET", "/device", "", admin);
    EXPECT_EQ(device.status, 200) << device.body;
  }
  EXPECT_FALSE(answered.load()) << "still waiting";
  EXPECT_EQ(app_->DeviceId(), 0);

  cloud_->On("POST", "/devices", CloudReply{200, std::string(kRegistered)});
  first.join();
  EXPECT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.body, "{\"deviceId\":7}\n");
  // Another one now finds the device logged in and is answered at once.
  const Reply again = Http("POST", "/register", body, admin);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["deviceId"], 7);
}

// ------------------------------------------------------ "/device-details"

struct DetailsCase {
  const char* name;
  std::int32_t id;
  bool login;
  std::optional<CloudReply> cloud;  // the answer to the device-data request
  int status;
  std::string typeCode;
  std::int64_t vpnConnections;
  bool asked;
};
void PrintTo(const DetailsCase& c, std::ostream* os) { *os << c.name; }

class DeviceDetailsTest : public RegistrationTest, public ::testing::WithParamInterface<DetailsCase> {};

TEST_P(DeviceDetailsTest, FollowTheDevicesState) {
  const DetailsCase& c = GetParam();
  cloud_->On("POST", "/devices/5/login",
             CloudReply{200, "{}", {{"Set-Cookie", "x-access-token=t5; Path=/"}}});
  if (c.cloud) cloud_->On("GET", "/devices/5/device", *c.cloud);
  StartWithCloud({.device = [&](foundation::device::Device& d) {
    d.Id = c.id;
    d.Password = c.id > 0 ? "device-pw" : "";
    d.SecretKey = c.id > 0 ? "key" : "";
  }});
  if (c.login) {
    app_->InitDevice();
    ASSERT_TRUE(app_->Logged());
  }
  const Reply reply = Http("GET", "/device-details", "", SignIn({"device.manage"}));
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (c.status == 425) {
    EXPECT_EQ(reply.body, "{\"statusCode\":425,\"message\":\"The device is not logged yet\"}\n");
  } else {
    const json device = json::parse(reply.body)["device"];
    EXPECT_EQ(device["id"], c.id);
    EXPECT_EQ(device["logged"], c.login);
    EXPECT_EQ(device["typeCode"], c.typeCode);
    EXPECT_EQ(device["vpnConnectionsAmount"], c.vpnConnections);
    EXPECT_EQ(device.contains("password"), c.id > 0);
    EXPECT_EQ(device.size(), c.id > 0 ? 24u : 23u);
  }
  // A device without an id is never asked about.
  EXPECT_TRUE(cloud_->Requests("GET", "/devices/0/device").empty());
  EXPECT_EQ(!cloud_->Requests("GET", "/devices/5/device").empty(), c.asked);
}

constexpr std::string_view kCloudDevice =
    R"({"device":{"typeCode":"default","lastIpv4":"203.0.113.9","vpnConnectionsAmount":3,"lastGeo":"Lisbon"}})";

INSTANTIATE_TEST_SUITE_P(
    States, DeviceDetailsTest,
    ::testing::Values(DetailsCase{"Unregistered", 0, false, std::nullopt, 200, "", 0, false},
                      DetailsCase{"RegisteredNotLoggedIn", 5, false, std::nullopt, 425, "", 0, false},
                      DetailsCase{"LoggedIn", 5, true, CloudReply{200, std::string(kCloudDevice)}, 200,
                                  "default", 3, true},
                      DetailsCase{"CloudFails", 5, true, CloudReply{500, "{}"}, 200, "", 0, true},
                      DetailsCase{"CloudSendsAWrongType", 5, true,
                                  CloudReply{200, R"({"device":{"typeCode":5}})"}, 200, "", 0, true}),
    [](const auto& test) { return test.param.name; });

TEST_F(RegistrationTest, DeviceDetailsShowThePasswordOnlyToDeviceManagers) {
  cloud_->On("POST", "/devices/5/login", CloudReply{200, "{}"});
  cloud_->On("GET", "/devices/5/device", CloudReply{200, R"({"device":{"lastGeo":"Porto"}})"});
  StartWithCloud({.device = [](foundation::device::Device& d) {
    d.Id = 5;
    d.Password = "device-pw";
    d.SecretKey = "key";
  }});
  app_->InitDevice();
  const json viewer = json::parse(Http("GET", "/device-details", "", SignIn({"runtime.status.view"})).body);
  EXPECT_FALSE(viewer["device"].contains("password"));
  EXPECT_EQ(viewer["device"]["lastGeo"], "Porto");
  const json manager = json::parse(Http("GET", "/device-details", "", SignIn({"device.manage"})).body);
  EXPECT_EQ(manager["device"]["password"], "device-pw");
}

// Device details waiting for a slow cloud service hold no handler thread:
// more of them than the pool has threads wait for one request to the cloud,
// the server answers everything else meanwhile, and all of them get the
// cloud's answer once it comes.
TEST_F(RegistrationTest, DeviceDetailsWaitingForTheCloudHoldNoHandlerThread) {
  // Room for the held request beside the cloud's other answers.
  auto started = TestCloud::Start({.threads = 4});
  ASSERT_TRUE(started) << started.error().message();
  cloud_ = std::move(started).value();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cloud_->On("POST", "/devices/5/login", CloudReply{200, "{}"});
  cloud_->On("GET", "/devices/5/device", [released](const RecordedRequest&) {
    released.wait_for(testing::test_support::Scaled(20s));
    return CloudReply{200, R"({"device":{"lastGeo":"Porto"}})"};
  });
  StartWithCloud({.device = [](foundation::device::Device& d) {
    d.Id = 5;
    d.Password = "device-pw";
    d.SecretKey = "key";
  }});
  app_->InitDevice();
  ASSERT_TRUE(app_->Logged());
  const Caller viewer = SignIn({"runtime.status.view"});

  // Twice the handler threads.
  const std::size_t kConcurrent = 2 * 4;
  std::vector<Reply> details(kConcurrent);
  std::atomic<std::size_t> answered{0};
  std::vector<std::jthread> callers;
  for (std::size_t i = 0; i < kConcurrent; ++i) {
    callers.emplace_back([&, i] {
      details[i] = Http("GET", "/device-details", "", viewer);
      ++answered;
    });
  }
  ASSERT_TRUE(cloud_->WaitFor(
      [](const std::vector<RecordedRequest>& requests) {
        for (const auto& request : requests) {
          if (request.path == "/devices/5/device") return true;
        }
        return false;
      },
      testing::test_support::Scaled(10s)));
  for (int i = 0; i < 2 * 4; ++i) {
    const Reply config = Http("GET", "/auth/config");
    EXPECT_EQ(config.status, 200) << config.body;
    const Reply device = Http("GET", "/device", "", viewer);
    EXPECT_EQ(device.status, 200) << device.body;
  }
  EXPECT_EQ(answered.load(), 0u) << "the details wait for the cloud";

  release.set_value();
  for (auto& caller : callers) caller.join();
  for (const Reply& reply : details) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["device"]["lastGeo"], "Porto") << reply.body;
  }
  // They shared the requests to the cloud.
  EXPECT_LT(cloud_->Requests("GET", "/devices/5/device").size(), kConcurrent);
}

TEST_F(RegistrationTest, AnOpenLegacyApiLeavesTheDevicePasswordOut) {
  StartWithCloud(
      {.mode = Mode::kLegacy, .device = [](foundation::device::Device& d) { d.Password = "device-pw"; }});
  const Reply reply = Http("GET", "/device-details");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(reply.json()["device"].contains("password"));
}

// -------------------------------------------------------- "/runtime-mode"

class RuntimeModeTest : public ApiTest {
 protected:
  void SetUp() override {
    debug_ = foundation::logger::DebugEnabled();
    silent_ = foundation::logger::SilentEnabled();
  }
  void TearDown() override {
    ApiTest::TearDown();
    foundation::logger::SetDebug(debug_);
    foundation::logger::SetSilent(silent_);
  }

  bool debug_ = false;
  bool silent_ = false;
};

TEST_F(RuntimeModeTest, OnlyTheSwitchesSentChange) {
  Start();
  const Caller developer = SignIn({"developer.manage", "runtime.status.view"});
  struct Case {
    std::string method;
    std::string body;
    int status;
    bool debug;
    bool silent;
  };
  // Each case starts from debug on, silent off.
  const std::vector<Case> cases = {
      {"POST", "{}", 200, true, false},
      {"POST", "null", 200, true, false},
      {"POST", R"({"debugMode":null,"silentMode":null})", 200, true, false},
      {"POST", R"({"debugMode":false})", 200, false, false},
      {"POST", R"({"silentMode":true,"debugMode":false})", 200, false, true},
      {"POST", R"({"SilentMode":true})", 200, true, true},
      {"GET", R"({"debugMode":false,"silentMode":true})", 200, true, false},
      {"POST", "", 500, true, false},
      {"POST", "debug", 500, true, false},
      {"POST", "[false]", 500, true, false},
      {"POST", R"({"debugMode":"false"})", 500, true, false},
      // A refused body applies nothing, not even its valid part.
      {"POST", R"({"debugMode":false,"silentMode":1})", 500, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    foundation::logger::SetDebug(true);
    foundation::logger::SetSilent(false);
    const Reply reply = Http(c.method, "/runtime-mode", c.body, developer);
    const bool debug = foundation::logger::DebugEnabled();
    const bool silent = foundation::logger::SilentEnabled();
    foundation::logger::SetSilent(false);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(silent, c.silent);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, json({{"debugMode", c.debug}, {"silentMode", c.silent}}).dump() + "\n");
    } else {
      EXPECT_EQ(reply.body, "Error parsing the data\n");
    }
  }
}

}  // namespace
}  // namespace lumora::app::local_access::api_test
