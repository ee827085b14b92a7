#include "app/app/app.hpp"

#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/app/detail/fail_closed_wrappers.hpp"
#include "app/app/rights.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "webserver/browser_trust/browser_trust.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

constexpr std::string_view kCertFile = "cert.crt";
constexpr std::string_view kKeyFile = "key.pem";
constexpr std::string_view kCAFile = "ca.crt";
constexpr std::string_view kCAKeyFile = "ca.key";
constexpr std::string_view kLocalWebServerName = "local web server";
constexpr std::string_view kLocalWebServerHost = "localhost";
constexpr std::string_view kDefaultDiscoveryPort = "8830";
constexpr std::string_view kRuntimeStartupReason = "runtime startup";
constexpr std::chrono::seconds kNatReconciliationLimit{60};
constexpr std::chrono::milliseconds kDefaultCheckRequestsInterval{3000};
constexpr std::chrono::milliseconds kDefaultStatusInterval{50000};

// The reference cell that the callbacks handed out during construction
// capture; it is filled once the object is complete.
//
// A callback never keeps the object alive: it runs on a task that the
// object's shutdown waits for (or stops) before its members go away, so the
// plain pointer stays valid for the whole call, and the object's destructor
// never runs on such a task.
struct AppCell {
  App* Lock() const {
    std::lock_guard lock(mu);
    return app.lock().get();
  }
  void Set(const std::shared_ptr<App>& a) {
    std::lock_guard lock(mu);
    app = a;
  }
  mutable std::mutex mu;
  std::weak_ptr<App> app;
};

std::string JoinPath(const std::string& dir, std::string_view file) {
  return (std::filesystem::path(dir) / std::string(file)).string();
}

// "2026-03-01T14:05:09" in local time.
std::string LocalDateAndTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

// ------------------------------------------------------------- construction

Result<std::shared_ptr<App>> App::New(foundation::application::Application applicationData,
                                      foundation::utils::StopSignal* stopChan, WaitGroup* wg,
                                      std::shared_ptr<foundation::preferences::Preferences> preferences,
                                      std::shared_ptr<foundation::setup::Setup> setup,
                                      std::shared_ptr<foundation::device::Device> device,
                                      std::shared_ptr<foundation::features::Features> features,
                                      std::shared_ptr<const foundation::utils::EmbedFS> staticFiles,
                                      bool serviceExists, bool fromService, bool bootstrapRuntime,
                                      Components components, Options options) {
  // 1. The reference cell of the callbacks.
  auto cell = std::make_shared<AppCell>();
  std::shared_ptr<App> a(new App());
  a->options_ = std::move(options);
  if (!a->options_.clock) a->options_.clock = foundation::clock::SystemClock();
  a->components_ = std::move(components);
  a->Step("cell");

  // 2. The application context (a member); the wait group.
  a->wg_ = wg;
  if (a->wg_ != nullptr) a->wg_->Add(1);
  a->Step("context");

  // 3. The REST client.
  foundation::request::Config rest;
  rest.BaseURL = setup->RestfulApiUrl;
  rest.Timeout = a->options_.restTimeout;
  rest.CaFile = a->options_.caFile;
  rest.Clock = a->options_.clock;
  rest.RecoverAuthentication = [cell]() -> Status {
    App* app = cell->Lock();
    if (app == nullptr) return Fail(std::string(kAppNotInitialized));
    return app->renewDeviceAuthentication();
  };
  a->request_ = std::make_unique<foundation::request::Request>(std::move(rest));
  a->Step("rest-client");

  // 4. and 5. The web servers (not started here).
  webserver::Config main;
  main.Port = preferences->WebServerPort;
  main.RetryFirstAvailable = true;
  main.SslEnabled = setup->SslEnabled;
  main.CertFile = JoinPath(setup->DataPath, kCertFile);
  main.KeyFile = JoinPath(setup->DataPath, kKeyFile);
  main.CAFile = JoinPath(setup->DataPath, kCAFile);
  main.CAKeyFile = JoinPath(setup->DataPath, kCAKeyFile);
  webserver::Options serverOptions;
  serverOptions.io_context = a->components_.io;
  if (foundation::io_threads::BlockingPool* pool = a->components_.blocking) {
    serverOptions.blocking = [pool](std::function<void()> work) { return pool->Post(std::move(work)); };
  }
  a->webServer_ = std::make_unique<webserver::WebServer>(main, serverOptions);
  webserver::Config local;
  local.Name = std::string(kLocalWebServerName);
  local.Host = std::string(kLocalWebServerHost);
  local.Port = preferences->LocalWebServerPort;
  local.RetryFirstAvailable = true;
  local.SslEnabled = false;
  a->localWebServer_ = std::make_unique<webserver::WebServer>(local, serverOptions);
  a->Step("web-servers");

  // 6. The VPN controller.
  if (a->components_.vpn) {
    VpnControllerConfig vc;
    vc.AppName = applicationData.config.Name;
    vc.DataPath = setup->DataPath;
    vc.TapDevice = setup->TapDevice;
    vc.FetchSupernodeBinary = [cell](const std::string&) -> Result<SupernodeBinary> {
      if (cell->Lock() == nullptr) return Fail(std::string(kAppNotInitialized));
      // The edge-binary lookup belongs to the VPN subsystem.
      return Fail("edge binary lookup is not available in this build");
    };
    vc.OnStartEvent = [cell](bool, const Status&) {
      App* app = cell->Lock();
      if (app != nullptr && app->components_.browserInfo)
        app->components_.browserInfo->BroadcastBrowserInfo(false);
    };
    vc.OnCloseEvent = [cell](bool isServer, const std::vector<std::int64_t>& serverConnections,
                             std::optional<std::int64_t> clientConnection, const Status&) {
      App* app = cell->Lock();
      if (app == nullptr) return;
      if (app->components_.browserInfo) app->components_.browserInfo->BroadcastBrowserInfo(false);
      if (isServer) {
        for (const std::int64_t id : serverConnections) app->deleteDeviceConnection(id);
        app->checkRequestsScheduler_->Trigger();
      } else if (clientConnection) {
        app->deleteDeviceConnection(*clientConnection);
      }
    };
    a->vpn_ = a->components_.vpn(std::move(vc));
  }
  a->Step("vpn");

  // 7. The WebRTC session manager.
  if (a->components_.webrtc) {
    a->webrtcManager_ = a->components_.webrtc(WebrtcManagerConfig{
        .SignalServerUrl = setup->SignalServerUrl,
        .StunServerUrl = setup->StunServerUrl,
        .TurnServerUrl = setup->TurnServerUrl,
        .TurnUsername = setup->TurnUsername,
        .TurnPassword = setup->TurnPassword,
    });
  }
  a->Step("webrtc");

  // 8. The web-interface clients.
  a->webClients_ =
      std::make_shared<std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>>>();
  a->Step("web-clients");

  // 9. The log capture in front of standard output.
  a->loggerWriter_ =
      std::make_shared<foundation::log_capture::LoggerWriter>(foundation::logger::StdoutWriter());
  if (a->options_.installLogCapture) foundation::logger::SetWriter(a->loggerWriter_);
  a->Step("log-capture");

  // 10. to 15. The updater (its own logger, capabilities, public key and
  // progress bar belong to it).
  a->currentVersion_ = applicationData.version.String();
  if (a->components_.updater) {
    auto updater = a->components_.updater(UpdaterConfig{
        .CurrentVersion = a->currentVersion_,
        .Channel = preferences->UpdaterChannel,
        .AppName = applicationData.config.Name,
        .serviceExists = serviceExists,
        .fromService = fromService,
        .stopChan = stopChan,
        .progressWriter = a->loggerWriter_,
    });
    if (!updater) {
      foundation::logger::Info("Error loading the update public key");
      foundation::logger::Error(updater.error());
      return std::move(updater).error();
    }
    a->updater_ = std::move(updater).value();
  }
  a->Step("updater");

  // 16. The discovery endpoint.
  a->udpBroadcastPort_ = DiscoveryPort(setup->UdpBroadcastPort, preferences->UdpBroadcastPort);
  if (a->components_.discovery) a->UdpBroadcast_ = a->components_.discovery(a->udpBroadcastPort_);
  a->Step("discovery");

  // 17. The local desktop-input tunnel, with explicit rights.
  if (a->components_.localInputTunnel) {
    a->fastRemoteDesktopControl_ = a->components_.localInputTunnel(
        preferences->RemoteDesktopInteraction, LocalInputTunnelRights(preferences->RemoteDesktopInteraction));
  }
  a->Step("local-input-tunnel");

  // 18. The browser-client token.
  a->browserClientToken_ = webserver::browser_trust::newBrowserClientToken(
      [&a](std::size_t n) -> Result<std::string> { return a->RandomBytes(n); });
  a->Step("browser-client-token");

  // 19. The legacy token secret from the device record.
  {
    std::string key;
    {
      std::lock_guard lock(a->deviceMu_);
      key = device->SecretKey;
    }
    if (!key.empty()) a->setAuthSecret(std::move(key));
  }
  a->Step("legacy-secret");

  // 20. Fill the object and the cell.
  a->application_ = std::move(applicationData);
  a->Setup_ = std::move(setup);
  a->Preferences_ = std::move(preferences);
  a->Device_ = std::move(device);
  a->Features_ = std::move(features);
  a->staticFiles_ = std::move(staticFiles);
  a->stopChan_ = stopChan;
  a->serviceExists_ = serviceExists;
  a->fromService_ = fromService;
  a->bootstrapRuntime_ = bootstrapRuntime;
  cell->Set(a);
  a->Step("fill");

  // 21. The authentication-recovery hook reads the cell from now on.
  a->Step("recovery-hook");

  // 22. The application record.
  foundation::logger::Info(a->application_.String());
  a->Step("log-application");

  // 23. The access-control store.
  if (a->components_.accessControl) {
    AccessControlConfig config;
    config.DataPath = a->Setup_->DataPath;
    config.Preferences = a->Preferences_;
    config.Device = [cell]() -> AccessDeviceRecord {
      App* app = cell->Lock();
      if (app == nullptr || !app->Device_) return {};
      std::lock_guard lock(app->deviceMu_);
      return {.exists = true, .Id = app->Device_->Id, .SecretKey = app->Device_->SecretKey};
    };
    config.ApplicationName = a->application_.config.Name;
    config.Clock = a->options_.clock;
    config.Io = a->components_.io;
    a->accessControl_ = a->components_.accessControl(config);
  }
  a->Step("access-control");

  // 24. The update checks.
  if (a->updater_) {
    a->updateChecksDone_ = std::make_shared<std::atomic<bool>>(false);
    a->updateChecksTask_ =
        std::jthread([updater = a->updater_, done = a->updateChecksDone_, ctx = a->ctx_.get_token()] {
          updater->RunUpdateChecks(ctx);
          done->store(true);
          done->notify_all();
        });
  }
  a->Step("update-checks");

  // 25. The schedulers (not started here).
  App* raw = a.get();
  a->checkRequestsScheduler_ =
      std::make_unique<foundation::scheduler::Scheduler>(foundation::scheduler::Config{
          .Delay = a->options_.checkRequestsInterval.value_or(
              a->Setup_->CheckRequestsInterval > 0
                  ? std::chrono::milliseconds(a->Setup_->CheckRequestsInterval)
                  : kDefaultCheckRequestsInterval),
          .Task = [raw] { raw->timerCheckRequests(); },
          .Ctx = a->ctx_.get_token(),
          .Clock = a->options_.clock,
      });
  a->statusScheduler_ = std::make_unique<foundation::scheduler::Scheduler>(foundation::scheduler::Config{
      .Delay = a->options_.statusInterval.value_or(a->Setup_->StatusInterval > 0
                                                       ? std::chrono::milliseconds(a->Setup_->StatusInterval)
                                                       : kDefaultStatusInterval),
      .Task =
          [raw] {
            if (raw->components_.status) raw->components_.status->Step(*raw);
          },
      .Ctx = a->ctx_.get_token(),
      .Clock = a->options_.clock,
  });
  a->Step("schedulers");

  // 26. The serving runtime only.
  if (a->bootstrapRuntime_) {
    if (a->components_.uploadRetention) a->components_.uploadRetention->Start();
    a->Step("upload-retention");

    routes::Handlers handlers = a->components_.routeHandlers;
    std::shared_ptr<const routes::Wrappers> given = a->components_.routeWrappers;
    if (a->accessControl_) {
      for (auto& [path, handler] : a->accessControl_->Handlers())
        handlers.main.emplace(path, std::move(handler));
      if (!given) given = a->accessControl_->Wrappers();
    }
    const detail::FailClosedWrappers failClosed;
    const routes::Wrappers& wrappers = given ? *given : static_cast<const routes::Wrappers&>(failClosed);
    if (auto st = routes::RegisterRoutes(a->webServer_->router(), a->localWebServer_->router(), handlers,
                                         wrappers, a->Setup_->SslEnabled);
        !st) {
      foundation::logger::Info("Error registering the web routes");
      foundation::logger::Error(st.error());
    }
    a->Step("routes");

    if (a->UdpBroadcast_) a->UdpBroadcast_->Start();
    a->Step("discovery-start");

    a->InitDateAndTime();
    a->Step("clock");

    if (auto rules = a->components_.networkRules) {
      a->StartTask([rules] { (void)rules->InitPortForwarding(); });
      rules->ScheduleOneToOneNatReconciliation(std::string(kRuntimeStartupReason), kNatReconciliationLimit);
      a->StartTask([rules] { (void)rules->InitGatewayRoutes(); });
      if (a->Features_->Apn) a->StartTask([rules] { (void)rules->InitApn(); });
      if (a->Features_->DhcpServer) a->StartTask([rules] { (void)rules->InitDhcpServer(); });
    }
    a->Step("network-rules");

    if (a->stopChan_ != nullptr) {
      a->StartTask([raw] {
        // Waits for the stop signal; the end of the context (a shutdown that
        // began elsewhere) ends the wait too.
        std::mutex mu;
        std::condition_variable_any cv;
        bool wake = false;
        const auto notify = [&] {
          std::lock_guard lock(mu);
          wake = true;
          cv.notify_all();
        };
        std::stop_callback on_stop(raw->stopChan_->Token(), notify);
        std::stop_callback on_end(raw->ctx_.get_token(), notify);
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return wake; });
        }
        if (raw->stopChan_->Closed()) raw->Destroy();
      });
    }
    a->Step("stop-task");
  }
  return a;
}

namespace {

// The App's tasks hold no owner of it, so its last owner lets go on another
// thread, which joins them all. Releasing it on one of its own tasks breaks
// that contract: the thread cannot join itself, and no thread is ever left
// unjoined, so the join goes to the process's thread joiner, or else its io
// threads (the task is returning from the release and ends at once), which
// are joined in the shutdown order. An App built without either (tests)
// keeps the thread for the end of the program.
void JoinOrReport(std::jthread& t, const Components& components) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  assert(false && "App released on one of its own tasks");
  foundation::logger::Error("the application core was released on one of its own tasks");
  auto late = std::make_shared<std::jthread>(std::move(t));
  // `late` stays shared with this frame, so a refused hand-over never
  // destroys the thread here, on itself.
  if (components.threads != nullptr && components.threads->Start([late] { late->join(); })) return;
  if (components.io != nullptr) {
    boost::asio::post(*components.io, [late] { late->join(); });
    return;
  }
  static std::mutex mu;
  static std::vector<std::jthread> at_exit;  // joined by its destructor
  std::lock_guard lock(mu);
  at_exit.push_back(std::move(*late));
}

}  // namespace

App::~App() {
  lifetime_.request_stop();
  Destroy();
  JoinTasks();
  // A task that ran Destroy (the stop task) was kept by JoinTasks for this
  // join, from the thread that releases the App.
  std::vector<std::jthread> kept;
  {
    std::lock_guard lock(tasksMu_);
    kept.swap(tasks_);
  }
  for (auto& t : kept) JoinOrReport(t, components_);
  JoinOrReport(clockTask_, components_);
}

// ---------------------------------------------------------------- lifecycle

void App::Destroy() {
  // 1.
  if (stopping_.exchange(true)) return;
  Step("destroy");
  // 2.
  if (components_.networkRules) components_.networkRules->CancelOneToOneNatReconciliation();
  Step("cancel-nat-reconciliation");
  // 3.
  if (components_.mqtt) components_.mqtt->Shutdown();
  Step("mqtt-shutdown");
  // 4.
  ctx_.request_stop();
  Step("cancel-context");
  // 5.
  if (updateChecksDone_) {
    updateChecksDone_->wait(false);
    if (updateChecksTask_.joinable()) updateChecksTask_.join();
  }
  Step("update-checks-done");
  // 6.
  if (components_.networkRules && bootstrapRuntime_) {
    components_.networkRules->ResetPortForwarding();
    components_.networkRules->ResetOneToOneNat();
    components_.networkRules->ResetGatewayRoutes();
  }
  Step("reset-network-rules");
  // 7.
  if (vpn_) vpn_->Shutdown();
  Step("vpn-shutdown");
  // 8.
  if (webrtcManager_) webrtcManager_->RemoveAllConnections(Ok());
  Step("webrtc-remove-all");
  // 9.
  if (components_.uploadRetention && bootstrapRuntime_) components_.uploadRetention->Stop();
  Step("upload-retention-stop");
  // 10.
  if (webServer_) webServer_->Stop();
  if (localWebServer_) localWebServer_->Stop();
  Step("web-servers-stop");
  // 11.
  if (UdpBroadcast_) UdpBroadcast_->Stop();
  Step("discovery-stop");
  // 12.
  if (accessControl_) {
    if (auto st = accessControl_->Close(); !st) foundation::logger::Error(st.error());
  }
  Step("access-control-close");
  // 13.
  if (UdpBroadcast_) UdpBroadcast_->StopSearch();
  Step("search-stop");
  // The tasks of the core all watch the context: wait for them, so that
  // nothing of the object runs once the wait group is released.
  JoinTasks();
  Step("tasks-joined");
  // 14. Last: Destroy may run on a task that outlives the object from here.
  Step("wait-group-done");
  if (wg_ != nullptr) wg_->Done();
}

void App::StartTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  if (tasksClosed_) return;
  tasks_.emplace_back(std::move(fn));
}

void App::JoinTasks() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasksClosed_ = true;
    tasks.swap(tasks_);
  }
  std::jthread own;
  for (auto& t : tasks) {
    if (!t.joinable()) continue;
    // Destroy may run on one of the tasks (the stop task): it cannot join
    // itself, and is kept for the destructor, which runs elsewhere.
    if (t.get_id() == std::this_thread::get_id()) {
      own = std::move(t);
    } else {
      t.join();
    }
  }
  if (own.joinable()) {
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(std::move(own));
  }
}

void App::Step(std::string_view name) const {
  if (options_.onStep) options_.onStep(name);
}

TimePoint App::Now() const { return options_.clock->WallNow(); }

Result<std::string> App::RandomBytes(std::size_t n) const {
  return options_.random ? options_.random(n) : foundation::crypto::GenerateRandomBytes(n);
}

void App::InitDateAndTime() {
  if (clockTask_.joinable()) return;
  clockTask_ = std::jthread([this, lifetime = lifetime_.get_token()] {
    const auto period = options_.clockTick;
    foundation::clock::Clock& clock = *options_.clock;
    auto next = clock.Now() + period;
    for (;;) {
      if (!clock.SleepUntil(next, lifetime) || lifetime.stop_requested()) return;
      // A ticker: missed ticks are dropped.
      const auto now = clock.Now();
      while (next <= now) next += period;
      const auto clients = webClientsSnapshot();
      if (clients.empty()) continue;
      const nlohmann::json message = {{"type", "time"},
                                      {"dateAndTime", LocalDateAndTime(std::time(nullptr))}};
      for (const auto& client : clients) client->AsyncWriteJSON(message, nullptr);
    }
  });
}

// ------------------------------------------------------------------ readers

std::string App::deviceLoginErrorCode() const {
  std::shared_lock lock(deviceLoginMu);
  return deviceLoginErrorCode_;
}

std::string App::SystemInfo() const {
  std::lock_guard lock(systemInfoMu_);
  return SystemInfo_;
}

std::string App::authSecret() const {
  std::shared_lock lock(authMu);
  return authSecret_;
}

void App::setAuthSecret(std::string secret) {
  std::unique_lock lock(authMu);
  authSecret_ = std::move(secret);
}

std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>> App::webClientsSnapshot() const {
  std::lock_guard lock(webClientsMu);
  return webClients_ ? *webClients_
                     : std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>>{};
}

void App::AddWebClient(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) {
  std::lock_guard lock(webClientsMu);
  webClients_->push_back(std::move(client));
}

void App::RemoveWebClient(const std::shared_ptr<foundation::safe_websocket::SafeWebSocket>& client) {
  std::lock_guard lock(webClientsMu);
  std::erase(*webClients_, client);
}

// ------------------------------------------------------------ free helpers

std::string DiscoveryPort(std::string_view setupPort, std::int32_t preferencePort) {
  if (preferencePort > 0) return std::to_string(preferencePort);
  return setupPort.empty() ? std::string(kDefaultDiscoveryPort) : std::string(setupPort);
}

}  // namespace lumora::app
