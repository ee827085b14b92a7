// The service commands of the App over the real privileged RPC: endpoints of
// each scope are RPC servers of this process with the real operations, the
// helper starter is a stand-in that starts such an endpoint (or none), and
// the waits run on a fake clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "privileged/helper/helper.hpp"
#include "privileged/operations/client.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/registry.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/server.hpp"
#include "privileged/rpc/token.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
namespace ops = privileged::operations;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::app_fakes::FakeComponents;
using testing::app_fakes::OrderLog;
using testing::fake_clock::FakeClock;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

// Records the service actions; fails the one named in `failing`.
class RecordingServices final : public ops::ServiceManager {
 public:
  RecordingServices(OrderLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  Status Install() override { return Record("install"); }
  Status Uninstall() override { return Record("uninstall"); }
  Status Start() override { return Record("start"); }
  Status Stop() override { return Record("stop"); }
  std::vector<std::string> Actions() const { return log_->With(name_ + ":"); }
  std::string failing;

 private:
  Status Record(const std::string& action) {
    log_->Add(name_ + ":" + action);
    if (action == failing) return Fail(action + " failed");
    return Ok();
  }
  OrderLog* log_;
  std::string name_;
};

// A privileged endpoint of this process: the real operations of one serving
// process on the given port. Its end (after an acknowledged shutdown) closes
// its listener, unless it is told to keep answering.
class Endpoint {
 public:
  Endpoint(boost::asio::io_context& io, const std::string& port, ops::ServingProcess process,
           std::shared_ptr<ops::ServiceManager> services, OrderLog* log, bool endsOnShutdown = true)
      : state_(std::make_shared<State>()) {
    state_->log = log;
    state_->name = process.ScopeLabel();
    state_->endsOnShutdown = endsOnShutdown;
    auto registry = std::make_shared<privileged::rpc::Registry>();
    const Status registered =
        ops::RegisterServiceOperations(*registry, {.process = process,
                                                   .services = std::move(services),
                                                   .endProcess = [state = state_] { state->End(); },
                                                   .shutdownDelay = 1ms});
    EXPECT_TRUE(registered);
    auto server =
        privileged::rpc::Server::Start(io, pool_, port, privileged::rpc::CurrentAuthToken(), registry);
    EXPECT_TRUE(server) << server.error().message();
    if (server) server_ = std::move(server).value();
    std::lock_guard lock(state_->mu);
    state_->server = server_.get();
  }
  ~Endpoint() {
    {
      std::lock_guard lock(state_->mu);
      state_->server = nullptr;
    }
    server_.reset();
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  bool ok() const { return server_ != nullptr; }

 private:
  struct State {
    std::mutex mu;
    privileged::rpc::Server* server = nullptr;  // guarded by mu
    OrderLog* log = nullptr;
    std::string name;
    bool endsOnShutdown = true;
    void End() {
      std::lock_guard lock(mu);
      log->Add("end:" + name);
      if (endsOnShutdown && server != nullptr) (void)server->Stop();
    }
  };
  std::shared_ptr<State> state_;
  // The operations' pool, as a helper process has its own; outlives the
  // server.
  foundation::io_threads::BoundedBlockingPool pool_{4, 64};
  std::unique_ptr<privileged::rpc::Server> server_;
};

// The helper starter of the tests: writes the real token file, then starts
// an endpoint of `scope` on the port it was given, or nothing, or fails.
class StandInStarter final : public privileged::helper::Starter {
 public:
  enum class Mode { kServe, kNothing, kFail };

  StandInStarter(boost::asio::io_context& io, fs::path tmp, OrderLog* log,
                 std::shared_ptr<ops::ServiceManager> services)
      : io_(io), tmp_(std::move(tmp)), log_(log), services_(std::move(services)) {}

  Result<privileged::helper::TokenFile> Start(std::string_view scope,
                                              const privileged::helper::StartConfig& config) override {
    log_->Add("start:" + std::string(scope) + ":" + config.Port);
    if (mode == Mode::kFail) return Fail(std::string(privileged::helper::kErrNoElevationTool));
    auto token = privileged::helper::createRPCTokenFile(tmp_);
    if (!token) return std::move(token).error();
    tokenDirs.push_back(token->dir());
    if (mode == Mode::kServe) {
      started = std::make_unique<Endpoint>(io_, config.Port, ops::ServingProcess::Helper(serveScope),
                                           services_, log_);
      if (!started->ok()) return Fail("the stand-in helper could not listen");
    }
    return token;
  }

  Mode mode = Mode::kServe;
  std::string serveScope{ops::kScopeService};
  std::unique_ptr<Endpoint> started;
  std::vector<fs::path> tokenDirs;

 private:
  boost::asio::io_context& io_;
  fs::path tmp_;
  OrderLog* log_;
  std::shared_ptr<ops::ServiceManager> services_;
};

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_support::InitLogger();
    auto port = privileged::rpc::AvailableLoopbackPort();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    privileged::rpc::SetPort(port_);
    fs::create_directories(tmp_);
  }

  void TearDown() override {
    if (app_) app_->Destroy();
    app_.reset();
    running_.reset();
    starter_->started.reset();
    executors_.Stop();
  }

  void Make() {
    auto setup = std::make_shared<foundation::setup::Setup>(dir_.File(".setup.env"), dir_.str());
    setup->DataPath = dir_.str();
    setup->SslEnabled = false;
    auto preferences = std::make_shared<foundation::preferences::Preferences>();
    preferences->fileName = dir_.File(".preferences.env");
    Components c = fakes_.Make();
    context_.UseExecutors(&executors_);
    c.serviceManager = local_;
    c.privilegedHelperStarter = starter_;
    c.processElevated = [this] { return elevated_; };
    Options options;
    options.installLogCapture = false;
    context_.clock = clock_;
    context_.records = {
        .application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup,
        .preferences = preferences,
        .device = std::make_shared<foundation::device::Device>(dir_.File(".device.env")),
        .features = std::make_shared<foundation::features::Features>(dir_.File(".features.env")),
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = fromService_, .serving = false};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), options);
    ASSERT_TRUE(made) << made.error().message();
    app_ = std::move(made).value();
  }

  // An endpoint already running on the RPC port.
  void Running(ops::ServingProcess process, bool endsOnShutdown = true) {
    running_ =
        std::make_unique<Endpoint>(helperIo_.io(), port_, process, helperServices_, &log_, endsOnShutdown);
    ASSERT_TRUE(running_->ok());
  }

  Status Install() {
    return app_->runServiceCommandWithElevation("install", [this] { return app_->installServiceLocally(); });
  }

  bool Answers() { return static_cast<bool>(ops::PrivilegedPing(helperIo_.io(), 5s)); }

  // Every token directory the stand-in starter made is gone.
  bool TokenDirsGone() const {
    for (const fs::path& dir : starter_->tokenDirs) {
      if (fs::exists(dir)) return false;
    }
    return true;
  }

  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  std::string port_;
  // No token until the App makes one, as in a runtime that has not used the
  // privileged RPC yet.
  ScopedEnv token_{privileged::rpc::kEnvToken, nullptr};
  ScopedEnv rpcSwitch_{foundation::utils::kEnvPrivilegedRPC, nullptr};
  OrderLog log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  foundation::io_threads::IoThreads helperIo_{2};
  executors::Executors executors_{{.ioThreads = 2, .blockingThreads = 2, .blockingQueue = 16}};
  std::shared_ptr<RecordingServices> local_ = std::make_shared<RecordingServices>(&log_, "local");
  std::shared_ptr<RecordingServices> helperServices_ =
      std::make_shared<RecordingServices>(&log_, "privileged");
  std::shared_ptr<StandInStarter> starter_ =
      std::make_shared<StandInStarter>(helperIo_.io(), tmp_, &log_, helperServices_);
  FakeComponents fakes_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  bool elevated_ = false;
  bool fromService_ = false;
  std::unique_ptr<Endpoint> running_;
  std::shared_ptr<App> app_;
};

TEST_F(ServiceCommands, AReachableServiceEndpointRunsTheCommandAndNoHelperStarts) {
  const ops::ServingProcess cases[] = {ops::ServingProcess::Supervisor(),
                                       ops::ServingProcess::Helper("service")};
  ScopedEnv token(privileged::rpc::kEnvToken, std::string(64, 'a').c_str());
  Make();
  for (const ops::ServingProcess& process : cases) {
    SCOPED_TRACE(process.ScopeLabel());
    Running(process);
    const std::size_t before = helperServices_->Actions().size();
    ASSERT_TRUE(Install());
    EXPECT_EQ(helperServices_->Actions().size(), before + 1);
    EXPECT_EQ(helperServices_->Actions().back(), "privileged:install");
    EXPECT_TRUE(Answers()) << "an endpoint this call did not start keeps running";
    running_.reset();
  }
  EXPECT_THAT(log_.With("start:"), IsEmpty());
  EXPECT_THAT(local_->Actions(), IsEmpty());
}

TEST_F(ServiceCommands, AStandaloneRuntimeStartsOneServiceHelperForTheCommandAndStopsIt) {
  Make();
  LogCapture logs;
  ASSERT_TRUE(
      app_->runServiceCommandWithElevation("uninstall", [this] { return app_->uninstallServiceLocally(); }));
  // The helper ends a moment after it acknowledged its shutdown.
  ASSERT_TRUE(Eventually([&] { return log_.With("end:").size() == 1; }, Scaled(5s)));
  EXPECT_THAT(log_.Entries(), ElementsAre("start:service:" + port_, "privileged:uninstall", "end:service"));
  EXPECT_FALSE(privileged::rpc::CurrentAuthToken().empty()) << "the App made the token it handed over";
  EXPECT_TRUE(Eventually([&] { return !Answers(); }, Scaled(5s))) << "the helper lived for the one command";
  EXPECT_TRUE(TokenDirsGone());
  EXPECT_EQ(logs.Count("falling back"), 0);
}

TEST_F(ServiceCommands, AHelperOfAnotherScopeIsStoppedBeforeTheServiceHelperStarts) {
  ScopedEnv token(privileged::rpc::kEnvToken, std::string(64, 'b').c_str());
  Running(ops::ServingProcess::Helper("system"));
  Make();
  LogCapture logs;
  ASSERT_TRUE(Install());
  ASSERT_TRUE(Eventually([&] { return log_.With("end:").size() == 2; }, Scaled(5s)));
  EXPECT_THAT(log_.Entries(),
              ElementsAre("end:system", "start:service:" + port_, "privileged:install", "end:service"));
  EXPECT_TRUE(logs.HasLine(
      "info",
      "Stopping privileged RPC helper with incompatible scope \"system\" before starting service helper"))
      << logs.Text();
}

TEST_F(ServiceCommands, AHelperThatNeverAnswersFallsBackAfterTwentySecondsOfTheClock) {
  starter_->mode = StandInStarter::Mode::kNothing;
  Make();
  LogCapture logs;
  const auto realStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(Install());
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, Scaled(15s)) << "the 20 s pass on the fake clock";
  EXPECT_GE(clock_->Elapsed(), 19s);
  EXPECT_LE(clock_->Elapsed(), 20s);
  const std::vector<std::chrono::nanoseconds> sleeps = clock_->Sleeps();
  ASSERT_GE(sleeps.size(), 60u);
  for (const auto sleep : sleeps) EXPECT_LE(sleep, 300ms);

  EXPECT_THAT(local_->Actions(), ElementsAre("local:install", "local:start"));
  EXPECT_TRUE(logs.Count("Privileged service helper unavailable: service privileged helper unavailable: ") ==
              1)
      << logs.Text();
  EXPECT_TRUE(
      logs.HasLine("info",
                   "Privileged service command unavailable, falling back to local install: privileged RPC "
                   "token is not available"))
      << logs.Text();
  EXPECT_TRUE(TokenDirsGone()) << "a token no helper adopted is removed";
}

TEST_F(ServiceCommands, EveryFailedPrivilegedPathEndsInTheFallbackOrItsError) {
  struct Case {
    const char* name;
    StandInStarter::Mode mode;
    const char* serveScope;
    bool withFallback;
    const char* failing;   // the local action that fails, or ""
    const char* logged;    // the helper failure logged
    const char* returned;  // null: success
  };
  const Case cases[] = {
      {"no elevation tool", StandInStarter::Mode::kFail, "service", true, "",
       "Privileged service helper unavailable: no elevation tool available (pkexec, gksudo or sudo)",
       nullptr},
      {"a helper of the wrong scope", StandInStarter::Mode::kServe, "system", true, "",
       "Privileged service helper unavailable: privileged RPC endpoint has scope \"system\", want service",
       nullptr},
      {"a failing fallback", StandInStarter::Mode::kFail, "service", true, "start", nullptr, "start failed"},
      {"no fallback", StandInStarter::Mode::kFail, "service", false, "", nullptr,
       "privileged RPC token is not available"},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv token(privileged::rpc::kEnvToken, nullptr);
    starter_->mode = c.mode;
    starter_->serveScope = c.serveScope;
    local_->failing = c.failing;
    LogCapture logs;
    const Status done = app_->runServiceCommandWithElevation(
        "install", c.withFallback ? std::function<Status()>([this] { return app_->installServiceLocally(); })
                                  : std::function<Status()>());
    if (c.returned == nullptr) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.returned);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(logs.HasLine("info", c.logged)) << logs.Text();
    }
    EXPECT_EQ(logs.Count("falling back to local install"), c.withFallback ? 1 : 0);
    EXPECT_THAT(helperServices_->Actions(), IsEmpty()) << "nothing ran through a helper";
    if (starter_->started) {
      EXPECT_TRUE(Eventually([&] { return !log_.With("end:").empty(); }, Scaled(5s)));
    }
    starter_->started.reset();
  }
  EXPECT_THAT(log_.With("end:"), ElementsAre("end:system"))
      << "the wrong helper was started here, so stopped";
}

TEST_F(ServiceCommands, ARootOrServiceRuntimeNeverStartsAHelper) {
  struct Case {
    const char* name;
    bool elevated;
    bool fromService;
    const char* rpcSwitch;
  };
  const Case cases[] = {
      {"root", true, false, nullptr},
      {"agent of the service", false, true, nullptr},
      {"privileged RPC switch", false, false, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    elevated_ = c.elevated;
    fromService_ = c.fromService;
    ScopedEnv rpc(foundation::utils::kEnvPrivilegedRPC, c.rpcSwitch);
    Make();
    ASSERT_TRUE(Install());
    app_->Destroy();
    app_.reset();
  }
  EXPECT_THAT(log_.With("start:"), IsEmpty());
  EXPECT_EQ(local_->Actions().size(), 6u);
}

TEST_F(ServiceCommands, AnIncompatibleHelperThatKeepsAnsweringIsWaitedForAtMostFiveSeconds) {
  ScopedEnv token(privileged::rpc::kEnvToken, std::string(64, 'c').c_str());
  Running(ops::ServingProcess::Helper("vpn-driver"), /*endsOnShutdown=*/false);
  starter_->mode = StandInStarter::Mode::kNothing;
  Make();
  LogCapture logs;
  ASSERT_TRUE(Install());
  // 5 s of 150 ms pings, then the start; the helper found on the port then
  // still has the wrong scope, which ends the wait for it at once.
  EXPECT_GE(clock_->Elapsed(), 4800ms);
  EXPECT_LE(clock_->Elapsed(), 5s);
  EXPECT_THAT(log_.With("start:"), ElementsAre("start:service:" + port_));
  EXPECT_TRUE(
      logs.HasLine("info",
                   "Privileged service helper unavailable: privileged RPC endpoint has scope \"vpn-driver\", "
                   "want service"))
      << logs.Text();
  EXPECT_THAT(local_->Actions(), ElementsAre("local:install", "local:start"));
}

TEST_F(ServiceCommands, TheLocalFallbacksRunBothActionsInOrderAndStopAtTheFirstFailure) {
  Make();
  ASSERT_TRUE(app_->installServiceLocally());
  ASSERT_TRUE(app_->uninstallServiceLocally());
  EXPECT_THAT(local_->Actions(),
              ElementsAre("local:install", "local:start", "local:uninstall", "local:stop"));
  local_->failing = "uninstall";
  const Status failed = app_->uninstallServiceLocally();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "uninstall failed");
  EXPECT_EQ(local_->Actions().back(), "local:uninstall") << "no stop after a failed removal";
  app_->Destroy();
  app_.reset();

  local_ = nullptr;
  Make();
  const Status none = app_->installServiceLocally();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), ops::kErrNoServiceManager);
}

}  // namespace
}  // namespace lumora::app
