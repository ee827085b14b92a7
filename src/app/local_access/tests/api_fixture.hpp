#pragma once

// A serving runtime App over the real local access control (its store in a
// temporary directory), the real web servers and the process executors, with
// the fakes of the subsystems not built here; requests go over loopback
// HTTP as a browser on the device sends them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/store.hpp"
#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "app/local_access/local_access.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app::local_access::api_test {

using namespace std::chrono_literals;

inline constexpr std::string_view kPassword = "Correct-horse-9";

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string, std::less<>> headers;
  // The body as JSON (discarded when it is not).
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A signed-in caller: its access token and CSRF token (empty: anonymous).
struct Caller {
  std::string token;
  std::string csrf;
  std::string userId;
};

enum class Mode { kModern, kLegacy };

// Fills the record before the App is built.
struct ApiOptions {
  Mode mode = Mode::kModern;
  std::function<void(foundation::preferences::Preferences&)> preferences;
  std::function<void(foundation::setup::Setup&)> setup;
  std::function<void(foundation::features::Features&)> features;
  std::function<void(foundation::device::Device&)> device;
  // Last changes to what the App is built with (after the fakes and the
  // executors are in): other ports, the REST client's CA, shorter waits.
  std::function<void(Components&)> components;
  std::function<void(app::Options&)> app;
  // The network inventory in place of fakes_.network (e.g. the kernel's).
  std::shared_ptr<NetworkInventory> network;
};

class ApiTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Builds and starts the App; call once per test (after changing fakes_).
  void Start(ApiOptions options = {}) {
    testing::test_support::InitLogger();
    if (options.mode == Mode::kLegacy) {
      // No database, and none can be made: a directory where its key belongs.
      std::filesystem::create_directories(dir_.path() / "access-control.key");
    }
    setup_ = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup_->DataPath = dir_.str();
    setup_->SslEnabled = false;
    if (options.setup) options.setup(*setup_);
    preferences_ = std::make_shared<foundation::preferences::Preferences>();
    preferences_->fileName = dir_.File(".preferences.env");
    preferences_->WebServerPort = 0;
    preferences_->LocalWebServerPort = 0;
    if (options.preferences) options.preferences(*preferences_);
    device_ = std::make_shared<foundation::device::Device>(dir_.File(".device.env"));
    if (options.device) options.device(*device_);
    features_ = std::make_shared<foundation::features::Features>(dir_.File(".features.env"));
    if (options.features) options.features(*features_);

    fakes_.withAccessControl = false;
    Components c = fakes_.Make();
    if (options.network) c.network = options.network;
    context_.UseExecutors(&executors_);
    auto factory = Factory({.lock_wait = 50ms, .durable = false});
    c.accessControl = [this, factory](const AccessControlConfig& config) {
      auto made = factory(config);
      access_ = std::static_pointer_cast<LocalAccessControl>(made);
      return made;
    };
    if (options.components) options.components(c);
    options_ = options;
    app::Options appOptions;
    appOptions.installLogCapture = false;
    if (options.app) options.app(appOptions);
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup_,
        .preferences = preferences_,
        .device = device_,
        .features = features_,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = true};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), appOptions);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
    ASSERT_NE(access_, nullptr);
    app_->WebServer()->Start();
    app_->LocalWebServer()->Start();
    ASSERT_TRUE(testing::test_support::Eventually(
        [&] { return app_->WebServer()->RealPort() != 0 && app_->LocalWebServer()->RealPort() != 0; },
        testing::test_support::Scaled(10s)));
  }

  void Stop() {
    if (app_) app_->Destroy();
    app_.reset();
    executors_.Stop();
  }

  access_control::store::Store& store() { return *access_->access()->store(); }

  // A new user of the store holding exactly `codes`, signed in.
  Caller SignIn(const std::vector<std::string>& codes) {
    access_control::store::PermissionSet perms;
    for (const auto& code : codes) perms[code] = true;
    auto user =
        store().CreateUserWithGroup("user" + std::to_string(++users_), "", std::string(kPassword), perms, "");
    EXPECT_TRUE(user) << user.error().message();
    if (!user) return {};
    auto tokens = store().CreateSession(user->ID, false, store().Clock().WallNow());
    EXPECT_TRUE(tokens) << tokens.error().message();
    if (!tokens) return {};
    return {tokens->AccessToken, std::string(32, 'c'), user->ID};
  }

  // One request to the main (or local) server from a browser on the device,
  // with the caller's cookies and CSRF header.
  Reply Http(std::string_view method, std::string_view target, const std::string& body = "",
             const Caller& caller = {}, bool local = false,
             const std::map<std::string, std::string>& headers = {});

  testing::test_support::TempDir dir_;
  executors::Executors executors_{{.ioThreads = 2, .blockingThreads = 4, .blockingQueue = 64}};
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  lumora::foundation::utils::StopSignal& stop_ = context_.stop;
  WaitGroup& wg_ = context_.waitGroup;
  testing::app_fakes::FakeComponents fakes_;
  std::shared_ptr<foundation::setup::Setup> setup_;
  std::shared_ptr<foundation::preferences::Preferences> preferences_;
  std::shared_ptr<foundation::device::Device> device_;
  std::shared_ptr<foundation::features::Features> features_;
  std::shared_ptr<LocalAccessControl> access_;
  std::shared_ptr<App> app_;
  ApiOptions options_;
  int users_ = 0;
};

}  // namespace lumora::app::local_access::api_test
