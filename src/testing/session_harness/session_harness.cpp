#include "testing/session_harness/session_harness.hpp"
#include "testing/app_fakes/app_fixture.hpp"

#include <cstdlib>
#include <utility>

#include "app/tunnel_sessions/tunnel_sessions.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"

namespace lumora::testing::session_harness {

using json = nlohmann::json;
using namespace std::chrono_literals;

json ConnectionRecord(std::int64_t id, std::string_view status, std::string_view type, std::string data) {
  return json{{"id", id},         {"userId", 3},  {"userName", "ann"},
              {"status", status}, {"type", type}, {"data", std::move(data)}};
}

Result<std::unique_ptr<SessionHarness>> SessionHarness::Start(SessionHarnessOptions options) {
  std::unique_ptr<SessionHarness> h(new SessionHarness());
  if (!h->dir_.ok()) return Fail("cannot make the data directory");
  if (Status built = h->Build(std::move(options)); !built) return std::move(built).error();
  return h;
}

Status SessionHarness::Build(SessionHarnessOptions options) {
  // The device key comes from the device file here, never from the
  // environment of whoever runs the test.
  ::unsetenv("SECRET_KEY");
  auto cloud = test_cloud::TestCloud::Start();
  if (!cloud) return Fail("test cloud: " + cloud.error().message());
  cloud_ = std::move(cloud).value();
  auto signalling = test_cloud::TestSignalling::Start({}, options.signalling_address);
  if (!signalling) return Fail("test signalling: " + signalling.error().message());
  signalling_ = std::move(signalling).value();

  // The cloud lists what the caller says, and answers everything else.
  cloud_->On("POST", "/connections/check-requests",
             [this, on_poll = std::move(options.on_poll)](const test_cloud::RecordedRequest&) {
               std::lock_guard lock(list_mu_);
               if (on_poll) on_poll(list_);
               return test_cloud::Reply{200, json{{"data", list_}}.dump()};
             });
  cloud_->SetDefault([on_request = std::move(options.on_request)](const test_cloud::RecordedRequest& r) {
    if (on_request) on_request(r);
    if (r.method == "PUT" || r.method == "DELETE" || r.method == "GET") return test_cloud::Reply{200, "{}"};
    return test_cloud::Reply{404, R"({"code":"ERR_NOT_FOUND"})"};
  });

  setup_ = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
  setup_->DataPath = dir_.str();
  setup_->RestfulApiUrl = cloud_->HttpsUrl() + "/";
  setup_->SslEnabled = false;
  setup_->SignalServerUrl = signalling_->Url();
  // No STUN server answers inside the namespace: host candidates only.
  setup_->StunServerUrl = "stun:192.0.2.1:3478";
  preferences_ = std::make_shared<foundation::preferences::Preferences>();
  preferences_->fileName = dir_.File(".preferences.env");
  if (options.preferences) options.preferences(*preferences_);
  device_ = std::make_shared<foundation::device::Device>(dir_.File(".device.env"));
  device_->Id = 5;
  device_->Password = "device-pw";
  device_->SecretKey = "0123456789abcdef0123456789abcdef";  // AES-256
  features_ = std::make_shared<foundation::features::Features>(dir_.File(".features.env"));

  app::Options core;
  core.caFile = cloud_->CaFile();
  core.checkRequestsInterval = 1h;  // the caller runs the polls itself
  core.checkRequestsFallbackPeriod = 1h;
  if (options.heart_beat_every_confirmation) core.heartBeatMaxAge = 0ms;
  core.installLogCapture = false;
  app::Components components;
  context_.UseExecutors(&executors_);
  auto factory = app::tunnel_sessions::Factory(executors_.io(), executors_.media(),
                                               foundation::clock::SystemClock(), std::move(options.features));
  components.webrtc = [this, factory](const app::WebrtcManagerConfig& config) {
    sessions_ = factory(config);
    return sessions_;
  };
  if (options.components) options.components(components);
  context_.records = {.application = foundation::application::New(
                          {.Code = options.application_code, .Name = "ZK Lumora Runtime"}),
                      .setup = setup_,
                      .preferences = preferences_,
                      .device = device_,
                      .features = features_,
                      .staticFiles = nullptr};
  context_.role = {.serviceInstalled = false, .fromService = false, .serving = false};
  auto made = lumora::testing::app_fakes::NewApp(context_, std::move(components), core);
  if (!made) return Fail("the core: " + made.error().message());
  app_ = std::move(made).value();
  if (!sessions_) return Fail("the core made no session manager");
  return Ok();
}

SessionHarness::~SessionHarness() {
  if (browser_) browser_->Close();
  app_.reset();
  sessions_.reset();
}

void SessionHarness::List(std::vector<json> records) {
  std::lock_guard lock(list_mu_);
  list_ = std::move(records);
}

void SessionHarness::Poll() { app_->timerCheckRequests(); }

Status SessionHarness::OpenPage(std::string_view page, const json& params, browser::BrowserOptions options) {
  auto browser = browser::Browser::Launch(options);
  if (!browser) return std::move(browser).error();
  browser_ = std::move(browser).value();
  const std::string html = test_support::ReadFile(browser::BrowserPagesDir() / page);
  if (html.empty()) return Fail("the page " + std::string(page) + " is missing");
  return browser_->OpenHtml(html, params);
}

Status SessionHarness::OpenPageFromLocalOrigin(std::string_view page, const json& params,
                                               browser::BrowserOptions options) {
  const std::string html = test_support::ReadFile(browser::BrowserPagesDir() / page);
  if (html.empty()) return Fail("the page " + std::string(page) + " is missing");
  Result<std::string> inlined = browser::InlinePageScripts(html, browser::BrowserPagesDir());
  if (!inlined) return std::move(inlined).error();
  const std::string path = "/pages/" + std::string(page);
  cloud_->On("GET", path,
             test_cloud::Reply{200, *std::move(inlined), {{"Content-Type", "text/html; charset=utf-8"}}});
  auto browser = browser::Browser::Launch(options);
  if (!browser) return std::move(browser).error();
  browser_ = std::move(browser).value();
  return browser_->OpenUrl(cloud_->HttpUrl() + path, params);
}

json SessionHarness::JoinParams(const json& room) const {
  return json{{"signalUrl", signalling_->Url()},
              {"room", room.value("room", json())},
              {"password", room.value("password", json())}};
}

}  // namespace lumora::testing::session_harness
