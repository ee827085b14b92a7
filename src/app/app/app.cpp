#include "app/app/app.hpp"

#include <algorithm>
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
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/announcements/announcements.hpp"
#include "app/app/detail/endpoints.hpp"
#include "app/app/detail/fail_closed_wrappers.hpp"
#include "app/app/rights.hpp"
#include "app/runtime_log_channel/runtime_log_channel.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "tunnel/session_limits/session_limits.hpp"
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
constexpr std::string_view kAnnouncementsRoute = "/announcements";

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

// The task the calling thread runs, when it is a task of an App: a thread
// cannot wait for its own task to end, nor join itself.
thread_local const void* current_task_group = nullptr;

}  // namespace

// The tasks of one lifetime of an App: how many run, and whether new ones
// are still taken. Each task holds the group, so the count outlives the
// object that waits for it.
struct App::TaskGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;      // guarded by mu
  bool closed = false;  // guarded by mu
};

// A timer on the process's io_context: no thread of its own, a handler
// every period. A ticker: the ticks missed while a handler was late are
// dropped. Stop waits for a tick in progress, so the App is never used once
// Stop has returned.
class App::Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(boost::asio::io_context& io, std::chrono::milliseconds period, std::function<void()> tick)
      : timer_(io), period_(std::max(period, std::chrono::milliseconds(1))), tick_(std::move(tick)) {}

  // The system's steady clock, here and in Fire: the io_context's timer
  // waits on it.
  void Start() { Arm(std::chrono::steady_clock::now() + period_); }

  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    timer_.cancel();
    // A tick that releases the App runs this on its own thread: it is
    // returning, and must not wait for itself.
    idle_.wait(lock, [this] { return !ticking_ || tickThread_ == std::this_thread::get_id(); });
  }

 private:
  void Arm(std::chrono::steady_clock::time_point next) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this(), next](const boost::system::error_code& ec) {
      if (!ec) self->Fire(next);
    });
  }

  void Fire(std::chrono::steady_clock::time_point next) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      ticking_ = true;
      tickThread_ = std::this_thread::get_id();
    }
    tick_();
    {
      std::lock_guard lock(mu_);
      ticking_ = false;
      idle_.notify_all();
    }
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period_;
    Arm(next);
  }

  std::mutex mu_;
  std::condition_variable idle_;
  boost::asio::steady_timer timer_;  // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
  bool ticking_ = false;             // guarded by mu_
  std::thread::id tickThread_;       // guarded by mu_
  const std::chrono::milliseconds period_;
  const std::function<void()> tick_;
};

// ------------------------------------------------------------- construction

App::App(const runtime_context::RuntimeContext& context) : context_(context) {}

Result<std::shared_ptr<App>> App::New(const runtime_context::RuntimeContext& context, Components components,
                                      Options options) {
  // What the process hands over, from the context.
  foundation::application::Application applicationData = context.application();
  std::shared_ptr<foundation::setup::Setup> setup = context.setup();
  std::shared_ptr<foundation::preferences::Preferences> preferences = context.preferences();
  std::shared_ptr<foundation::device::Device> device = context.device();
  const runtime_context::ProcessRole role = context.role();

  // The reference cell of the callbacks.
  auto cell = std::make_shared<AppCell>();
  std::shared_ptr<App> a(new App(context));
  a->options_ = std::move(options);
  a->components_ = std::move(components);
  if (!a->components_.directSessionLimits)
    a->components_.directSessionLimits = std::make_shared<tunnel::session_limits::SessionLimits>();
  a->tasks_ = std::make_shared<TaskGroup>();
  a->Step("cell");

  // The application context (a member); the wait group.
  a->wg_ = &context.waitGroup();
  a->wg_->Add(1);
  // The host scan runs under the application context.
  if (a->components_.hostScan) a->hostScan_ = a->components_.hostScan({.Context = a->ctx_.get_token()});
  a->Step("context");

  // The REST client.
  foundation::request::Config rest;
  rest.BaseURL = setup->RestfulApiUrl;
  rest.Timeout = a->options_.restTimeout;
  rest.CaFile = a->options_.caFile;
  rest.Clock = context.sharedClock();
  rest.RecoverAuthentication = [cell]() -> Status {
    App* app = cell->Lock();
    if (app == nullptr) return Fail(std::string(kAppNotInitialized));
    return app->renewDeviceAuthentication();
  };
  a->request_ = std::make_unique<foundation::request::Request>(std::move(rest));
  a->Step("rest-client");

  // The web servers (not started here).
  webserver::Config main;
  main.Port = preferences->WebServerPort;
  main.RetryFirstAvailable = true;
  main.SslEnabled = setup->SslEnabled;
  main.CertFile = JoinPath(setup->DataPath, kCertFile);
  main.KeyFile = JoinPath(setup->DataPath, kKeyFile);
  main.CAFile = JoinPath(setup->DataPath, kCAFile);
  main.CAKeyFile = JoinPath(setup->DataPath, kCAKeyFile);
  webserver::Options serverOptions;
  foundation::io_threads::BlockingPool* pool = &context.blocking();
  // Binding and a first certificate (RSA keys) are blocking work too:
  // Start returns at once and the login goes on meanwhile.
  serverOptions.startup = [pool](std::function<void()> work) { return pool->Post(std::move(work)); };
  serverOptions.certificate_options.clock = context.sharedClock();
  a->webServer_ = std::make_unique<webserver::WebServer>(main, context.io(), *pool, serverOptions);
  webserver::Config local;
  local.Name = std::string(kLocalWebServerName);
  local.Host = std::string(kLocalWebServerHost);
  local.Port = preferences->LocalWebServerPort;
  local.RetryFirstAvailable = true;
  local.SslEnabled = false;
  a->localWebServer_ = std::make_unique<webserver::WebServer>(local, context.io(), *pool, serverOptions);
  a->Step("web-servers");

  // The VPN controller.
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
      if (app != nullptr) app->broadcastBrowserInfo(false);
    };
    vc.OnCloseEvent = [cell](bool isServer, const std::vector<std::int64_t>& serverConnections,
                             std::optional<std::int64_t> clientConnection, const Status&) {
      App* app = cell->Lock();
      if (app == nullptr) return;
      app->broadcastBrowserInfo(false);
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

  // The WebRTC session manager.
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

  // The web-interface clients.
  a->webClients_ =
      std::make_shared<std::vector<std::shared_ptr<foundation::safe_websocket::SafeWebSocket>>>();
  a->Step("web-clients");

  // The log capture in front of standard output.
  a->loggerWriter_ =
      std::make_shared<foundation::log_capture::LoggerWriter>(foundation::logger::StdoutWriter());
  if (a->options_.installLogCapture) foundation::logger::SetWriter(a->loggerWriter_);
  // The runtime log over tunnels reads the capture; its forwarders are
  // tasks of the object and end with its context.
  if (auto logs =
          std::dynamic_pointer_cast<runtime_log_channel::RuntimeLogChannel>(a->components_.runtimeLogs)) {
    logs->Bind(a->loggerWriter_, a->Context(), [cell](std::function<void()> forward) {
      App* app = cell->Lock();
      return app != nullptr && app->StartTask(std::move(forward), TaskLength::kLong);
    });
  }
  a->Step("log-capture");

  // The updater (its own logger, capabilities, public key and
  // progress bar belong to it).
  a->currentVersion_ = applicationData.version.String();
  if (a->components_.updater) {
    auto updater = a->components_.updater(UpdaterConfig{
        .CurrentVersion = a->currentVersion_,
        .Channel = preferences->UpdaterChannel,
        .AppName = applicationData.config.Name,
        .serviceExists = role.serviceInstalled,
        .fromService = role.fromService,
        .stopChan = &context.stopSignal(),
        .progressWriter = a->loggerWriter_,
        .report = [raw = a.get()](std::int64_t id,
                                  const std::string& data) { return raw->reportUpdateFailure(id, data); },
        .notifyIntegrityViolation =
            [raw = a.get()](std::string_view channel, std::string_view version, const Status& error) {
              raw->notifyUpdateIntegrityViolation(channel, version, error);
            },
        .startPrivilegedUpdateHelper =
            [raw = a.get()](std::string_view target, std::string_view channel, std::string_view version,
                            std::int64_t id) {
              return raw->startPrivilegedUpdateHelper(target, channel, version, id);
            },
        .refreshed =
            [cell] {
              if (App* app = cell->Lock()) app->broadcastBrowserInfo(false);
            },
    });
    if (!updater) {
      foundation::logger::Info("Error loading the update public key");
      foundation::logger::Error(updater.error());
      return std::move(updater).error();
    }
    a->updater_ = std::move(updater).value();
  }
  a->Step("updater");

  // The discovery endpoint.
  a->udpBroadcastPort_ = DiscoveryPort(setup->UdpBroadcastPort, preferences->UdpBroadcastPort);
  if (a->components_.discovery) {
    DiscoveryConfig config;
    config.Port = a->udpBroadcastPort_;
    config.Describe = [cell]() -> Result<NearRuntime> {
      App* app = cell->Lock();
      if (app == nullptr) return Error("the application is gone");
      return app->NearRuntimeRecord();
    };
    config.Network = a->components_.network;
    config.Clock = context.sharedClock();
    config.Io = &context.io();
    config.Blocking = &context.blocking();
    config.Threads = &context.threads();
    a->UdpBroadcast_ = a->components_.discovery(config);
  }
  a->Step("discovery");

  // The local desktop-input tunnel, with explicit rights.
  if (a->components_.localInputTunnel) {
    a->fastRemoteDesktopControl_ = a->components_.localInputTunnel(
        preferences->RemoteDesktopInteraction, LocalInputTunnelRights(preferences->RemoteDesktopInteraction));
  }
  a->Step("local-input-tunnel");

  // The browser-client token.
  a->browserClientToken_ = webserver::browser_trust::newBrowserClientToken(
      [&a](std::size_t n) -> Result<std::string> { return a->RandomBytes(n); });
  a->Step("browser-client-token");

  // The legacy token secret from the device record.
  {
    std::string key;
    {
      std::lock_guard lock(a->deviceMu_);
      key = device->SecretKey;
    }
    if (!key.empty()) a->setAuthSecret(std::move(key));
  }
  a->Step("legacy-secret");

  // Fill the object and the cell.
  a->application_ = std::move(applicationData);
  a->Setup_ = std::move(setup);
  a->Preferences_ = std::move(preferences);
  a->Device_ = std::move(device);
  a->Features_ = context.features();
  a->staticFiles_ = context.staticFiles();
  a->stopChan_ = &context.stopSignal();
  a->serviceExists_ = role.serviceInstalled;
  a->fromService_ = role.fromService;
  a->bootstrapRuntime_ = role.serving;
  cell->Set(a);
  a->Step("fill");

  // The authentication-recovery hook reads the cell from now on.
  a->Step("recovery-hook");

  // The application record.
  foundation::logger::Info(a->application_.String());
  a->Step("log-application");

  // The access-control store.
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
    config.Clock = context.sharedClock();
    config.Io = &context.io();
    a->accessControl_ = a->components_.accessControl(config);
  }
  a->Step("access-control");

  // The update checks.
  if (a->updater_) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    a->updateChecksDone_ = done;
    const bool started = a->StartTask([updater = a->updater_, done, ctx = a->ctx_.get_token()] {
      updater->RunUpdateChecks(ctx);
      done->store(true);
      done->notify_all();
    });
    // Never run: nothing to wait for at the shutdown.
    if (!started) done->store(true);
  }
  a->Step("update-checks");

  // The schedulers (not started here).
  App* raw = a.get();
  a->checkRequestsScheduler_ =
      std::make_unique<foundation::scheduler::Scheduler>(foundation::scheduler::Config{
          .Delay = a->options_.checkRequestsInterval.value_or(
              a->Setup_->CheckRequestsInterval > 0
                  ? std::chrono::milliseconds(a->Setup_->CheckRequestsInterval)
                  : kDefaultCheckRequestsInterval),
          .Task = [raw] { raw->timerCheckRequests(); },
          .Ctx = a->ctx_.get_token(),
          .Clock = context.sharedClock(),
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
      .Clock = context.sharedClock(),
  });
  a->Step("schedulers");

  a->InitEndpoints();

  // The serving runtime only.
  if (a->bootstrapRuntime_) {
    a->startUploadRetention();
    a->Step("upload-retention");

    routes::Handlers handlers = a->components_.routeHandlers;
    // The cloud announcements relay answers anonymous callers (no wrapper);
    // a handler given by the components stays.
    if (!handlers.main.contains(kAnnouncementsRoute)) {
      // The fetch that requests wait for runs on a task of the core, not
      // on a handler thread. Through the cell: the relay lives in the
      // server's routes, which the App owns.
      auto startFetch = [cell](std::function<void()> fn) {
        App* app = cell->Lock();
        return app != nullptr && app->StartTask(std::move(fn), TaskLength::kLong);
      };
      auto relay = std::make_shared<announcements::Handler>(
          a->Setup_->RestfulApiUrl, announcements::Options{.clock = context.sharedClock(),
                                                           .caFile = a->options_.caFile,
                                                           .ctx = a->ctx_.get_token(),
                                                           .start = std::move(startFetch)});
      handlers.main.emplace(kAnnouncementsRoute,
                            [relay](webserver::http::ResponseWriter& w, webserver::http::Request& r) {
                              relay->ServeHTTP(w, r);
                            });
    }
    std::shared_ptr<const routes::Wrappers> given = a->components_.routeWrappers;
    if (a->accessControl_) {
      for (auto& [path, handler] : a->accessControl_->Handlers())
        handlers.main.emplace(path, std::move(handler));
      // The live channel needs the session-bound upgrade of the access
      // control; a handler given by the components stays.
      handlers.main.try_emplace("/ws", a->WebsocketHandler());
      // The API's handlers authenticate through the access control's gate.
      a->bindApiHandlers(handlers);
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
      // Bounded start-up work: the blocking pool.
      constexpr TaskLength kFinite = TaskLength::kFinite;
      a->StartTask([rules] { (void)rules->InitPortForwarding(); }, kFinite);
      rules->ScheduleOneToOneNatReconciliation(std::string(kRuntimeStartupReason), kNatReconciliationLimit);
      a->StartTask([rules] { (void)rules->InitGatewayRoutes(); }, kFinite);
      if (a->Features_->Apn) a->StartTask([rules] { (void)rules->InitApn(); }, kFinite);
      if (a->Features_->DhcpServer) a->StartTask([rules] { (void)rules->InitDhcpServer(); }, kFinite);
    }
    a->Step("network-rules");

    // Nothing waits for the stop signal: closing it starts the stop task,
    // which runs the shutdown (a blocking sequence, so never on the thread
    // that closed the signal, nor on an io thread). Once the shutdown has
    // begun elsewhere the task is refused, and nothing is left to do.
    a->onStopSignal_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        a->stopChan_->Token(), std::function<void()>([raw] { raw->StartTask([raw] { raw->Destroy(); }); }));
    a->Step("stop-task");
  }
  return a;
}

App::~App() {
  // No stop task is started from here on; one started already is waited
  // for below.
  onStopSignal_.reset();
  StopTicker(&App::clockTicker_);
  Destroy();
  // Started after the shutdown began: it does nothing, but it goes here.
  StopTicker(&App::fallbackTicker_);
  // A task that ran Destroy (the stop task) is waited for here, from the
  // thread that releases the App. Every task has then ended (but the
  // calling one, when the App is released on one of its own tasks): the
  // process's joiner joins their threads, the calling one once it has
  // returned.
  JoinTasks();
}

void App::startUploadRetention() {
  if (components_.uploadRetention) components_.uploadRetention->Start(Setup_->DataPath, ctx_.get_token());
}

void App::stopUploadRetention() {
  if (components_.uploadRetention) components_.uploadRetention->Stop();
}

void App::StartWebServers() {
  webServer_->Start();
  localWebServer_->Start();
}

std::string App::LocalWebUiUrl() const { return webServer_->LocalUIURL(); }

// ---------------------------------------------------------------- lifecycle

void App::Destroy() {
  // Only the first call stops the app.
  if (stopping_.exchange(true)) return;
  Step("destroy");
  // Cancel the one-to-one NAT reconciliation.
  if (components_.networkRules) components_.networkRules->CancelOneToOneNatReconciliation();
  Step("cancel-nat-reconciliation");
  // Shut the MQTT client down.
  if (components_.mqtt) components_.mqtt->Shutdown();
  Step("mqtt-shutdown");
  // Cancel the context and stop the fallback ticker.
  ctx_.request_stop();
  StopTicker(&App::fallbackTicker_);
  Step("cancel-context");
  // Wait for the update checks to end.
  // The update checks watch the context; their task is waited for with
  // the others below, their end here.
  if (updateChecksDone_) updateChecksDone_->wait(false);
  Step("update-checks-done");
  // Reset the network rules (the serving runtime only).
  if (components_.networkRules && bootstrapRuntime_) {
    components_.networkRules->ResetPortForwarding();
    components_.networkRules->ResetOneToOneNat();
    components_.networkRules->ResetGatewayRoutes();
  }
  Step("reset-network-rules");
  // Shut the VPN down.
  if (vpn_) vpn_->Shutdown();
  Step("vpn-shutdown");
  // Remove every WebRTC connection.
  if (webrtcManager_) webrtcManager_->RemoveAllConnections(Ok());
  Step("webrtc-remove-all");
  // Stop the upload retention (the serving runtime only).
  if (bootstrapRuntime_) stopUploadRetention();
  Step("upload-retention-stop");
  // Stop the web servers.
  if (webServer_) webServer_->Stop();
  if (localWebServer_) localWebServer_->Stop();
  Step("web-servers-stop");
  // Stop the discovery endpoint.
  if (UdpBroadcast_) UdpBroadcast_->Stop();
  Step("discovery-stop");
  // Close the access-control store.
  if (accessControl_) {
    if (auto st = accessControl_->Close(); !st) foundation::logger::Error(st.error());
  }
  Step("access-control-close");
  // Stop the discovery search.
  if (UdpBroadcast_) UdpBroadcast_->StopSearch();
  Step("search-stop");
  // The tasks of the core all watch the context: wait for them, so that
  // nothing of the object runs once the wait group is released.
  JoinTasks();
  Step("tasks-joined");
  // Last, release the wait group: Destroy may run on a task that outlives the object from here.
  Step("wait-group-done");
  if (wg_ != nullptr) wg_->Done();
}

bool App::StartTask(std::function<void()> fn, TaskLength length) {
  return StartTaskIn(tasks_, std::move(fn), length);
}

bool App::StartTaskIn(const std::shared_ptr<TaskGroup>& group, std::function<void()> fn, TaskLength length) {
  {
    std::lock_guard lock(group->mu);
    if (group->closed) return false;
    ++group->running;
  }
  auto body = [group, fn = std::move(fn)]() mutable {
    struct Leave {
      TaskGroup& g;
      ~Leave() {
        current_task_group = nullptr;
        std::lock_guard lock(g.mu);
        --g.running;
        g.cv.notify_all();
      }
    } leave{*group};
    current_task_group = group.get();
    // Declared after `leave`: what the task holds goes before the count
    // drops, so that a waiter finds nothing of it left.
    const std::function<void()> run = std::move(fn);
    run();
  };
  bool started = false;
  if (length == TaskLength::kFinite) started = context_.blocking().Post([body]() mutable { body(); });
  if (!started) started = Joiner().Start([body]() mutable { body(); });
  if (!started) {
    foundation::logger::Error("a task of the application core could not be started");
    std::lock_guard lock(group->mu);
    --group->running;
    group->cv.notify_all();
  }
  return started;
}

void App::WaitTasks(TaskGroup& group) {
  std::unique_lock lock(group.mu);
  group.closed = true;
  const int self = current_task_group == &group ? 1 : 0;
  group.cv.wait(lock, [&] { return group.running <= self; });
}

void App::JoinTasks() { WaitTasks(*tasks_); }

std::shared_ptr<void> App::HoldTask() {
  const std::shared_ptr<TaskGroup> group = tasks_;
  {
    std::lock_guard lock(group->mu);
    if (group->closed) return nullptr;
    ++group->running;
  }
  return std::shared_ptr<void>(group.get(), [group](void*) {
    std::lock_guard lock(group->mu);
    --group->running;
    group->cv.notify_all();
  });
}

void App::StartTicker(std::chrono::milliseconds period, std::function<void()> tick,
                      std::shared_ptr<Ticker> App::*slot) {
  auto ticker = std::make_shared<Ticker>(context_.io(), period, std::move(tick));
  std::shared_ptr<Ticker> previous;
  {
    std::lock_guard lock(tickersMu_);
    previous = std::exchange(this->*slot, ticker);
  }
  if (previous) previous->Stop();
  ticker->Start();
}

void App::StopTicker(std::shared_ptr<Ticker> App::*slot) {
  std::shared_ptr<Ticker> ticker;
  {
    std::lock_guard lock(tickersMu_);
    ticker = std::move(this->*slot);
  }
  if (ticker) ticker->Stop();
}

foundation::io_threads::ThreadJoiner& App::Joiner() const { return context_.threads(); }

void App::Step(std::string_view name) const {
  if (options_.onStep) options_.onStep(name);
}

TimePoint App::Now() const { return context_.clock().WallNow(); }

Result<std::string> App::RandomBytes(std::size_t n) const { return context_.random()(n); }

void App::InitDateAndTime() {
  if (clockStarted_.exchange(true)) return;
  StartTicker(
      options_.clockTick, [this] { BroadcastTime(); }, &App::clockTicker_);
}

void App::BroadcastTime() {
  const auto clients = webClientsSnapshot();
  if (clients.empty()) return;
  // The calendar time of the App's clock.
  const std::time_t now = std::chrono::system_clock::to_time_t(context_.clock().WallNow());
  const nlohmann::json message = {{"type", "time"}, {"dateAndTime", LocalDateAndTime(now)}};
  for (const auto& client : clients) client->AsyncWriteJSON(message, nullptr);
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

std::size_t App::AddWebClient(std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) {
  std::lock_guard lock(webClientsMu);
  webClients_->push_back(std::move(client));
  return webClients_->size();
}

std::size_t App::RemoveWebClient(const std::shared_ptr<foundation::safe_websocket::SafeWebSocket>& client) {
  std::lock_guard lock(webClientsMu);
  std::erase(*webClients_, client);
  return webClients_->size();
}

// ------------------------------------------------------------ free helpers

std::string DiscoveryPort(std::string_view setupPort, std::int32_t preferencePort) {
  if (preferencePort > 0) return std::to_string(preferencePort);
  return setupPort.empty() ? std::string(kDefaultDiscoveryPort) : std::string(setupPort);
}

}  // namespace lumora::app
