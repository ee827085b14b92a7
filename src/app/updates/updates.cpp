#include "app/updates/updates.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/utils/process.hpp"
#include "update/downloader/downloader.hpp"
#include "update/downloader/progress_bar.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/updateauth/updateauth.hpp"
#include "update/updatecompat/updatecompat.hpp"

namespace lumora::app::updates {

namespace asio = boost::asio;
namespace orchestration = update::orchestration;
namespace selfupdate = update::selfupdate;
namespace updatecheck = update::updatecheck;

Updates::Updates(const runtime_context::RuntimeContext& context, Config config)
    : context_(context), config_(std::move(config)), tasks_(context.threads()) {}

Result<std::unique_ptr<Updates>> Updates::New(const runtime_context::RuntimeContext& context, Config config) {
  std::unique_ptr<Updates> u(new Updates(context, std::move(config)));
  const Config& c = u->config_;

  std::string publicKey = c.publicKey;
  if (publicKey.empty()) {
    auto key = update::updateauth::PublicKey();
    if (!key) return Fail(std::move(key).error());
    publicKey = std::move(*key);
  }
  if (auto parsed = selfupdate::ParseUpdatePublicKey(publicKey); !parsed)
    return Fail(std::move(parsed).error());
  const std::string platform = c.platform.empty() ? selfupdate::UpdatePlatform() : c.platform;

  selfupdate::Config& sc = u->updaterConfig_;
  sc.Clock = context.sharedClock();
  sc.CurrentVersion = c.currentVersion;
  sc.Channel = selfupdate::Type(c.channel);
  sc.ApiURL = c.apiURL.empty() ? selfupdate::ReleaseApiURL() : c.apiURL;
  sc.Platform = platform;
  sc.PublicKey = std::move(publicKey);
  sc.Compatibility = c.compatibility
                         ? *c.compatibility
                         : selfupdate::CompatibilityPolicy{.Host = update::updatecompat::Current(platform),
                                                           .RequireMetadata = true};
  // The updater's own lines are not wanted in the log; the downloads'
  // progress goes to the log capture.
  sc.Logger = update::downloader::LineLogger{};
  sc.AutoRestart = false;
  sc.Downloader = std::make_shared<update::downloader::Config>();
  sc.Downloader->Clock = context.sharedClock();
  sc.Downloader->Pool = &context.blocking();
  sc.Downloader->CaFile = c.caFile;
  sc.Downloader->Logger = update::downloader::LineLogger{};
  sc.Downloader->ProgressBar =
      update::downloader::NewTerminalProgressBar(update::downloader::ProgressBarOptions{}, c.progressSink);
  if (!c.caFile.empty()) sc.MetadataHTTPClient = selfupdate::HTTPClient{.CaFile = c.caFile};

  u->updater_.emplace(c.executable.empty() ? selfupdate::SelfUpdate::New(sc)
                                           : selfupdate::SelfUpdate::NewForExecutable(sc, c.executable));
  orchestration::configureUpdaterTarget(&*u->updater_);
  u->updater_->SetContext(c.context);

  u->results_ = std::make_unique<update::updateresult::UpdateResults>(
      update::updateresult::UpdateResults::Config{.dataPath = c.dataPath,
                                                  .currentVersion = c.currentVersion,
                                                  .clock = &context.clock(),
                                                  .random = context.random()});

  foundation::utils::StopSignal* stop = &context.stopSignal();
  u->orchestrator_ = std::make_unique<orchestration::Orchestrator>(orchestration::Environment{
      .updater = &*u->updater_,
      .updaterConfigMu = &u->updaterConfigMu_,
      .results = u->results_.get(),
      .clock = &context.clock(),
      .launcher = &context.launcher(),
      .serviceExists = context.role().serviceInstalled,
      .fromService = context.role().fromService,
      .updateHelper = c.updateHelper,
      .dataPath = c.dataPath,
      .context = c.context,
      .helperConnectionId = c.helperConnectionId,
      .helperChannel = c.helperChannel,
      .helperVersion = c.helperVersion,
      .random = context.random(),
      .guardTimeoutSeconds = c.guardTimeoutSeconds,
      .probe = c.probe,
      .startPrivilegedUpdateHelper = c.startPrivilegedUpdateHelper,
      .prepareNightWardenThroughRPC = c.prepareNightWardenThroughRPC,
      .stopAndUninstallNightWarden = c.stopAndUninstallNightWarden,
      .notifyIntegrityViolation = c.notifyIntegrityViolation,
      .startService = c.startService,
      .restartService = c.restartService,
      .closeStop = [stop] { stop->Close(); },
      .reexecute = c.restartArguments.empty()
                       ? std::function<void(const std::filesystem::path&)>()
                       : [arguments = c.restartArguments](
                             const std::filesystem::path&
                                 executable) { update::selfupdate::Restart(executable, arguments); },
  });
  u->orchestrator_->installHooks();
  return u;
}

Updates::~Updates() {
  tasks_.Close();
  tasks_.Wait();
}

void Updates::initializeUpdateChecks() {
  tasks_.Start([this] { runUpdateChecks(config_.context); });
}

void Updates::runUpdateChecks(std::stop_token context) {
  std::shared_ptr<updatecheck::Checker> checker;
  {
    std::lock_guard lock(checkerMu_);
    if (!checker_) {
      checker_ = updatecheck::Checker::NewRuntime(updatecheck::CatalogueFetch(*updater_, updaterConfigMu_),
                                                  context_.sharedClock());
    }
    checker = checker_;
  }
  const updatecheck::PeriodicChecks checks{
      .checker = checker.get(),
      .executor = context_.io().get_executor(),
      .context = std::move(context),
      .interval = updatecheck::kCheckInterval,
      .clock = context_.sharedClock(),
      .log = [](std::string_view line) { foundation::logger::Info(line); },
      .refreshed =
          [this](const updatecheck::Snapshot&) {
            if (config_.refreshed) config_.refreshed();
          },
  };
  updatecheck::RunPeriodicChecks(checks);
}

void Updates::waitUpdateChecksDone() { tasks_.Wait(); }

asio::awaitable<updatecheck::Snapshot> Updates::checkUpdatesAvailable(std::stop_token context) {
  std::shared_ptr<updatecheck::Checker> checker;
  {
    std::lock_guard lock(checkerMu_);
    checker = checker_;
  }
  if (!checker) co_return updatecheck::Snapshot{};
  co_return co_await checker->Refresh(std::move(context));
}

updatecheck::Snapshot Updates::currentUpdates() const {
  std::lock_guard lock(checkerMu_);
  return checker_ ? checker_->Current() : updatecheck::Snapshot{};
}

std::unique_ptr<CatalogueUpdater> Updates::catalogueUpdater(std::stop_token context) {
  auto reader = std::make_unique<CatalogueUpdater>();
  std::shared_lock lock(updaterConfigMu_);
  reader->config = updater_->config();
  reader->updater.emplace(updater_->WithConfig(reader->config));
  reader->updater->SetContext(std::move(context));
  return reader;
}

void Updates::setChannel(std::string_view channel) {
  std::lock_guard update(updateMu());
  std::unique_lock settings(updaterConfigMu_);
  updater_->config().Channel = selfupdate::Type(std::string(channel));
}

Result<bool> Updates::UpdateVersion(std::string_view channel, std::string_view version,
                                    const orchestration::Orchestrator::Completion& done) {
  return orchestrator_->UpdateVersion(channel, version, done);
}

Result<bool> Updates::updateVersion(std::string_view channel, std::string_view version,
                                    std::int64_t connectionId,
                                    const orchestration::Orchestrator::Completion& done) {
  return orchestrator_->updateVersion(channel, version, connectionId, done);
}

orchestration::Orchestrator::Completion Updates::restartTask(std::function<void()> before,
                                                             std::chrono::milliseconds delay) {
  return [this, before = std::move(before), delay](selfupdate::SelfUpdate& updater) {
    selfupdate::SelfUpdate* target = &updater;
    tasks_.Start([this, before, delay, target] {
      foundation::logger::Info(kLogRestarting);
      if (before) before();
      context_.clock().SleepUntil(context_.clock().Now() + delay);
      orchestrator_->restartHook(*target);
    });
  };
}

}  // namespace lumora::app::updates
