#include "app/composition/runtime_updater.hpp"

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/updates/updates.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "nightwarden/installer/installer.hpp"
#include "privileged/operations/client.hpp"
#include "privileged/operations/operations.hpp"

namespace lumora::app::composition {

namespace {

namespace asio = boost::asio;
namespace selfupdate = update::selfupdate;
namespace updatecheck = update::updatecheck;
namespace updateresult = update::updateresult;

// Runs `task` on the io_context and waits for it: the callers are tasks and
// pool jobs, never io threads.
template <typename T>
T Wait(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

std::optional<std::string> TimeText(const std::optional<foundation::clock::WallTime>& t) {
  if (!t) return std::nullopt;
  return foundation::clock::FormatRFC3339(*t);
}

app::UpdateCheckSnapshot ToPort(const updatecheck::Snapshot& s) {
  app::UpdateCheckSnapshot out;
  for (const auto& [channel, info] : s.Available) out.available[channel] = app::ReleaseInfo{info.version};
  out.errors = s.Errors;
  out.status = app::UpdateCheckStatus{.automaticChecks = s.Status.AutomaticChecks,
                                      .intervalSeconds = s.Status.IntervalSeconds,
                                      .checking = s.Status.Checking,
                                      .lastAttemptAt = TimeText(s.Status.LastAttemptAt),
                                      .lastSuccessAt = TimeText(s.Status.LastSuccessAt),
                                      .errorCode = s.Status.ErrorCode,
                                      .failedChannels = s.Status.FailedChannels};
  return out;
}

app::UpdateResult ToPort(const updateresult::UpdateResult& r) {
  return app::UpdateResult{.id = r.id,
                           .status = r.status,
                           .code = r.code,
                           .message = r.message,
                           .channel = r.channel,
                           .fromVersion = r.fromVersion,
                           .targetVersion = r.targetVersion,
                           .timestamp = r.timestamp};
}

class RuntimeUpdater final : public app::Updater {
 public:
  RuntimeUpdater(const runtime_context::RuntimeContext& context, app::UpdaterConfig config,
                 std::shared_ptr<privileged::operations::ServiceManager> services,
                 std::vector<std::string> restartArguments, UpdateSettings settings)
      : context_(context),
        config_(std::move(config)),
        services_(std::move(services)),
        restartArguments_(std::move(restartArguments)),
        settings_(std::move(settings)) {}

  Status Build() {
    updates::Config c{
        .currentVersion = config_.CurrentVersion,
        .channel = config_.Channel,
        .apiURL = settings_.apiURL,
        .dataPath = context_.setup() ? context_.setup()->DataPath : std::string(),
        .updateHelper = foundation::utils::IsUpdateHelperProcess(),
        .helperConnectionId = foundation::utils::UpdateRequestedConnectionID(),
        .helperChannel = foundation::utils::UpdateRequestedChannel(),
        .helperVersion = foundation::utils::UpdateRequestedVersion(),
        .context = context_.stopToken(),
        .restartArguments = restartArguments_,
    };
    if (settings_.guardTimeoutSeconds > 0) c.guardTimeoutSeconds = settings_.guardTimeoutSeconds;
    if (config_.progressWriter) {
      c.progressSink = [writer = config_.progressWriter](std::string_view text) { writer->Write(text); };
    }
    c.startPrivilegedUpdateHelper = [this](std::string_view channel, std::string_view version,
                                           std::int64_t connectionId) -> Status {
      if (!config_.startPrivilegedUpdateHelper)
        return Fail(std::string("the service's update helper is not reachable"));
      return config_.startPrivilegedUpdateHelper(updates_->updater().ExecutablePath.string(), channel,
                                                 version, connectionId);
    };
    c.prepareNightWardenThroughRPC = [this] {
      return privileged::operations::PrivilegedNightWardenPrepareForUpdate(context_.io());
    };
    c.stopAndUninstallNightWarden = [] { return nightwarden::installer::stopAndUninstall(); };
    c.notifyIntegrityViolation = config_.notifyIntegrityViolation;
    c.refreshed = config_.refreshed;
    // The system service, as this process may drive it (root: the update
    // helper; a runtime outside the service after its own update).
    c.startService = [services = services_]() -> Status {
      if (!services) return Fail(std::string(privileged::operations::kErrNoServiceManager));
      return services->Start();
    };
    c.restartService = [services = services_]() -> Status {
      if (!services) return Fail(std::string(privileged::operations::kErrNoServiceManager));
      (void)services->Stop();
      return services->Start();
    };
    auto built = updates::Updates::New(context_, std::move(c));
    if (!built) return Fail(std::move(built).error());
    updates_ = std::move(*built);
    return Ok();
  }

  void RunUpdateChecks(std::stop_token ctx) override { updates_->runUpdateChecks(std::move(ctx)); }

  app::UpdateCheckSnapshot CheckUpdatesAvailable(std::stop_token ctx) override {
    return ToPort(Wait(context_.io(), updates_->checkUpdatesAvailable(std::move(ctx))));
  }

  app::UpdateCheckSnapshot CurrentSnapshot() override { return ToPort(updates_->currentUpdates()); }

  std::optional<app::UpdateResult> LatestResult() override {
    auto latest = updates_->results().latestUpdateResult();
    if (!latest) return std::nullopt;
    return ToPort(*latest);
  }

  app::HostCapabilities Compatibility() override {
    std::shared_lock lock(updates_->updaterConfigMu());
    const auto& policy = updates_->updater().config().Compatibility;
    if (!policy) return {};
    const selfupdate::HostCapabilities& h = policy->Host;
    return app::HostCapabilities{.os = h.OS,
                                 .arch = h.Arch,
                                 .variant = h.Variant,
                                 .libcFamily = h.LibcFamily,
                                 .libcVersion = h.LibcVersion,
                                 .osVersion = h.OSVersion,
                                 .updateGuardProtocol = h.UpdateGuardProtocol};
  }

  void SetChannel(const std::string& channel) override { updates_->setChannel(channel); }

  app::ReleaseLists GetReleases(std::stop_token ctx) override {
    auto reader = updates_->catalogueUpdater(std::move(ctx));
    const auto found = Wait(context_.io(), reader->updater->GetReleases());
    app::ReleaseLists out;
    for (const auto& [channel, infos] : found.values) {
      auto& list = out.releases[channel];
      for (const auto& info : infos) list.push_back(app::ReleaseInfo{info.version});
    }
    out.errors = found.errors;
    return out;
  }

  app::LatestReleaseList LatestReleases(std::stop_token ctx) override {
    auto reader = updates_->catalogueUpdater(std::move(ctx));
    const auto found = Wait(context_.io(), reader->updater->GetLatestReleases());
    app::LatestReleaseList out;
    for (const auto& [channel, info] : found.values) out.releases[channel] = app::ReleaseInfo{info.version};
    out.errors = found.errors;
    return out;
  }

  app::UpdateResult PublicFailure(const Error& err) override {
    return ToPort(updates_->results().publicUpdateFailure(Fail(err)));
  }

  std::pair<std::string, app::ReleaseInfo> GetLatest(
      const std::map<std::string, app::ReleaseInfo>& releases) override {
    std::map<std::string, selfupdate::Info> infos;
    for (const auto& [channel, release] : releases)
      infos[channel] = selfupdate::Info{.version = release.Version};
    auto [channel, info] = selfupdate::GetLatest(infos);
    return {channel, app::ReleaseInfo{info.version}};
  }

  Result<bool> UpdateVersion(const std::string& channel, const std::string& version,
                             std::int64_t connectionID, std::function<void()> postInstall) override {
    return updates_->updateVersion(channel, version, connectionID, [postInstall](selfupdate::SelfUpdate&) {
      if (postInstall) postInstall();
    });
  }

  void ManageUpdateError(std::int64_t connectionID, const Error& err) override {
    if (!config_.report) return;
    updates_->results().manageUpdateError(connectionID, Fail(err), config_.report);
  }

  void MonitorUpdateResult(std::int64_t connectionID, std::stop_token ctx) override {
    if (connectionID <= 0 || !config_.report) return;
    using Step = updateresult::UpdateResults::MonitorStep;
    foundation::clock::Clock& clock = context_.clock();
    const auto until = clock.Now() + updateresult::UpdateResults::kMonitorFor;
    while (clock.Now() < until) {
      if (!clock.SleepUntil(clock.Now() + updateresult::UpdateResults::kMonitorEvery, ctx)) return;
      switch (updates_->results().monitorUpdateResultStep(connectionID)) {
        case Step::kWait:
          break;
        case Step::kReport:
          updates_->results().reportStoredUpdateFailure(config_.report, ctx);
          return;
        case Step::kDone:
          return;
      }
    }
  }

  void Restart() override { updates_->orchestration().restartHook(updates_->updater()); }

  void ReportStoredUpdateFailure() override {
    if (!config_.report) return;
    updates_->results().reportStoredUpdateFailure(config_.report, context_.stopToken());
  }

 private:
  runtime_context::RuntimeContext context_;
  app::UpdaterConfig config_;
  std::shared_ptr<privileged::operations::ServiceManager> services_;
  std::vector<std::string> restartArguments_;
  UpdateSettings settings_;
  std::unique_ptr<updates::Updates> updates_;
};

}  // namespace

Result<std::shared_ptr<app::Updater>> NewRuntimeUpdater(
    const runtime_context::RuntimeContext& context, const app::UpdaterConfig& config,
    std::shared_ptr<privileged::operations::ServiceManager> services,
    std::vector<std::string> restartArguments, const UpdateSettings& settings) {
  auto updater = std::make_shared<RuntimeUpdater>(context, config, std::move(services),
                                                  std::move(restartArguments), settings);
  if (Status built = updater->Build(); !built) return Fail(std::move(built).error());
  return std::shared_ptr<app::Updater>(std::move(updater));
}

}  // namespace lumora::app::composition
