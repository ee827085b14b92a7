#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/runtime_context/runtime_context.hpp"
#include "foundation/base/result.hpp"
#include "foundation/io_threads/task_group.hpp"
#include "update/orchestration/orchestration.hpp"
#include "update/selfupdate/compatibility.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/updatecheck/updatecheck.hpp"
#include "update/updateresult/updateresult.hpp"

// The runtime's self-update as the application core holds it: the one
// updater of the process and the lock over its settings, the cached update
// checks and their periodic task, the stored update results, and the
// orchestration every update goes through. The core's entries (the cloud
// requests, the web API, the local page, the command line) reach the
// update through here.
namespace lumora::app::updates {

inline constexpr std::string_view kLogRestarting = "Update installed, Preparing to restart";

// What the core brings besides the runtime context.
struct Config {
  // The running version, "major.minor.patch".
  std::string currentVersion;
  // The preferred channel (the "UPDATER_CHANNEL" preference); "stable" when
  // empty or not a channel.
  std::string channel;
  // The catalogue root, the update platform and the key releases are
  // signed with; this build's when empty.
  std::string apiURL;
  std::string platform;
  std::string publicKey;
  // This host's capabilities, with metadata required; this host's when
  // unset.
  std::optional<update::selfupdate::CompatibilityPolicy> compatibility;
  // Extra trusted CA certificates for the release server (PEM file).
  std::string caFile;
  // The running executable; the process's own when empty.
  std::filesystem::path executable;
  // The runtime data directory (empty without a setup record).
  std::string dataPath;
  // This process is the update helper, started with these values.
  bool updateHelper = false;
  std::int64_t helperConnectionId = 0;
  std::string helperChannel;
  std::string helperVersion;
  // Ends the checks and the downloads: the core's application context.
  std::stop_token context;
  // The downloads' progress bar writes here (the log capture).
  std::function<void(std::string_view)> progressSink;
  // Run after every periodic check unless the context has ended: the
  // device information goes to the browsers.
  std::function<void()> refreshed;
  // The post-restart guard's time limit in seconds.
  std::int64_t guardTimeoutSeconds = 120;
  // The privileged side, the daily reboot service, the integrity notice,
  // the system service and the stop of the process: see
  // update::orchestration::Environment.
  std::function<Status(std::string_view channel, std::string_view version, std::int64_t connectionId)>
      startPrivilegedUpdateHelper;
  std::function<Status()> prepareNightWardenThroughRPC;
  std::function<Status()> stopAndUninstallNightWarden;
  std::function<void(std::string_view channel, std::string_view version, const Status& error)>
      notifyIntegrityViolation;
  std::function<Status()> startService;
  std::function<Status()> restartService;
  // The argument list (program name first) a runtime outside the system
  // service restarts with after an install; the process's own when empty.
  std::vector<std::string> restartArguments;
  update::installpolicy::StagedProbe probe;  // the staged runtime's own probe when unset
};

// A private updater for one catalogue read: copies of the runtime's updater
// and of its settings, bound to the reader's context.
struct CatalogueUpdater {
  update::selfupdate::Config config;
  std::optional<update::selfupdate::SelfUpdate> updater;
};

class Updates {
 public:
  // Builds the updater (a key that does not load is an error: no release
  // could ever be installed), points it
  // at its install and installs the orchestration's hooks.
  static Result<std::unique_ptr<Updates>> New(const runtime_context::RuntimeContext& context, Config config);
  // Ends and waits for the periodic checks and the restart tasks; the
  // context given must have ended first.
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  update::selfupdate::SelfUpdate& updater() { return *updater_; }
  std::shared_mutex& updaterConfigMu() { return updaterConfigMu_; }
  std::mutex& updateMu() { return orchestrator_->updateMu(); }
  update::updateresult::UpdateResults& results() { return *results_; }
  update::orchestration::Orchestrator& orchestration() { return *orchestrator_; }

  // Creates the checker and starts the periodic checks: one at once, then
  // every 6 hours, until the context ends.
  void initializeUpdateChecks();
  // The same on the calling thread: returns when `context` ends.
  void runUpdateChecks(std::stop_token context);
  // Waits until the periodic checks have ended.
  void waitUpdateChecksDone();
  // A refreshed (or, within 30 s of the last attempt, the cached) snapshot;
  // an empty one before the checks are initialised.
  boost::asio::awaitable<update::updatecheck::Snapshot> checkUpdatesAvailable(std::stop_token context);
  // The cached snapshot as it is.
  update::updatecheck::Snapshot currentUpdates() const;
  std::unique_ptr<CatalogueUpdater> catalogueUpdater(std::stop_token context);

  // Takes the update lock, then the settings lock: a channel change waits
  // for a running update.
  void setChannel(std::string_view channel);

  // One whole update (update::orchestration::Orchestrator::updateVersion);
  // blocks until it ends.
  Result<bool> UpdateVersion(std::string_view channel, std::string_view version,
                             const update::orchestration::Orchestrator::Completion& done);
  Result<bool> updateVersion(std::string_view channel, std::string_view version, std::int64_t connectionId,
                             const update::orchestration::Orchestrator::Completion& done);
  // The completion of the web API's, the local page's and the cloud's
  // updates: a task that logs kLogRestarting, waits `delay` (half a second)
  // and runs the updater's restart hook; `before` runs first in it when
  // given (the local page tells its browsers).
  update::orchestration::Orchestrator::Completion restartTask(
      std::function<void()> before = {},
      std::chrono::milliseconds delay = update::orchestration::kRestartDelay);

 private:
  Updates(const runtime_context::RuntimeContext& context, Config config);

  runtime_context::RuntimeContext context_;
  Config config_;
  update::selfupdate::Config updaterConfig_;
  std::optional<update::selfupdate::SelfUpdate> updater_;
  std::shared_mutex updaterConfigMu_;
  std::unique_ptr<update::updateresult::UpdateResults> results_;
  std::unique_ptr<update::orchestration::Orchestrator> orchestrator_;
  mutable std::mutex checkerMu_;
  std::shared_ptr<update::updatecheck::Checker> checker_;  // guarded by checkerMu_; set once
  foundation::io_threads::TaskGroup tasks_;
};

}  // namespace lumora::app::updates
