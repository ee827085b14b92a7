#include "app/app/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app/records.hpp"
#include "app/app/rights.hpp"
#include "app/executors/executors.hpp"
#include "app/routes/routes.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lumora::testing::app_fakes::FakeComponents;
using lumora::testing::app_fakes::FakeVpnController;
using lumora::testing::app_fakes::FakeWebrtcSessions;
using lumora::testing::app_fakes::OrderLog;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The waits for what the test expects; sanitizer builds run slower.
const std::chrono::milliseconds kDeadline = lumora::testing::test_support::Scaled(10s);

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string("<absent>") : it->second.front();
}

json RequestRecord(std::int64_t id, std::string_view status, std::string_view type, std::string data = "") {
  return json{{"id", id},         {"userId", 3},  {"userName", "ann"},
              {"status", status}, {"type", type}, {"data", data}};
}

std::string List(std::vector<json> records) { return json{{"data", records}}.dump(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::unsetenv("SECRET_KEY");
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
    char tmpl[] = "/tmp/lumora-app-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    setup_ = std::make_shared<foundation::setup::Setup>((dir_ / ".setup.env").string(), dir_.string());
    setup_->DataPath = dir_.string();
    setup_->RestfulApiUrl = cloud_->HttpsUrl() + "/";
    setup_->SslEnabled = false;
    preferences_ = std::make_shared<foundation::preferences::Preferences>();
    preferences_->fileName = (dir_ / ".preferences.env").string();
    device_ = std::make_shared<foundation::device::Device>((dir_ / ".device.env").string());
    features_ = std::make_shared<foundation::features::Features>((dir_ / ".features.env").string());

    options_.caFile = cloud_->CaFile();
    options_.loginRetryPeriod = 30ms;
    options_.checkRequestsInterval = 10ms;
    options_.checkRequestsFallbackPeriod = 1h;
    options_.clockTick = 10ms;
    options_.restartDelay = 1ms;
    options_.installLogCapture = false;

    cloud_->On("PUT", "/connections/21", Reply{200, "{}"});
    cloud_->SetDefault([](const RecordedRequest& r) {
      if (r.method == "PUT" || r.method == "DELETE" || r.method == "GET") return Reply{200, "{}"};
      return Reply{404, R"({"code":"ERR_NOT_FOUND"})"};
    });
  }

  void TearDown() override {
    app_.reset();
    ::unsetenv("SECRET_KEY");
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // The App on the test's records and fakes, on the executors the test
  // made when it made some (else the context's).
  std::shared_ptr<App> Make(bool bootstrap = false) {
    context_.records.setup = setup_;
    context_.records.preferences = preferences_;
    context_.records.device = device_;
    context_.records.features = features_;
    context_.role.serving = bootstrap;
    context_.UseExecutors(executors_);
    auto made = testing::app_fakes::NewApp(context_, fakes_.Make(), options_);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(made).value() : nullptr;
  }

  // Answers check-requests with the bodies in order, then with an empty
  // list.
  void ScriptPolls(std::vector<std::string> bodies) {
    auto state = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    state->second = std::move(bodies);
    auto index = std::make_shared<std::size_t>(0);
    cloud_->On("POST", "/connections/check-requests", [state, index](const RecordedRequest&) {
      std::lock_guard lock(state->first);
      const std::size_t i = (*index)++;
      return Reply{200, i < state->second.size() ? state->second[i] : std::string(R"({"data":[]})")};
    });
  }

  std::vector<RecordedRequest> Puts(std::int64_t id) {
    return cloud_->Requests("PUT", "/connections/" + std::to_string(id));
  }

  // The one answer sent about a connection.
  std::pair<std::string, std::string> Answer(std::int64_t id) {
    auto puts = Puts(id);
    EXPECT_EQ(puts.size(), 1u) << "answers about " << id;
    if (puts.empty()) return {};
    return {FormValue(puts[0], "status"), FormValue(puts[0], "data")};
  }

  void RegisteredDevice() {
    device_->Id = 5;
    device_->Password = "device-pw";
    device_->SecretKey = "k";
  }

  // Declared before the objects built on it, which go first.
  testing::test_context::TestContext context_;
  std::unique_ptr<TestCloud> cloud_;
  fs::path dir_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  foundation::utils::StopSignal& stop_ = context_.stop;
  WaitGroup& wg_ = context_.waitGroup;
  OrderLog order_;
  FakeComponents fakes_{&order_};
  Options options_ = testing::app_fakes::TestOptions();
  executors::Executors* executors_ = nullptr;  // outlives app_ when set
  std::shared_ptr<App> app_;
};

// Releases the App before the executors it runs on, also when a test
// returns early; declared after them.
struct ReleaseFirst {
  std::shared_ptr<App>& app;
  ~ReleaseFirst() { app.reset(); }
};

// Live threads of this process: the entries of /proc/self/task.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// ------------------------------------------------------ construction order

TEST_F(AppTest, BuildsAndTearsDownInTheFixedOrder) {
  options_.onStep = [this](std::string_view step) { order_.Add("step:" + std::string(step)); };
  fakes_.withMqtt = true;
  setup_->SslEnabled = true;
  features_->Apn = true;
  app_ = Make(/*bootstrap=*/true);
  ASSERT_TRUE(app_);
  EXPECT_EQ(wg_.Count(), 1);

  // The tasks started at the end (network rules, update checks) run on
  // their own; everything else happens in this order.
  auto synchronous = [](const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (!e.starts_with("rules.init-") && !e.starts_with("updater.checks") && !e.starts_with("mqtt.run")) {
        out.push_back(e);
      }
    }
    return out;
  };
  EXPECT_THAT(
      synchronous(order_.Entries()),
      ElementsAre("step:cell", "step:context", "step:rest-client", "step:web-servers", "vpn.new", "step:vpn",
                  "webrtc.new", "step:webrtc", "step:web-clients", "step:log-capture", "updater.new",
                  "step:updater", "discovery.new:8830", "step:discovery", "local-tunnel.new",
                  "step:local-input-tunnel", "step:browser-client-token", "step:legacy-secret", "step:fill",
                  "step:recovery-hook", "step:log-application", "access-control.open", "step:access-control",
                  "step:update-checks", "step:schedulers", "upload-retention.start", "step:upload-retention",
                  "step:routes", "discovery.start", "step:discovery-start", "step:clock",
                  "rules.schedule-nat:runtime startup:60", "step:network-rules", "step:stop-task"));
  ASSERT_TRUE(WaitUntil([&] {
    return order_.With("rules.init-").size() == 3 && !order_.With("updater.checks-start").empty();
  }));
  EXPECT_THAT(order_.With("rules.init-"),
              ::testing::UnorderedElementsAre("rules.init-port-forwarding", "rules.init-gateway-routes",
                                              "rules.init-apn"));
  // Nothing serves or polls yet.
  EXPECT_FALSE(app_->CheckRequestsScheduler().IsRunning());
  EXPECT_EQ(app_->WebServer()->RealPort(), 0);
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_EQ(app_->browserClientToken().size(), 64u);
  // The local input tunnel carries explicit rights.
  ASSERT_TRUE(fakes_.localTunnel);
  EXPECT_TRUE(fakes_.localTunnel->rights().capabilities.has_value());
  EXPECT_TRUE(fakes_.localTunnel->CapabilityAllowed("remote-desktop"));
  EXPECT_FALSE(fakes_.localTunnel->CapabilityAllowed("remote-console"));
  EXPECT_FALSE(fakes_.localTunnel->CapabilityAllowed("file-transfer"));
  // The host scan runs under the application context.
  const std::stop_token scanContext = fakes_.hostScan->Context();
  EXPECT_TRUE(scanContext.stop_possible());
  EXPECT_FALSE(scanContext.stop_requested());

  // The stop signal runs the shutdown once; a second call does nothing.
  const std::size_t built = order_.Entries().size();
  stop_.Close();
  ASSERT_TRUE(wg_.WaitFor(kDeadline));
  app_->Destroy();
  auto entries = order_.Entries();
  std::vector<std::string> teardown(entries.begin() + static_cast<std::ptrdiff_t>(built), entries.end());
  EXPECT_THAT(
      synchronous(teardown),
      ElementsAre("step:destroy", "rules.cancel-nat", "step:cancel-nat-reconciliation", "mqtt.shutdown",
                  "step:mqtt-shutdown", "step:cancel-context", "step:update-checks-done",
                  "rules.reset-port-forwarding", "rules.reset-nat", "rules.reset-gateway-routes",
                  "step:reset-network-rules", "vpn.shutdown", "step:vpn-shutdown", "step:webrtc-remove-all",
                  "upload-retention.stop", "step:upload-retention-stop", "step:web-servers-stop",
                  "discovery.stop", "step:discovery-stop", "access-control.close",
                  "step:access-control-close", "discovery.stop-search", "step:search-stop",
                  "step:tasks-joined", "step:wait-group-done"));
  // The update checks ended before their completion was awaited.
  EXPECT_THAT(teardown, ::testing::Contains("updater.checks-end"));
  EXPECT_EQ(fakes_.webrtc->RemoveAllCount(), 1);
  EXPECT_EQ(wg_.Count(), 0);
  EXPECT_TRUE(app_->Context().stop_requested());
  EXPECT_TRUE(scanContext.stop_requested()) << "the shutdown ends a running host scan";
}

TEST_F(AppTest, ConcurrentDestroyRunsTheSequenceOnce) {
  options_.onStep = [this](std::string_view step) { order_.Add("step:" + std::string(step)); };
  app_ = Make();
  ASSERT_TRUE(app_);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([this] { app_->Destroy(); });
  callers.clear();
  EXPECT_EQ(order_.With("step:destroy").size(), 1u);
  EXPECT_TRUE(wg_.WaitFor(kDeadline));
}

TEST_F(AppTest, UpdateRunWithoutBootstrapRegistersAndStartsNothing) {
  app_ = Make(/*bootstrap=*/false);
  ASSERT_TRUE(app_);
  EXPECT_TRUE(app_->WebServer()->router().Patterns().empty());
  EXPECT_TRUE(app_->LocalWebServer()->router().Patterns().empty());
  EXPECT_TRUE(order_.With("discovery.start").empty());
  EXPECT_TRUE(order_.With("rules.").empty());
  EXPECT_TRUE(order_.With("upload-retention.").empty());
  // The schedulers and the update checks still exist.
  EXPECT_FALSE(app_->CheckRequestsScheduler().IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return !order_.With("updater.checks-start").empty(); }));
  // No stop task: the stop signal alone does not shut down.
  stop_.Close();
  EXPECT_FALSE(wg_.WaitFor(50ms));
  app_->Destroy();
  EXPECT_EQ(wg_.Count(), 0);
}

TEST_F(AppTest, RoutesRegisteredWithWrappersThatFailClosedWithoutAccessControl) {
  for (const bool ssl : {false, true}) {
    SCOPED_TRACE(ssl);
    setup_->SslEnabled = ssl;
    app_ = Make(/*bootstrap=*/true);
    ASSERT_TRUE(app_);
    const auto patterns = app_->WebServer()->router().Patterns();
    EXPECT_FALSE(patterns.empty());
    EXPECT_EQ(std::count(patterns.begin(), patterns.end(), "/cert"), ssl ? 1 : 0);

    const routes::Route* wrapped = nullptr;
    for (const auto& r : routes::MainRoutes()) {
      if (r.wrapper == routes::WrapperKind::kAuthorize && !r.methods.empty() && !r.path.ends_with("/")) {
        wrapped = &r;
        break;
      }
    }
    ASSERT_NE(wrapped, nullptr);
    webserver::http::Request req;
    req.method = std::string(wrapped->methods.front());
    req.target = std::string(wrapped->path);
    ASSERT_TRUE(webserver::http::ParseTarget(req));
    webserver::http::BufferedResponse res;
    app_->WebServer()->router().ServeHTTP(res, req);
    EXPECT_EQ(res.status(), 503);
    EXPECT_THAT(res.body(), HasSubstr("ERR_ACCESS_CONTROL_UNAVAILABLE"));
    app_.reset();
  }
}

TEST(DiscoveryPortTest, PreferenceAboveZeroReplacesTheSetupPort) {
  EXPECT_EQ(DiscoveryPort("8830", 0), "8830");
  EXPECT_EQ(DiscoveryPort("8830", 9000), "9000");
  EXPECT_EQ(DiscoveryPort("", 0), "8830");
  EXPECT_EQ(DiscoveryPort("7000", -1), "7000");
}

TEST_F(AppTest, ClockBroadcastWritesTheLocalTimeToEveryClient) {
  app_ = Make(/*bootstrap=*/true);
  ASSERT_TRUE(app_);
  auto conn = std::make_shared<lumora::testing::app_fakes::CapturingConnection>();
  app_->AddWebClient(foundation::safe_websocket::SafeWebSocket::New(conn));
  ASSERT_TRUE(WaitUntil([&] { return !conn->Texts().empty(); }));
  const json message = json::parse(conn->Texts().front());
  EXPECT_EQ(message["type"], "time");
  EXPECT_TRUE(std::regex_match(message["dateAndTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
}

// On the process's executors the core starts no thread of its own: its
// tasks run on the executors' joiner and pool, the clock broadcast is a
// timer on the io_context (stamped with the App's clock), and the stop
// signal reaches the shutdown without a thread waiting for it.
TEST_F(AppTest, OnTheProcessExecutorsTheCoreRunsOnTheirThreadsOnly) {
  constexpr int kPoolThreads = 2;
  executors::Executors executors(
      executors::Executors::Sizes{.ioThreads = 2, .blockingThreads = kPoolThreads, .blockingQueue = 16});
  executors_ = &executors;
  const ReleaseFirst release{app_};
  auto clock = std::make_shared<lumora::testing::fake_clock::FakeClock>(
      lumora::testing::fake_clock::FakeClock::Mode::kManual);
  const auto stamped = std::chrono::system_clock::from_time_t(1'700'000'000);
  clock->SetWallNow(stamped);
  context_.clock = clock;
  options_.onStep = [this](std::string_view step) { order_.Add("step:" + std::string(step)); };
  const std::size_t before = ProcessThreads();

  app_ = Make(/*bootstrap=*/true);
  ASSERT_TRUE(app_);
  ASSERT_TRUE(WaitUntil([&] {
    return order_.With("rules.init-").size() == 2 && !order_.With("updater.checks-start").empty();
  }));
  // The update checks hold a joiner thread; the start-up work went to the
  // pool (started as work came). Nothing else runs; a thread that has ended
  // may still be counted by the joiner until it is joined.
  EXPECT_GE(executors.threads().Threads(), 1u);
  EXPECT_LE(ProcessThreads(), before + executors.threads().Threads() + kPoolThreads);

  auto conn = std::make_shared<lumora::testing::app_fakes::CapturingConnection>();
  app_->AddWebClient(foundation::safe_websocket::SafeWebSocket::New(conn));
  ASSERT_TRUE(WaitUntil([&] { return !conn->Texts().empty(); }));
  std::time_t t = std::chrono::system_clock::to_time_t(stamped);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char expected[32];
  expected[std::strftime(expected, sizeof(expected), "%Y-%m-%dT%H:%M:%S", &tm)] = '\0';
  const json message = json::parse(conn->Texts().front());
  EXPECT_EQ(message["type"], "time");
  EXPECT_EQ(message["dateAndTime"], expected);

  stop_.Close();
  ASSERT_TRUE(wg_.WaitFor(kDeadline));
  EXPECT_EQ(order_.With("step:wait-group-done").size(), 1u);
  EXPECT_THAT(order_.Entries(), ::testing::Contains("updater.checks-end"));
  app_.reset();
  // The ticker is gone with the App: no handler writes after it.
  const std::size_t written = conn->Texts().size();
  std::this_thread::sleep_for(options_.clockTick * 5);
  EXPECT_EQ(conn->Texts().size(), written);
  executors.Stop();
  EXPECT_EQ(executors.threads().Threads(), 0u);
}

// ------------------------------------------------------------ device login

TEST_F(AppTest, UnregisteredDeviceRegistersAndGetsASecretKey) {
  cloud_->On(
      "POST", "/devices",
      Reply{200, R"({"id":7,"password":"cloud-pw"})", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
  fakes_.network->SetMacs({"02:00:00:00:00:01", "02:00:00:00:00:02"});
  app_ = Make();
  ASSERT_TRUE(app_);
  ASSERT_TRUE(app_->RegisterDevice());

  auto posts = cloud_->Requests("POST", "/devices");
  ASSERT_EQ(posts.size(), 1u);
  const auto& form = posts[0].form;
  EXPECT_EQ(FormValue(posts[0], "macAddress"), "02:00:00:00:00:01|02:00:00:00:00:02");
  EXPECT_EQ(FormValue(posts[0], "networkInterfaces"), R"({"eth0":[{"ip":"192.0.2.10","mask":"24"}]})");
  EXPECT_EQ(FormValue(posts[0], "features"),
            R"({"apn":false,"dhcpServer":false,"discoverDevices":false,"ntpServer":false})");
  EXPECT_EQ(json::parse(FormValue(posts[0], "capabilities")).size(), 17u);
  EXPECT_EQ(FormValue(posts[0], "typeCode"), "default");
  EXPECT_EQ(FormValue(posts[0], "secretKey"), setup_->SecretKey);
  EXPECT_EQ(FormValue(posts[0], "version"), foundation::application::New({}).version.String());
  EXPECT_EQ(json::parse(FormValue(posts[0], "systemInfo"))["os"].get<std::string>().rfind("linux ", 0), 0u);
  EXPECT_FALSE(form.contains("password"));

  EXPECT_TRUE(app_->Logged());
  EXPECT_EQ(app_->Rest().Cookie(kLoginCookie), "tok7");
  EXPECT_EQ(device_->Id, 7);
  EXPECT_EQ(device_->Password, "cloud-pw");
  EXPECT_EQ(device_->SecretKey.size(), 32u);
  EXPECT_EQ(device_->SecretKey.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(app_->authSecret(), device_->SecretKey);
  EXPECT_EQ(app_->SystemInfo(), FormValue(posts[0], "systemInfo"));
  // The identity is in the device file.
  foundation::device::Device reread((dir_ / ".device.env").string());
  EXPECT_EQ(reread.Id, 7);
  EXPECT_EQ(reread.Password, "cloud-pw");
  // The secret key never leaves the device.
  for (const auto& r : cloud_->Requests()) EXPECT_THAT(r.body, Not(HasSubstr(device_->SecretKey)));
}

TEST_F(AppTest, InitDeviceChoosesLoginOrRegistrationPerAttempt) {
  struct Case {
    std::int32_t id;
    std::string password;
    std::string path;
  };
  for (const Case& c :
       {Case{5, "pw", "/devices/5/login"}, Case{5, "", "/devices"}, Case{0, "pw", "/devices"}}) {
    SCOPED_TRACE(c.path + " for id " + std::to_string(c.id));
    cloud_->ClearRequests();
    device_->Id = c.id;
    device_->Password = c.password;
    device_->SecretKey = "existing";
    cloud_->On("POST", "/devices/5/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok5; Path=/"}}});
    cloud_->On("POST", "/devices", Reply{200, R"({"id":5,"password":"pw2"})"});
    app_ = Make();
    ASSERT_TRUE(app_);
    app_->InitDevice();
    EXPECT_TRUE(app_->Logged());
    ASSERT_FALSE(cloud_->Requests("POST", c.path).empty());
    if (c.path != "/devices") {
      EXPECT_EQ(FormValue(cloud_->Requests("POST", c.path)[0], "password"), "pw");
      EXPECT_TRUE(cloud_->Requests("POST", "/devices").empty());
    }
    app_.reset();
  }
}

TEST_F(AppTest, LoginWithAKeyLeavesTheFilesUntouched) {
  RegisteredDevice();
  cloud_->On("POST", "/devices/5/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok5; Path=/"}}});
  app_ = Make();
  ASSERT_TRUE(app_);
  ASSERT_TRUE(app_->loginDevice());
  EXPECT_TRUE(app_->Logged());
  EXPECT_EQ(app_->Rest().Cookie(kLoginCookie), "tok5");
  EXPECT_FALSE(fs::exists(dir_ / ".device.env"));
  EXPECT_FALSE(fs::exists(dir_ / ".preferences.env"));
  EXPECT_EQ(device_->SecretKey, "k");
}

// The login reads nothing from its reply: every 2xx is a login, whatever
// the body, and the cookie it sets is the device's.
TEST_F(AppTest, AnyTwoHundredLoginReplyIsALogin) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"empty", 200, "", "application/json"},
      {"empty, no content", 204, "", "text/plain"},
      {"not JSON", 200, "OK", "text/plain"},
      {"HTML", 201, "<html><body>welcome</body></html>", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredDevice();
    cloud_->ClearRequests();
    cloud_->On(
        "POST", "/devices/5/login",
        Reply{c.status, c.body, {{"Content-Type", c.type}, {"Set-Cookie", "x-access-token=tok5; Path=/"}}});
    app_ = Make();
    ASSERT_TRUE(app_);
    const Status st = app_->loginDevice();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(app_->Logged());
    EXPECT_EQ(app_->Rest().Cookie(kLoginCookie), "tok5");
    EXPECT_EQ(app_->deviceLoginErrorCode(), "");
    EXPECT_EQ(cloud_->Requests("POST", "/devices/5/login").size(), 1u);
    app_.reset();
  }
}

TEST_F(AppTest, LoginRetriesUntilAcceptedAndRecordsTheLoginError) {
  RegisteredDevice();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<App>* app = &app_;
  cloud_->On("POST", "/devices/5/login", [seen, count, app](const RecordedRequest&) {
    seen->push_back((*app)->deviceLoginErrorCode());
    switch ((*count)++) {
      case 0:
        return Reply{400, R"({"code":"ERR_MAC_ADDRESS"})"};
      case 1:
        return Reply{500, R"({"code":"ERR_SERVER"})"};
      default:
        return Reply{200, "{}"};
    }
  });
  app_ = Make();
  ASSERT_TRUE(app_);
  app_->InitDevice();
  EXPECT_TRUE(app_->Logged());
  EXPECT_EQ(count->load(), 3);
  EXPECT_THAT(*seen, ElementsAre("", "ERR_MAC_ADDRESS", "ERR_DEVICE_LOGIN"));
  EXPECT_EQ(app_->deviceLoginErrorCode(), "");
}

TEST_F(AppTest, RetryingLoginEndsWhenTheApplicationStops) {
  RegisteredDevice();
  cloud_->On("POST", "/devices/5/login", Reply{500, "{}"});
  app_ = Make();
  ASSERT_TRUE(app_);
  std::atomic<bool> returned = false;
  std::jthread login([&] {
    app_->InitDevice();
    returned = true;
  });
  // The login retries until the application stops: stopped also when the
  // wait below fails, or the thread would never be joined.
  struct DestroyFirst {
    App& app;
    std::jthread& thread;
    ~DestroyFirst() {
      app.Destroy();
      if (thread.joinable()) thread.join();
    }
  } destroy_first{*app_, login};
  ASSERT_TRUE(cloud_->WaitForRequests(2, kDeadline));
  app_->Destroy();
  login.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(app_->Logged());
}

TEST_F(AppTest, InitDeviceStartsTheCloudTasksAfterLogin) {
  RegisteredDevice();
  cloud_->On("POST", "/devices/5/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok5; Path=/"}}});
  ScriptPolls({});
  app_ = Make();
  ASSERT_TRUE(app_);
  app_->InitDevice();
  // The login step's burst polls once, authenticated by the login cookie.
  ASSERT_TRUE(cloud_->WaitFor(
      [](const auto& rs) {
        return std::any_of(rs.begin(), rs.end(),
                           [](const auto& r) { return r.path == "/connections/check-requests"; });
      },
      kDeadline));
  auto polls = cloud_->Requests("POST", "/connections/check-requests");
  EXPECT_EQ(polls[0].cookies.at("x-access-token"), "tok5");
  EXPECT_EQ(fakes_.webrtc->IceRefreshCount(), 1);
  EXPECT_TRUE(WaitUntil([&] { return fakes_.updater->StoredFailureReports() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !app_->CheckRequestsScheduler().IsRunning(); }));
  // A second call returns at once.
  app_->InitDevice();
  EXPECT_EQ(cloud_->Requests("POST", "/devices/5/login").size(), 1u);
}

TEST_F(AppTest, RenewalLogsInAgainOnlyWithCredentialsAndWhileRunning) {
  cloud_->On("POST", "/devices/5/login",
             Reply{200, "{}", {{"Set-Cookie", "x-access-token=renewed; Path=/"}}});
  app_ = Make();
  ASSERT_TRUE(app_);
  auto renewed = app_->renewDeviceAuthentication();
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "device credentials are not available");

  // The REST client's recovery hook: a poll rejected with 401 renews the
  // login and is sent again with the new cookie.
  RegisteredDevice();
  cloud_->On("POST", "/connections/check-requests", [](const RecordedRequest& r) {
    auto it = r.cookies.find("x-access-token");
    if (it != r.cookies.end() && it->second == "renewed") return Reply{200, R"({"data":[]})"};
    return Reply{401, R"({"code":"ERR_UNAUTHORIZED"})"};
  });
  app_->InitTimerCheckRequests();
  EXPECT_EQ(cloud_->Requests("POST", "/devices/5/login").size(), 1u);
  EXPECT_EQ(cloud_->Requests("POST", "/connections/check-requests").size(), 2u);
  EXPECT_FALSE(app_->Logged());

  app_->Destroy();
  renewed = app_->renewDeviceAuthentication();
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), "context canceled");
}

// -------------------------------------------------------------- secret key

TEST_F(AppTest, NewSecretKeyReencryptsEveryStoredGatewayPassword) {
  struct Case {
    std::string name;
    std::string oldKey;  // the device's key before, "" for none
    bool registration;
  };
  for (const Case& c : {Case{"login without a key", "", false},
                        Case{"registration over an old key", "0123456789abcdef0123456789abcdef", true}}) {
    SCOPED_TRACE(c.name);
    auto vnc = foundation::preferences::StringifyVncGateway(
        {.Name = "desk",
         .Credentials = {.Username = "u", .Password = "vnc|secret;1"},
         .Destination = {"192.0.2.5", 5900}},
        c.oldKey);
    auto rdp = foundation::preferences::StringifyRdpGateway(
        {.Name = "win",
         .Credentials = {.Username = "admin", .Password = "rdp-pass"},
         .Destination = {"192.0.2.6", 3389},
         .CertificateSHA256 = "ab12"},
        c.oldKey);
    ASSERT_TRUE(vnc && rdp);
    preferences_->FirewallVncGateways = *vnc;
    preferences_->FirewallRdpGateways = *rdp;
    device_->Id = c.registration ? 0 : 5;
    device_->Password = c.registration ? "" : "pw";
    device_->SecretKey = c.oldKey;
    cloud_->On("POST", "/devices/5/login", Reply{200, "{}"});
    cloud_->On("POST", "/devices", Reply{200, R"({"id":5,"password":"pw"})"});

    app_ = Make();
    ASSERT_TRUE(app_);
    ASSERT_TRUE(c.registration ? app_->RegisterDevice() : app_->loginDevice());
    const std::string key = device_->SecretKey;
    ASSERT_EQ(key.size(), 32u);
    ASSERT_NE(key, c.oldKey);
    EXPECT_EQ(app_->authSecret(), key);
    // Other threads read the environment: the key never goes there.
    EXPECT_EQ(std::getenv("SECRET_KEY"), nullptr);

    // Read back with the new key: the same passwords.
    auto vncItems = foundation::preferences::ParseVncGatewayList(preferences_->FirewallVncGateways, key);
    auto rdpItems = foundation::preferences::ParseRdpGatewayList(preferences_->FirewallRdpGateways, key);
    ASSERT_EQ(vncItems.size(), 1u);
    ASSERT_EQ(rdpItems.size(), 1u);
    EXPECT_EQ(vncItems[0].Credentials.Password, "vnc|secret;1");
    EXPECT_EQ(vncItems[0].Credentials.Username, "u");
    EXPECT_EQ(rdpItems[0].Credentials.Password, "rdp-pass");
    EXPECT_EQ(rdpItems[0].CertificateSHA256, "ab12");
    // Stored encrypted, and saved.
    EXPECT_THAT(preferences_->FirewallVncGateways, Not(HasSubstr("secret")));
    EXPECT_THAT(ReadFile(dir_ / ".preferences.env"), Not(HasSubstr("rdp-pass")));
    app_.reset();
  }
}

// The device's key reaches a tunnel with the lists stored under it, from the
// start of the App on and after a new key; the process environment never
// holds it.
TEST_F(AppTest, TunnelsGetTheKeyOfTheStoredGatewayListsNotTheEnvironment) {
  constexpr std::string_view kOldKey = "0123456789abcdef0123456789abcdef";
  auto vnc =
      foundation::preferences::StringifyVncGateway({.Name = "desk",
                                                    .Credentials = {.Username = "", .Password = "vnc-pw"},
                                                    .Destination = {"192.0.2.5", 5900}},
                                                   kOldKey);
  ASSERT_TRUE(vnc);
  preferences_->FirewallVncGateways = *vnc;
  device_->SecretKey = std::string(kOldKey);
  cloud_->On("POST", "/devices", Reply{200, R"({"id":5,"password":"pw"})"});
  cloud_->On("PUT", "/connections/31", Reply{200, "{}"});
  cloud_->On("PUT", "/connections/32", Reply{200, "{}"});
  app_ = Make();
  ASSERT_TRUE(app_);
  EXPECT_EQ(std::getenv("SECRET_KEY"), nullptr) << "the App's start put the key in the environment";

  const auto startTunnel = [&](std::int64_t id) -> app::WebrtcStartParams {
    auto decoded = DecodeCheckRequestsResponse(json{
        {"data", {RequestRecord(id, "request", "webrtc", R"({"userPermissionCodes":["vnc-gateways"]})")}}});
    EXPECT_TRUE(decoded) << decoded.error().message();
    if (decoded) app_->manageRequest(decoded->front());
    auto starts = fakes_.webrtc->Starts();
    return starts.empty() ? app::WebrtcStartParams{} : starts.back();
  };
  const auto passwords = [](const app::WebrtcStartParams& p) {
    std::vector<std::string> out;
    for (const auto& g : foundation::preferences::ParseVncGatewayList(p.vncGateways, p.secretKey)) {
      out.push_back(g.Credentials.Password);
    }
    return out;
  };

  const app::WebrtcStartParams before = startTunnel(31);
  EXPECT_EQ(before.secretKey, kOldKey);
  EXPECT_EQ(passwords(before), std::vector<std::string>{"vnc-pw"});

  // A registration replaces the key and rewrites the lists under it.
  ASSERT_TRUE(app_->RegisterDevice());
  ASSERT_EQ(device_->SecretKey.size(), 32u);
  EXPECT_EQ(std::getenv("SECRET_KEY"), nullptr);
  const app::WebrtcStartParams after = startTunnel(32);
  EXPECT_EQ(after.secretKey, device_->SecretKey);
  EXPECT_NE(after.vncGateways, before.vncGateways) << "rewritten under the new key";
  EXPECT_EQ(passwords(after), std::vector<std::string>{"vnc-pw"});
}

TEST_F(AppTest, NewKeySavesOnlyTheGatewayListsToThePreferencesFile) {
  // On file: a setting of an earlier start. In memory only: values given for
  // this run (command-line overrides) and a gateway list.
  std::ofstream(dir_ / ".preferences.env") << "UPDATER_CHANNEL=\"beta\"\n";
  preferences_->UpdaterChannel = "beta";
  preferences_->WebServerEnabled = false;
  preferences_->WebrtcEnabled = false;
  preferences_->FirewallVncGateways = "desk;plain-pw;192.0.2.5:5900";
  device_->Id = 5;
  device_->Password = "pw";
  cloud_->On("POST", "/devices/5/login", Reply{200, "{}"});
  app_ = Make();
  ASSERT_TRUE(app_);
  ASSERT_TRUE(app_->loginDevice());

  const foundation::preferences::Preferences reread =
      foundation::preferences::Preferences::New((dir_ / ".preferences.env").string());
  EXPECT_EQ(reread.FirewallVncGateways, preferences_->FirewallVncGateways) << "the rewritten list is saved";
  EXPECT_THAT(reread.FirewallVncGateways, Not(HasSubstr("plain-pw")));
  EXPECT_EQ(reread.UpdaterChannel, "beta") << "the file's own values stay";
  EXPECT_TRUE(reread.WebServerEnabled) << "values of this run only stay out of the file";
  EXPECT_TRUE(reread.WebrtcEnabled);
  EXPECT_FALSE(preferences_->WebServerEnabled) << "and stay in force in memory";
}

TEST_F(AppTest, FailedDeviceFileSaveFailsTheRegistrationAttempt) {
  // The device file's directory is a regular file until the second attempt.
  const fs::path blocked = dir_ / "state";
  std::ofstream(blocked) << "not a directory";
  device_ = std::make_shared<foundation::device::Device>((blocked / ".device.env").string());
  preferences_->FirewallVncGateways = "desk;plain-pw;192.0.2.5:5900";
  auto attempts = std::make_shared<std::atomic<int>>(0);
  cloud_->On("POST", "/devices", [attempts, blocked](const RecordedRequest&) {
    if ((*attempts)++ == 1) {
      fs::remove(blocked);
      fs::create_directory(blocked);
    }
    return Reply{200, R"({"id":9,"password":"pw9"})"};
  });
  app_ = Make();
  ASSERT_TRUE(app_);

  ASSERT_FALSE(app_->RegisterDevice());
  EXPECT_FALSE(app_->Logged());
  EXPECT_EQ(device_->Id, 0);
  EXPECT_EQ(device_->SecretKey, "");
  EXPECT_EQ(std::getenv("SECRET_KEY"), nullptr);
  EXPECT_EQ(preferences_->FirewallVncGateways, "desk;plain-pw;192.0.2.5:5900");

  // The login loop tries again and then keeps the identity.
  app_->InitDevice();
  EXPECT_TRUE(app_->Logged());
  EXPECT_EQ(attempts->load(), 2);
  foundation::device::Device reread((blocked / ".device.env").string());
  EXPECT_EQ(reread.Id, 9);
  EXPECT_EQ(reread.SecretKey, device_->SecretKey);
}

TEST_F(AppTest, FailedKeyGenerationChangesNothing) {
  device_->Id = 5;
  device_->Password = "pw";
  context_.random = [](std::size_t) -> Result<std::string> { return Fail("random source unavailable"); };
  cloud_->On("POST", "/devices/5/login", Reply{200, "{}"});
  app_ = Make();
  ASSERT_TRUE(app_);
  EXPECT_EQ(app_->browserClientToken(), "");
  auto st = app_->loginDevice();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "random source unavailable");
  EXPECT_FALSE(app_->Logged());
  EXPECT_EQ(device_->SecretKey, "");
  EXPECT_FALSE(fs::exists(dir_ / ".device.env"));
  EXPECT_FALSE(fs::exists(dir_ / ".preferences.env"));
}

// ------------------------------------------------------ device description

TEST_F(AppTest, HiddenInterfacesAreLeftOutOfTheDescription) {
  fakes_.network->SetInterfaces(
      {{"eth0", {{"192.0.2.1", "24"}}}, {"eth1", {}}, {"wlan0", {{"198.51.100.2", "24"}}}});
  app_ = Make();
  ASSERT_TRUE(app_);
  struct Case {
    std::string hidden;
    std::vector<std::string> shown;
  };
  for (const Case& c : {Case{"", {"eth0", "eth1", "wlan0"}}, Case{"eth1|wlan0", {"eth0"}},
                        Case{"ETH0", {"eth0", "eth1", "wlan0"}}}) {
    SCOPED_TRACE(c.hidden);
    preferences_->HiddenNetworkInterfaces = c.hidden;
    auto info = app_->GetDeviceInfo();
    ASSERT_TRUE(info);
    std::vector<std::string> names;
    for (const auto& [name, subnets] : info->networkInterfaces) names.push_back(name);
    EXPECT_EQ(names, c.shown);
  }
}

// The record the App hands to discovery for its answers: the description's
// MAC addresses, system information and version, the device id, the host
// name, the shown interfaces' subnets keyed by address and none verified,
// the web server's real port and the TLS switch. It fails with the
// description, and once the App is gone.
TEST_F(AppTest, TheDiscoveryAnswerDescribesThisRuntime) {
  fakes_.network->SetMacs({"02:00:00:00:00:01"});
  fakes_.network->SetInterfaces(
      {{"eth0", {{"192.0.2.1", "24"}, {"192.0.2.9", "32"}}}, {"hidden0", {{"10.0.0.1", "8"}}}});
  preferences_->HiddenNetworkInterfaces = "hidden0";
  preferences_->UdpBroadcastPort = 9000;
  setup_->SslEnabled = true;
  device_->Id = 5;
  app_ = Make();
  ASSERT_TRUE(app_);
  ASSERT_NE(fakes_.discovery, nullptr);
  const DiscoveryConfig& config = fakes_.discovery->config();
  EXPECT_EQ(config.Port, "9000");
  ASSERT_TRUE(config.Describe);
  auto record = config.Describe();
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->macAddress, std::vector<std::string>{"02:00:00:00:00:01"});
  EXPECT_EQ(record->systemInfo, app_->readVersions());
  EXPECT_THAT(record->version, ::testing::MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+)"));
  EXPECT_EQ(record->id, 5);
  EXPECT_FALSE(record->hostname.empty());
  using Subnets = std::map<std::string, VerifiedSubnet>;
  EXPECT_EQ(record->networkInterfaces,
            (std::map<std::string, Subnets>{{"eth0",
                                             {{"192.0.2.1", VerifiedSubnet{{"192.0.2.1", "24"}, false}},
                                              {"192.0.2.9", VerifiedSubnet{{"192.0.2.9", "32"}, false}}}}}));
  EXPECT_EQ(record->webServerPort, app_->WebServer()->RealPort());
  EXPECT_TRUE(record->sslEnabled);

  fakes_.network->FailMacs(Fail("no cards"));
  auto failed = config.Describe();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no cards");

  const auto describe = config.Describe;
  app_.reset();
  EXPECT_FALSE(describe());
}

// "macAddress" carries the interfaces' addresses joined by "|", the empty
// text when the device has none; it is missing only when the look-up fails,
// and then the whole description fails (see the next test).
TEST_F(AppTest, MacAddressIsSentEvenWhenTheListIsEmpty) {
  struct Case {
    std::vector<std::string> macs;
    std::string sent;
  };
  const Case cases[] = {
      {{}, ""},
      {{"02:00:00:00:00:01"}, "02:00:00:00:00:01"},
      {{"02:00:00:00:00:01", "02:00:00:00:00:02"}, "02:00:00:00:00:01|02:00:00:00:00:02"},
  };
  cloud_->On("POST", "/devices", Reply{200, R"({"id":7,"password":"cloud-pw"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.sent + "\"");
    cloud_->ClearRequests();
    fakes_.network->SetMacs(c.macs);
    app_ = Make();
    ASSERT_TRUE(app_);
    ASSERT_TRUE(app_->RegisterDevice());
    const auto posts = cloud_->Requests("POST", "/devices");
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_TRUE(posts[0].form.contains("macAddress"));
    EXPECT_EQ(posts[0].form.at("macAddress"), std::vector<std::string>{c.sent});
    app_.reset();
  }
}

TEST_F(AppTest, DescriptionFailsWithTheInventory) {
  fakes_.network->FailMacs(Error("no network cards"));
  app_ = Make();
  ASSERT_TRUE(app_);
  auto st = app_->RegisterDevice();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no network cards");
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(AppTest, CapabilitySnapshotFollowsThePreferences) {
  app_ = Make();
  ASSERT_TRUE(app_);
  struct Case {
    std::function<void(foundation::preferences::Preferences&)> set;
    std::map<std::string, bool> expect;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.ConnectionsEnabled = false; },
       {{"connections", false},
        {"vpn", false},
        {"webrtc", false},
        {"fileTransfer", false},
        {"localAdminRecovery", false},
        {"runtimeLogs", true}}},
      {[](auto& p) { p.WebrtcEnabled = false; },
       {{"connections", true},
        {"vpn", true},
        {"webrtc", false},
        {"remoteDesktop", false},
        {"localAdminRecovery", false}}},
      {[](auto& p) { p.RemoteDesktopInteraction = false; },
       {{"remoteDesktopInteraction", false},
        {"remoteDesktopReadOnly", true},
        {"webrtc", true},
        {"localAdminRecovery", true},
        {"remoteDesktopAnnotations", false}}},
      {[](auto& p) {
         p.FirewallVncGateways = "  ";
         p.FirewallRdpGateways = "x";
         p.RemoteConsoleEnabled = true;
       },
       {{"vncGateways", false}, {"rdpGateways", true}, {"remoteConsole", true}, {"taskManager", true}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    *preferences_ = foundation::preferences::Preferences();
    cases[i].set(*preferences_);
    const auto snapshot = app_->lumoraCapabilitySnapshot();
    EXPECT_EQ(snapshot.size(), 17u);
    for (const auto& [name, value] : cases[i].expect) EXPECT_EQ(snapshot.at(name), value) << name;
  }
}

TEST(GetModelTest, TrimsAndDropsNonPrintableCharacters) {
  char tmpl[] = "/tmp/lumora-model-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string content("  Board Model X\x01 Rev 2\n\0", 25);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  auto model = getModelFrom(tmpl);
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "Board Model X Rev 2");
  ::unlink(tmpl);
  EXPECT_FALSE(getModelFrom(std::string(tmpl) + ".missing"));
}

// ------------------------------------------------------------------ poller

TEST_F(AppTest, BurstPollsUntilAnEmptyList) {
  preferences_->ConnectionsPassword = "conn-pw";
  ScriptPolls({List({RequestRecord(1, "other", "webrtc")}), List({RequestRecord(1, "other", "webrtc")})});
  app_ = Make();
  ASSERT_TRUE(app_);
  app_->InitTimerCheckRequests();  // returns when the burst ends
  auto polls = cloud_->Requests("POST", "/connections/check-requests");
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) EXPECT_EQ(FormValue(p, "password"), "conn-pw");
  EXPECT_FALSE(app_->CheckRequestsScheduler().IsRunning());
  // Ignored records are not answered.
  EXPECT_TRUE(Puts(1).empty());
}

TEST_F(AppTest, PollSweepsWhatTheListDoesNotConfirm) {
  app_ = Make();
  ASSERT_TRUE(app_);
  auto& webrtc = *fakes_.webrtc;
  auto& vpn = *fakes_.vpn;
  const auto now = WallClock::now();
  webrtc.Add(1, {.startedAt = now, .heartBeat = now, .connected = true});
  webrtc.Add(2, {.startedAt = now, .heartBeat = now, .connected = true});
  vpn.SetConnected(true, false);
  vpn.AddServerConnection(10, {.heartBeat = now});
  vpn.AddServerConnection(11, {.heartBeat = now});
  fakes_.network->SetInterfaceNames(std::vector<std::string>{"eth0", "zkl0"});
  setup_->TapDevice = "zkl0";
  ScriptPolls(
      {List({RequestRecord(1, "webrtc-created", "webrtc"), RequestRecord(10, "vpn-created", "vpn"),
             RequestRecord(3, "webrtc-created", "webrtc"), RequestRecord(12, "vpn-created", "vpn")})});
  ASSERT_TRUE(cloud_->Requests().empty());
  app_->timerCheckRequests();
  EXPECT_TRUE(webrtc.Has(1));
  EXPECT_FALSE(webrtc.Has(2));
  EXPECT_THAT(webrtc.Removed(), ElementsAre(2));
  EXPECT_TRUE(vpn.HasConnection(10));
  EXPECT_FALSE(vpn.HasConnection(11));
  EXPECT_EQ(vpn.DisconnectAllCount(), 0);
  // Unknown confirmed ids are deleted at the cloud service.
  EXPECT_EQ(cloud_->Requests("DELETE", "/connections/3/device").size(), 1u);
  EXPECT_EQ(cloud_->Requests("DELETE", "/connections/12/device").size(), 1u);
  EXPECT_TRUE(cloud_->Requests("DELETE", "/connections/1/device").empty());
  // Fresh heart-beats: no GET.
  EXPECT_TRUE(cloud_->Requests("GET", "/connections/1/heart-beat-device").empty());
  EXPECT_TRUE(app_->CheckRequestsScheduler().IsRunning() == false);
  // The tray names the users behind the listed requests.
  EXPECT_EQ(app_->trayIncomingPeer(1), "ann");

  // An empty list closes everything and shuts the VPN server role down.
  app_->timerCheckRequests();
  EXPECT_FALSE(webrtc.Has(1));
  EXPECT_FALSE(vpn.HasConnection(10));
  EXPECT_EQ(vpn.DisconnectAllCount(), 1);
  EXPECT_EQ(app_->trayIncomingPeer(1), "Remote peer");
}

TEST_F(AppTest, ConfirmationSendsTheHeartBeatWhenItIsOlderThanTheLimit) {
  // The calendar time stands still, so that the ages below are the ones the
  // check sees however long the poll takes.
  auto wall = std::make_shared<lumora::testing::fake_clock::FakeClock>(
      lumora::testing::fake_clock::FakeClock::Mode::kManual);
  context_.clock = wall;
  app_ = Make();
  ASSERT_TRUE(app_);
  const auto now = wall->WallNow();
  fakes_.webrtc->Add(1, {.startedAt = now - 1min, .heartBeat = now - 31s, .connected = true});
  fakes_.webrtc->Add(2, {.startedAt = now, .heartBeat = now - 29s, .connected = true});
  // Neither connected nor signalling: not verified, swept.
  fakes_.webrtc->Add(
      4, {.startedAt = now, .heartBeat = now - 1min, .connected = false, .signallingOpen = false});
  fakes_.vpn->AddServerConnection(10, {.heartBeat = now - 40s});
  cloud_->On("GET", "/connections/10/heart-beat-device", Reply{500, "{}"});
  ScriptPolls(
      {List({RequestRecord(1, "webrtc-created", "webrtc"), RequestRecord(2, "webrtc-created", "webrtc"),
             RequestRecord(4, "webrtc-created", "webrtc"), RequestRecord(10, "vpn-created", "vpn")})});
  app_->timerCheckRequests();
  EXPECT_EQ(cloud_->Requests("GET", "/connections/1/heart-beat-device").size(), 1u);
  EXPECT_TRUE(cloud_->Requests("GET", "/connections/2/heart-beat-device").empty());
  EXPECT_TRUE(cloud_->Requests("GET", "/connections/4/heart-beat-device").empty());
  EXPECT_EQ(cloud_->Requests("GET", "/connections/10/heart-beat-device").size(), 1u);
  EXPECT_GE(fakes_.webrtc->Get(1)->heartBeat, now);
  EXPECT_GE(fakes_.vpn->GetConnection(10)->heartBeat, now);  // also after a failed GET
  EXPECT_FALSE(fakes_.webrtc->Has(4));
  EXPECT_TRUE(fakes_.webrtc->Has(2));
}

TEST_F(AppTest, FailedPollClosesNothingAndTheBurstGoesOn) {
  app_ = Make();
  ASSERT_TRUE(app_);
  fakes_.webrtc->Add(1, {.startedAt = WallClock::now(), .heartBeat = WallClock::now(), .connected = true});
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto keptAfterFailure = std::make_shared<std::atomic<bool>>(false);
  auto webrtc = fakes_.webrtc;
  cloud_->On("POST", "/connections/check-requests",
             [polls, keptAfterFailure, webrtc](const RecordedRequest&) {
               if ((*polls)++ == 0) return Reply{200, "not json"};
               *keptAfterFailure = webrtc->Has(1);
               return Reply{200, R"({"data":[]})"};
             });
  app_->InitTimerCheckRequests();
  EXPECT_EQ(polls->load(), 2);
  EXPECT_TRUE(keptAfterFailure->load());
  EXPECT_THAT(fakes_.webrtc->Removed(), ElementsAre(1));  // swept by the empty poll only
}

TEST_F(AppTest, DisabledConnectionsOnlyCheckTheTapDevice) {
  preferences_->ConnectionsEnabled = false;
  app_ = Make();
  ASSERT_TRUE(app_);
  fakes_.vpn->SetConnected(false, true);
  fakes_.network->SetInterfaceNames(std::vector<std::string>{"eth0"});  // the TAP device is gone
  std::jthread burst([this] { app_->InitTimerCheckRequests(); });
  ASSERT_TRUE(WaitUntil([&] { return fakes_.vpn->DisconnectAllCount() >= 1; }));
  EXPECT_TRUE(app_->CheckRequestsScheduler().IsRunning());
  EXPECT_TRUE(cloud_->Requests().empty());
  app_->Destroy();  // the burst ends with the context
  burst.join();
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(AppTest, TapCheckDisconnectsAVpnWhoseInterfaceIsGone) {
  struct Case {
    std::string name;
    bool server;
    bool client;
    Result<std::vector<std::string>> names;
    int disconnects;
  };
  const std::vector<Case> cases = {
      {"tap present", true, false, std::vector<std::string>{"eth0", "zkl0"}, 0},
      {"tap gone", false, true, std::vector<std::string>{"eth0"}, 1},
      {"listing fails", true, false, Error("no network manager"), 1},
      {"not connected", false, false, std::vector<std::string>{}, 0},
  };
  preferences_->ConnectionsEnabled = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = Make();
    ASSERT_TRUE(app_);
    fakes_.vpn->SetConnected(c.server, c.client);
    fakes_.network->SetInterfaceNames(c.names);
    app_->timerCheckRequests();
    EXPECT_EQ(fakes_.vpn->DisconnectAllCount(), c.disconnects);
    app_.reset();
  }
}

TEST_F(AppTest, RequestDuringABurstTriggersTheNextPollAtOnce) {
  options_.checkRequestsInterval = 1h;
  app_ = Make();
  ASSERT_TRUE(app_);
  ScriptPolls({List({RequestRecord(1, "other", "x")}), List({RequestRecord(1, "other", "x")})});
  std::jthread burst([this] { app_->InitTimerCheckRequests(); });
  ASSERT_TRUE(cloud_->WaitForRequests(1, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return app_->CheckRequestsScheduler().IsRunning(); }));
  app_->InitTimerCheckRequests();  // returns at once: the running burst is triggered
  EXPECT_TRUE(cloud_->WaitForRequests(2, kDeadline));
  app_->Destroy();
}

TEST_F(AppTest, StoppingInTheMiddleOfAListSkipsTheRestAndTheSweep) {
  app_ = Make();
  ASSERT_TRUE(app_);
  fakes_.webrtc->Add(2, {.startedAt = WallClock::now(), .heartBeat = WallClock::now(), .connected = true});
  std::shared_ptr<App>* app = &app_;
  cloud_->On("PUT", "/connections/30", [app](const RecordedRequest&) {
    (*app)->Destroy();
    return Reply{200, "{}"};
  });
  preferences_->WebrtcEnabled = false;  // each record gets a quick answer
  ScriptPolls({List({RequestRecord(30, "request", "webrtc"), RequestRecord(31, "request", "webrtc")})});
  app_->timerCheckRequests();
  EXPECT_EQ(Puts(30).size(), 1u);
  EXPECT_TRUE(Puts(31).empty());
  EXPECT_TRUE(fakes_.webrtc->Removed().empty());
}

TEST_F(AppTest, FallbackPollsOnlyWhileMqttIsDown) {
  options_.checkRequestsFallbackPeriod = 20ms;
  // A task on the App's clock without executors, a timer on the io_context
  // with them.
  for (const bool onExecutors : {false, true}) {
    SCOPED_TRACE(onExecutors);
    std::optional<executors::Executors> executors;
    if (onExecutors) executors_ = &executors.emplace();
    const ReleaseFirst release{app_};
    cloud_->ClearRequests();
    app_ = Make();
    ASSERT_TRUE(app_);
    app_->SetMqttConnected(true);
    app_->TimerCheckRequestsFallback();
    EXPECT_FALSE(cloud_->WaitForRequests(1, 150ms));
    app_->SetMqttConnected(false);
    EXPECT_TRUE(cloud_->WaitForRequests(1, kDeadline));
    app_->Destroy();
    // Polls end with the context.
    cloud_->ClearRequests();
    EXPECT_FALSE(cloud_->WaitForRequests(1, 100ms));
    app_.reset();
    executors_ = nullptr;
  }
}

TEST_F(AppTest, VpnServerCloseDeletesConnectionsAndAddsOneTrigger) {
  options_.checkRequestsInterval = 1h;
  app_ = Make();
  ASSERT_TRUE(app_);
  const auto& config = fakes_.vpn->config();
  config.OnCloseEvent(true, {41, 42}, std::nullopt, Ok());
  config.OnCloseEvent(true, {}, std::nullopt, Ok());
  EXPECT_EQ(cloud_->Requests("DELETE", "/connections/41/device").size(), 1u);
  EXPECT_EQ(cloud_->Requests("DELETE", "/connections/42/device").size(), 1u);
  config.OnCloseEvent(false, {}, 43, Ok());
  EXPECT_EQ(cloud_->Requests("DELETE", "/connections/43/device").size(), 1u);

  // Two triggers left one pending: the burst polls twice at once (the
  // start and the trigger), not three times.
  ScriptPolls({List({RequestRecord(1, "other", "x")}), List({RequestRecord(1, "other", "x")}),
               List({RequestRecord(1, "other", "x")})});
  std::jthread burst([this] { app_->InitTimerCheckRequests(); });
  EXPECT_TRUE(cloud_->WaitForRequests(5, kDeadline));  // 3 DELETEs and 2 polls
  EXPECT_FALSE(cloud_->WaitForRequests(6, 200ms));
  app_->Destroy();
}

TEST(VpnModeLabelTest, KnownModesPassOthersFollowTheTcpSetting) {
  EXPECT_EQ(vpnModeLabel(nullptr), "unknown");
  struct Case {
    std::string mode;
    bool tcp;
    std::string label;
  };
  for (const Case& c : {Case{"udp-p2p", true, "udp-p2p"}, Case{"udp-relay", false, "udp-relay"},
                        Case{"tcp-relay", false, "tcp-relay"}, Case{"udp-adaptive", true, "udp-adaptive"},
                        Case{"", true, "tcp-relay"}, Case{"", false, "udp-adaptive"},
                        Case{"carrier-pigeon", true, "tcp-relay"}, Case{"UDP-P2P", false, "udp-adaptive"}}) {
    FakeVpnController vpn(VpnControllerConfig{});
    vpn.SetTransport(c.mode, c.tcp);
    EXPECT_EQ(vpnModeLabel(&vpn), c.label) << c.mode;
  }
}

// ------------------------------------------------------ request handling

class RequestTest : public AppTest {
 protected:
  void Handle(const json& record) {
    if (!app_) app_ = Make();
    ASSERT_TRUE(app_);
    auto decoded = DecodeCheckRequestsResponse(json{{"data", {record}}});
    ASSERT_TRUE(decoded) << decoded.error().message();
    app_->manageRequest(decoded->front());
  }
};

TEST_F(RequestTest, WebrtcRequestStartsASessionAndAnswersTheRoom) {
  preferences_->FirewallVncGateways = "vnc-list";
  preferences_->FirewallRdpGateways = "rdp-list";
  preferences_->VpnWebBookmarks = "bookmarks";
  preferences_->RemoteConsoleEnabled = true;
  Handle(RequestRecord(21, "request", "webrtc",
                       R"({"userPermissionCodes":["file-transfer"],"userCapabilities":null})"));
  auto starts = fakes_.webrtc->Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& p = starts[0];
  EXPECT_EQ(p.connectionID, 21);
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(p.name, host);
  EXPECT_TRUE(std::regex_match(p.password, std::regex("[0-9a-f]{7}")));
  EXPECT_EQ(p.vncGateways, "vnc-list");
  EXPECT_EQ(p.rdpGateways, "rdp-list");
  EXPECT_EQ(p.webBookmarks, "bookmarks");
  EXPECT_TRUE(p.remoteDesktopInteraction);
  EXPECT_TRUE(p.remoteConsoleEnabled);
  EXPECT_FALSE(p.localAdminRecovery);
  EXPECT_EQ(p.rights.permissionCodes, std::vector<std::string>{"file-transfer"});
  EXPECT_FALSE(p.rights.capabilities.has_value());
  EXPECT_EQ(fakes_.webrtc->IceRefreshCount(), 1);

  const auto [status, data] = Answer(21);
  EXPECT_EQ(status, "webrtc-created");
  EXPECT_EQ(data, R"({"room":"room-21","password":")" + p.password + R"("})");

  // The session's end tells the cloud service.
  p.closeHook(Error("peer left"));
  EXPECT_EQ(cloud_->Requests("DELETE", "/connections/21/device").size(), 1u);
}

TEST_F(RequestTest, WebrtcRightsDecideWhetherTheRequestIsRefused) {
  struct Case {
    std::string data;
    bool started;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"   ", true},
      {R"({})", true},
      {R"({"userPermissionCodes":["runtime-logs"]})", true},
      {R"({"userPermissionCodes":[]})", false},
      {R"({"userCapabilities":{"remote-desktop":false,"network-discovery":true}})", true},
      // A present capability object decides alone, whatever the codes say.
      {R"({"userCapabilities":{"remote-desktop":false},"userPermissionCodes":["remote-desktop"]})", false},
      {R"({"userCapabilities":{"something-else":true}})", false},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ++id;
    const std::size_t before = fakes_.webrtc->Starts().size();
    Handle(RequestRecord(id, "request", "webrtc", c.data));
    EXPECT_EQ(fakes_.webrtc->Starts().size(), before + (c.started ? 1 : 0));
    const auto [status, data] = Answer(id);
    if (c.started) {
      EXPECT_EQ(status, "webrtc-created");
    } else {
      EXPECT_EQ(status, "error");
      EXPECT_EQ(
          data,
          R"({"error":"webrtc-error","message":"request failed","logs":[{"kind":"error","message":"webrtc-permission-denied","error":""}]})");
    }
  }
  // Empty data: full rights, neither object nor codes.
  EXPECT_FALSE(fakes_.webrtc->Starts()[0].rights.capabilities.has_value());
  EXPECT_FALSE(fakes_.webrtc->Starts()[0].rights.permissionCodes.has_value());
}

TEST_F(RequestTest, FixedAndErrorAnswersOfWebrtcRequests) {
  struct Case {
    std::string name;
    std::function<void(RequestTest&)> arrange;
    std::string type;
    std::string data;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"webrtc disabled", [](RequestTest& t) { t.preferences_->WebrtcEnabled = false; }, "webrtc", "",
       R"({"error": "webrtc-disabled"})"},
      {"recovery while webrtc disabled", [](RequestTest& t) { t.preferences_->WebrtcEnabled = false; },
       "local-admin-recovery", R"({"userIsOwner":true})", R"({"error": "webrtc-disabled"})"},
      {"undecodable data", [](RequestTest&) {}, "webrtc", "{nope",
       R"({"error":"webrtc-error","message":"request failed","logs":[{"kind":"error","message":"error-unmarshal-json","error":"request failed"}]})"},
      {"undecodable recovery data", [](RequestTest&) {}, "local-admin-recovery", R"({"userIsOwner":"yes"})",
       R"({"error":"webrtc-error","message":"request failed","logs":[{"kind":"error","message":"error-unmarshal-json","error":"request failed"}]})"},
      {"recovery without owner", [](RequestTest&) {}, "local-admin-recovery", R"({"userIsOwner":false})",
       R"({"error":"local-admin-recovery-error","message":"request failed","logs":[{"kind":"error","message":"local-admin-recovery-owner-required","error":""}]})"},
      {"recovery without store",
       [](RequestTest& t) {
         t.fakes_.accessControl = std::make_shared<testing::app_fakes::FakeAccessControl>(false, false);
       },
       "local-admin-recovery", R"({"userIsOwner":true})",
       R"({"error":"local-admin-recovery-error","message":"request failed","logs":[{"kind":"error","message":"local-admin-recovery-unavailable","error":""}]})"},
      {"start error", [](RequestTest& t) { t.fakes_.webrtc->FailStart(Error("timeout starting webrtc")); },
       "webrtc", "", R"({"error":"webrtc-error","message":"request failed","logs":[]})"},
      {"random source failure",
       [](RequestTest& t) {
         t.context_.random = [](std::size_t) -> Result<std::string> { return Fail("no entropy"); };
       },
       "webrtc", "", R"({"error":"webrtc-error","message":"request failed","logs":[]})"},
      {"no session manager in this build", [](RequestTest& t) { t.fakes_.withWebrtc = false; }, "webrtc", "",
       R"({"error":"webrtc-error","message":"request failed","logs":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *preferences_ = foundation::preferences::Preferences();
    fakes_ = FakeComponents(&order_);
    context_.random = testing::test_context::TestContext::SystemRandom();
    c.arrange(*this);
    app_ = Make();
    cloud_->ClearRequests();
    Handle(RequestRecord(50, "request", c.type, c.data));
    const auto [status, data] = Answer(50);
    EXPECT_EQ(status, "error");
    EXPECT_EQ(data, c.answer);
    EXPECT_TRUE(fakes_.webrtc->Starts().empty() || c.name == "start error");
    app_.reset();
  }
}

TEST_F(RequestTest, OwnerRecoveryStartsASessionWithoutAnyRight) {
  Handle(RequestRecord(60, "request", "local-admin-recovery", R"({"userIsOwner":true})"));
  auto starts = fakes_.webrtc->Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& rights = starts[0].rights;
  EXPECT_TRUE(starts[0].localAdminRecovery);
  ASSERT_TRUE(rights.capabilities.has_value());
  EXPECT_TRUE(rights.capabilities->empty());
  EXPECT_FALSE(rights.permissionCodes.has_value());
  for (const auto code : kTunnelCapabilityCodes) EXPECT_FALSE(CapabilityAllowed(rights, code)) << code;
  ASSERT_TRUE(starts[0].passwordResetHook);
  ASSERT_TRUE(starts[0].passwordResetHook("new-admin-pw"));
  EXPECT_THAT(fakes_.accessControl->Resets(), ElementsAre("new-admin-pw"));
  EXPECT_EQ(Answer(60).first, "webrtc-created");
}

TEST_F(RequestTest, UpdateRequests) {
  struct Case {
    std::string name;
    std::string data;
    Result<bool> result;
    std::string status;      // of the one answer, "" for none
    std::string answerData;  // "<absent>" when the answer has no data
    std::string channel;     // of the run, "" for no run
  };
  const std::vector<Case> cases = {
      {"empty data updates the stable channel", "", true, "update-done", "<absent>", "stable"},
      {"a run that installs nothing is done too", R"({"channel":"beta","version":"2.3.0"})", false,
       "update-done", "<absent>", "beta"},
      {"no channel", R"({"version":"2.3.0"})", true, "error",
       R"({"error":"update-error","message":"invalid channel type","logs":[{"kind":"error","message":"error-invalid-channel","error":"request failed"}]})",
       ""},
      {"unknown channel", R"({"channel":"nightly"})", true, "error",
       R"({"error":"update-error","message":"invalid channel type","logs":[{"kind":"error","message":"error-invalid-channel","error":"request failed"}]})",
       ""},
      {"undecodable", R"([1,2])", true, "error",
       R"({"error":"update-error","message":"request failed","logs":[{"kind":"error","message":"error-unmarshal-json","error":"request failed"}]})",
       ""},
      {"failed run is reported by the updater", R"({"channel":"alpha"})", Error("download failed"), "", "",
       "alpha"},
  };
  std::int64_t id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    fakes_.updater->SetUpdateResult(c.result, false);
    const std::size_t runsBefore = fakes_.updater->Runs().size();
    lumora::testing::test_support::LogCapture logs;
    Handle(RequestRecord(id, "request", "update", c.data));
    const auto runs = fakes_.updater->Runs();
    if (c.channel.empty()) {
      EXPECT_EQ(runs.size(), runsBefore);
    } else {
      ASSERT_EQ(runs.size(), runsBefore + 1);
      EXPECT_EQ(runs.back().channel, c.channel);
      EXPECT_EQ(runs.back().connectionID, id);
    }
    if (c.status.empty()) {
      EXPECT_TRUE(Puts(id).empty());
      EXPECT_THAT(fakes_.updater->UpdateErrors(),
                  ::testing::Contains(std::pair<std::int64_t, std::string>(id, "download failed")));
      // The reason reaches the device's log, not only the cloud's code.
      EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Error updating device"));
      EXPECT_THAT(logs.Text(), ::testing::HasSubstr("download failed"));
    } else {
      const auto [status, data] = Answer(id);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(data, c.answerData);
    }
    if (c.status == "update-done") {
      EXPECT_TRUE(WaitUntil([&] {
        auto m = fakes_.updater->Monitors();
        return std::find(m.begin(), m.end(), id) != m.end();
      }));
    }
  }
}

TEST_F(RequestTest, InstalledUpdateRestartsThroughTheUpdater) {
  fakes_.updater->SetUpdateResult(true, /*install=*/true);
  Handle(RequestRecord(80, "request", "update", ""));
  EXPECT_TRUE(fakes_.updater->WaitRestart(kDeadline));
  EXPECT_EQ(Answer(80).first, "update-done");
}

TEST_F(RequestTest, UpdateCheckAnswersTheNewestReleases) {
  UpdateCheckSnapshot snapshot;
  snapshot.available = {{"beta", {"2.3.0"}}, {"stable", {"2.2.0"}}};
  snapshot.errors = {{"alpha", Error("HTTP 502")}};
  snapshot.status = {
      .automaticChecks = true, .intervalSeconds = 21600, .lastSuccessAt = "2026-01-01T00:00:00Z"};
  fakes_.updater->SetSnapshot(snapshot);
  ReleaseLists lists;
  lists.releases = {{"stable", {{"2.2.0"}, {""}, {"2.1.0"}}}, {"alpha", {}}};
  lists.errors = {{"beta", Error("HTTP 503")}};
  fakes_.updater->SetReleaseLists(lists);
  Handle(RequestRecord(90, "request", "check-for-updates"));
  const auto [status, data] = Answer(90);
  EXPECT_EQ(status, "update-info");
  EXPECT_EQ(
      data,
      R"({"version":"2.3.0","release":{"channel":"beta","version":"2.3.0"},"releases":{"beta":"2.3.0","stable":"2.2.0"},)"
      R"("availableReleases":{"stable":["2.2.0","2.1.0"]},"updateCheck":{"automaticChecks":true,"intervalSeconds":21600,)"
      R"("checking":false,"lastSuccessAt":"2026-01-01T00:00:00Z","errorCode":"UPDATE_CHECK_FAILED"}})");
}

TEST_F(RequestTest, UpdateCheckWithNothingAvailable) {
  Handle(RequestRecord(91, "request", "check-for-updates"));
  const auto [status, data] = Answer(91);
  EXPECT_EQ(status, "update-info");
  EXPECT_EQ(
      data,
      R"({"release":{"channel":"","version":""},"updateCheck":{"automaticChecks":false,"intervalSeconds":0,"checking":false}})");
}

TEST_F(RequestTest, VpnRequestsAndIgnoredRecords) {
  Handle(RequestRecord(95, "request", "vpn", "{}"));
  EXPECT_THAT(fakes_.vpn->ServerRequests(), ElementsAre(95));
  EXPECT_TRUE(Puts(95).empty());

  preferences_->VpnEnabled = false;
  Handle(RequestRecord(96, "request", "vpn", "{}"));
  EXPECT_EQ(Answer(96), std::make_pair(std::string("error"), std::string(R"({"error": "vpn-disabled"})")));

  cloud_->ClearRequests();
  Handle(RequestRecord(97, "request", "VPN", "{}"));
  Handle(RequestRecord(98, "pending", "webrtc", ""));
  Handle(RequestRecord(99, "request", "reboot", ""));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(RequestTest, NothingSecretReachesTheWire) {
  struct Case {
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"edge failed: password=hunter2, community: 'blue sky' -k s3cr3t", "request failed"},
      {R"({"message":"bad","token":"tok-123"})", "request failed"},
      {"<html><body>403 Forbidden</body></html>", "HTTP 403 Forbidden"},
      {"<html>oops</html>", "HTTP error response"},
      {R"({"message": "Supernode Binary not found", "code": "ERR_NOT_FOUND"})",
       "Supernode Binary not found ERR_NOT_FOUND"},
  };
  // The log lines are captured too (they reach the runtime-log views).
  foundation::logger::Init({.LogsPath = (fs::temp_directory_path() / "lumora-app-test-logs").string()});
  options_.installLogCapture = true;
  app_ = Make();
  ASSERT_TRUE(app_);
  std::int64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ++id;
    vpn::vpn_log::Log log;
    log.Kind = "error";
    log.Message = "vpn-error";
    log.Error = c.error;
    app_->manageError(id, Error(c.error), "vpn-error", std::vector{log});
    const auto [status, data] = Answer(id);
    EXPECT_EQ(status, "error");
    const json doc = json::parse(data);
    EXPECT_EQ(doc["error"], "vpn-error");
    EXPECT_EQ(doc["message"], c.message);
    EXPECT_EQ(doc["logs"][0]["error"], "request failed");
    for (const char* secret : {"hunter2", "blue sky", "s3cr3t", "tok-123"})
      EXPECT_THAT(data, Not(HasSubstr(secret)));
  }
  for (const auto& line : app_->loggerWriter()->GetBuffer()) {
    for (const char* secret : {"hunter2", "s3cr3t", "tok-123"})
      EXPECT_THAT(line.message, Not(HasSubstr(secret)));
  }
  EXPECT_FALSE(app_->loggerWriter()->GetBuffer().empty());
  // Without log records the answer carries null.
  app_->manageError(300, Error("x"), "vpn-error", std::nullopt);
  EXPECT_EQ(Answer(300).second, R"({"error":"vpn-error","message":"request failed","logs":null})");
}

// ------------------------------------------------------------- small parts

TEST(RoomPasswordTest, SevenHexDigitsOrAnError) {
  auto password = RoomPassword([](std::size_t n) -> Result<std::string> { return std::string(n, '\xab'); });
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, "abababa");
  auto real = RoomPassword(nullptr);
  ASSERT_TRUE(real);
  EXPECT_TRUE(std::regex_match(*real, std::regex("[0-9a-f]{7}")));
  EXPECT_FALSE(RoomPassword([](std::size_t) -> Result<std::string> { return Fail("no entropy"); }));
  EXPECT_FALSE(RoomPassword([](std::size_t) -> Result<std::string> { return std::string("short"); }));
}

TEST(CheckRequestsDecodingTest, TolerantOfMissingMembersStrictOnTypes) {
  auto ok = DecodeCheckRequestsResponse(json::parse(
      R"({"data":[{"id":4,"userId":2,"status":"request","type":"webrtc","data":"","extra":1}],"more":true})"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().id, 4);
  EXPECT_FALSE(ok->front().userName.has_value());
  EXPECT_TRUE(DecodeCheckRequestsResponse(json::parse(R"({"data":null})"))->empty());
  EXPECT_TRUE(DecodeCheckRequestsResponse(json::parse(R"({})"))->empty());
  EXPECT_FALSE(DecodeCheckRequestsResponse(json::parse(R"({"data":[{"id":"4"}]})")));
  EXPECT_FALSE(DecodeCheckRequestsResponse(json::parse(R"({"data":{}})")));
  EXPECT_FALSE(DecodeCheckRequestsResponse(json::parse(R"([])")));
}

// The request's data text comes from the cloud: deep nesting is refused as
// broken JSON while it is read, not built and recursed over later.
TEST(RequestDataDecodingTest, DeepNestingIsInvalidJson) {
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  for (const std::string& text : {deep, R"({"userPermissionCodes":)" + deep + "}"}) {
    auto data = DecodeRequestData(text);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "cannot decode RequestData: invalid JSON");
  }
  auto update = DecodeUpdateRequestData(R"({"channel":)" + deep + "}");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "cannot decode updateRequestData: invalid JSON");

  auto ok = DecodeRequestData(
      R"({"userPermissionCodes":["a",null],"userCapabilities":{"x":true},"userIsOwner":true})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->userPermissionCodes, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(ok->userIsOwner);
  auto wrong = DecodeRequestData("[]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "cannot decode RequestData: JSON array is not an object");
}

}  // namespace
}  // namespace lumora::app
