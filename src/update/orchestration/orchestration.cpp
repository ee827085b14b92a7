#include "update/orchestration/orchestration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "update/appimage/appimage.hpp"
#include "update/appimage/appimage_update.hpp"
#include "update/guardprep/guardprep.hpp"
#include "update/installpolicy/operation.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/release.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/stagedprobe/stagedprobe.hpp"
#include "update/updatecheck/updatecheck.hpp"
#include "update/updateresult/updateresult.hpp"

namespace lumora::update::orchestration {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using foundation::text::QuoteText;
using foundation::text::TrimSpace;
using foundation::utils::CleanPath;

namespace {

Status AsStatus(Error error) { return Fail(std::move(error)); }

bool ValidChannel(std::string_view channel) {
  return channel == selfupdate::kChannelAlpha || channel == selfupdate::kChannelBeta ||
         channel == selfupdate::kChannelStable;
}

// The trimmed, cleaned path; empty stays empty.
std::string CleanTrimmed(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return {};
  return CleanPath(trimmed);
}

// Creates and removes a temporary file named `prefix` + random characters
// in `directory`: the directory takes new files.
bool CanCreateIn(const fs::path& directory, std::string_view prefix) {
  std::string name = (directory / (std::string(prefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

// Walks the tree under `path` in lexical order; true at the first entry
// this process could not replace.
bool EntryRequiresPrivilege(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return false;
  if (S_ISDIR(st.st_mode)) {
    if (!CanCreateIn(path, ".update-probe-")) return true;
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    if (ec) return true;
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      if (EntryRequiresPrivilege(child)) return true;
    }
    return false;
  }
  if (!S_ISREG(st.st_mode)) return false;
  return !updateTargetFileWritable(path);
}

// Runs `task` on a private io_context on this thread until it ends.
template <typename T>
T RunHere(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The guard stands down when it finds its token in the cancel file.
void CancelGuard(const guardprep::activeUpdateGuard& guard) {
  const int fd =
      ::open(guard.cancelPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string line = guard.token + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

Result<std::string> resolveUpdateChannel(std::string_view channel, std::string_view environment) {
  if (!channel.empty()) {
    if (!ValidChannel(channel))
      return Fail(fmt::format(fmt::runtime(kErrInvalidChannel), QuoteText(channel)));
    return std::string(channel);
  }
  const std::string_view requested = TrimSpace(environment);
  if (ValidChannel(requested)) return std::string(requested);
  return std::string();
}

std::string resolveUpdateVersion(std::string_view version, std::string_view environment) {
  const std::string_view trimmed = TrimSpace(version);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(TrimSpace(environment));
}

Status validateUpdateTargetExecutable(std::string_view path) {
  const std::string target = CleanTrimmed(path);
  if (target.empty()) return Fail(std::string(kErrTargetRequired));
  if (foundation::utils::IsTransientExecutable(target)) {
    return Fail(fmt::format(fmt::runtime(kErrTransientTarget), foundation::utils::BaseName(target),
                            foundation::utils::kEnvUpdateTargetExe));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return Fail(Error::FromErrno(fmt::format("stat {}", target), errno)
                    .Wrap("update target executable is not available"));
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format(fmt::runtime(kErrTargetIsDirectory), target));
  return Ok();
}

bool shouldUsePrivilegedUpdateHelper(bool serviceInstalled, std::string_view target, uid_t euid) {
  return !CleanTrimmed(target).empty() && serviceInstalled && euid != 0;
}

bool updateTargetFileWritable(const fs::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  if ((errno == ENOSYS || errno == EINVAL) && ::getuid() == ::geteuid() && ::getgid() == ::getegid()) {
    return ::access(path.c_str(), W_OK) == 0;
  }
  return false;
}

bool appImageUpdateTargetRequiresPrivilege(std::string_view target) {
  const std::string dir = foundation::utils::DirName(CleanTrimmed(target));
  return !CanCreateIn(dir, ".appimage-update-probe-");
}

bool updateTargetTreeRequiresPrivilege(std::string_view target, uid_t euid) {
  if (euid == 0) return false;
  const std::string cleaned = CleanTrimmed(target);
  if (cleaned.empty()) return false;
  const std::string dir = foundation::utils::DirName(cleaned);
  if (dir == "." || dir == "/") return false;
  const fs::path appImage = appimage::detectedAppImagePath();
  if (!appImage.empty() && CleanPath(appImage.string()) == cleaned) {
    return appImageUpdateTargetRequiresPrivilege(cleaned);
  }
  return EntryRequiresPrivilege(dir);
}

Error updateTargetRequiresElevationError(std::string_view target) {
  return Error(
      fmt::format(fmt::runtime(kErrRequiresElevation), foundation::utils::DirName(CleanTrimmed(target))));
}

Status discardPendingUpdateInstallPath(std::string_view executablePath, std::string_view stagingPath) {
  const std::string exe = CleanTrimmed(executablePath);
  const std::string staging = CleanTrimmed(stagingPath);
  if (exe.empty() || staging.empty()) return Ok();
  if (foundation::utils::BaseName(staging) != kStagingName) {
    return Fail(fmt::format(fmt::runtime(kErrUnexpectedStaging), QuoteText(staging)));
  }
  if (foundation::utils::DirName(staging) != foundation::utils::DirName(exe)) {
    return Fail(std::string(kErrStagingOutside));
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return Fail(Error(fmt::format("remove {}: {}", staging, ec.message()), ec));
  return Ok();
}

std::filesystem::path packagedUpdateTargetExecutable(std::string_view currentExecutable) {
  const std::string current = CleanTrimmed(currentExecutable);
  if (current.empty()) return {};
  return foundation::utils::JoinPath({foundation::utils::DirName(current), kPackagedExecutableName});
}

void configureUpdaterTargetPath(selfupdate::SelfUpdate* updater, std::string_view target) {
  if (updater == nullptr) return;
  const std::string cleaned = CleanTrimmed(target);
  if (cleaned.empty()) return;
  const std::string dir = foundation::utils::DirName(cleaned);
  updater->ExecutablePath = cleaned;
  updater->config().TmpNewPath = fs::path(dir) / kStagingName;
  updater->config().TmpOldPath = fs::path(dir) / kBackupName;
  updater->executableDir = dir;
  updater->executableName = foundation::utils::BaseName(cleaned);
}

void configureUpdaterTarget(selfupdate::SelfUpdate* updater) {
  if (updater == nullptr) return;
  if (std::string target = foundation::utils::UpdateTargetExecutable(); !target.empty()) {
    configureUpdaterTargetPath(updater, target);
    return;
  }
  if (const fs::path appImage = appimage::detectedAppImagePath(); !appImage.empty()) {
    configureUpdaterTargetPath(updater, appImage.string());
    return;
  }
  const std::string current = updater->ExecutablePath.string();
  if (!foundation::utils::IsTransientExecutable(current)) return;
  const fs::path packaged = packagedUpdateTargetExecutable(current);
  if (!packaged.empty() && packaged.string() != CleanTrimmed(current)) {
    configureUpdaterTargetPath(updater, packaged.string());
  }
}

Orchestrator::Orchestrator(Environment env) : env_(std::move(env)) {
  if (!env_.probe) {
    env_.probe = [launcher = env_.launcher](const fs::path& exe, const fs::path& staging) {
      return stagedprobe::validateStagedRuntimeCompatibility(*launcher, exe, staging);
    };
  }
  if (!env_.reexecute) env_.reexecute = [](const fs::path& exe) { selfupdate::Restart(exe); };
}

void Orchestrator::installHooks() {
  auto& config = env_.updater->config();
  config.BeforeInstallFunc = [this](selfupdate::SelfUpdate& updater) { beforeInstallHook(updater); };
  config.RestartFunc = [this](selfupdate::SelfUpdate& updater) { restartHook(updater); };
}

Result<bool> Orchestrator::UpdateVersion(std::string_view channel, std::string_view version,
                                         const Completion& done) {
  return updateVersion(channel, version, env_.helperConnectionId, done);
}

Result<bool> Orchestrator::updateVersion(std::string_view channel, std::string_view version,
                                         std::int64_t connectionId, const Completion& done) {
  std::lock_guard lock(updateMu_);
  return updateVersionLocked(channel, version, connectionId, done);
}

Result<bool> Orchestrator::updateVersionLocked(std::string_view channelArg, std::string_view versionArg,
                                               std::int64_t connectionId, const Completion& done) {
  auto resolved = resolveUpdateChannel(channelArg, env_.helperChannel);
  if (!resolved) return Fail(std::move(resolved).error());
  std::string channel = std::move(*resolved);
  const std::string version = resolveUpdateVersion(versionArg, env_.helperVersion);

  auto& results = *env_.results;
  // What was stored before this attempt, put back when there is nothing to
  // install: the last result then still tells the last real update.
  std::optional<updateresult::storedUpdateResult> before;
  {
    std::lock_guard resultLock(results.updateResultMu);
    if (auto stored = results.readStoredUpdateResultLocked()) before = std::move(*stored);
  }
  std::optional<updateresult::storedUpdateResult> pending =
      results.beginUpdateResult(channel, version, connectionId);
  std::optional<guardprep::activeUpdateGuard> guard;
  auto failed = [&](Error error) -> Result<bool> {
    if (guard) CancelGuard(*guard);
    results.finishUpdateResult(pending, updateresult::kStatusFailed, AsStatus(error));
    return Fail(std::move(error));
  };

  if (!version.empty() && channel.empty()) {
    return failed(Error(fmt::format(fmt::runtime(kErrChannelRequired), QuoteText(version))));
  }
  selfupdate::SelfUpdate& updater = *env_.updater;
  const std::string target = updater.ExecutablePath.string();
  if (Status valid = validateUpdateTargetExecutable(target); !valid) return failed(valid.error());

  if (!env_.updateHelper && shouldUsePrivilegedUpdateHelper(env_.serviceExists, target, env_.effectiveUid)) {
    if (Status started = env_.startPrivilegedUpdateHelper(channel, version, connectionId); !started) {
      return failed(started.error());
    }
    return true;
  }
  if (!env_.updateHelper && !env_.serviceExists &&
      updateTargetTreeRequiresPrivilege(target, env_.effectiveUid)) {
    return failed(updateTargetRequiresElevationError(target));
  }

  auto catalogue = RunHere(updatecheck::CatalogueFetch(updater, *env_.updaterConfigMu)(env_.context));
  selfupdate::Info release;
  bool found = false;
  if (channel.empty()) {
    auto [latestChannel, latest] = selfupdate::GetLatest(catalogue.values);
    channel = latestChannel;
  }
  if (auto it = catalogue.values.find(channel); it != catalogue.values.end()) {
    release = it->second;
    found = true;
  }
  if (!version.empty()) {
    release = selfupdate::Info{.version = version};
    found = true;
  }
  if (!found) {
    if (auto it = catalogue.errors.find(channel); it != catalogue.errors.end()) return failed(it->second);
    // No channel asked for and not one channel read: the catalogue failed,
    // which is not the same as nothing newer.
    if (channel.empty() && !catalogue.errors.empty()) {
      std::vector<std::string> channels;
      {
        std::shared_lock configLock(*env_.updaterConfigMu);
        channels = updater.getChannels();
      }
      const bool noneRead =
          std::ranges::all_of(channels, [&](const std::string& c) { return catalogue.errors.contains(c); });
      if (noneRead) return failed(catalogue.errors.at(channels.front()));
    }
    std::lock_guard resultLock(results.updateResultMu);
    if (before) {
      (void)results.writeStoredUpdateResultLocked(*before);
    } else if (auto path = results.updateResultPath()) {
      ::unlink(path->c_str());
    }
    return false;
  }
  if (!pending || pending->result.targetVersion != release.version) {
    pending = results.beginUpdateResult(channel, release.version, connectionId);
  }

  auto identity = guardprep::snapshotDeviceIdentity(env_.dataPath);
  if (!identity) return failed(std::move(identity).error());
  const guardprep::Environment guardEnv{.clock = *env_.clock,
                                        .launcher = *env_.launcher,
                                        .random = env_.random,
                                        .isAppImageTarget = appimage::isAppImageUpdateTarget,
                                        .bootIdPath = env_.bootIdPath,
                                        .timeoutSeconds = env_.guardTimeoutSeconds};
  auto prepared = guardprep::preparePostRestartUpdateGuard(
      guardEnv, env_.serviceExists, &updater, env_.dataPath, results.currentVersion(), release.version);
  if (!prepared) return failed(std::move(prepared).error());
  guard = std::move(*prepared);

  const guardprep::deviceIdentitySnapshot snapshot = *identity;
  auto identityUnchanged = [snapshot] { return snapshot.VerifyUnchanged(); };

  if (appimage::isAppImageUpdateTarget(updater)) {
    foundation::logger::Infof(kLogDownloadingAppImage, release.version, channel);
    std::string caFile;
    if (const auto& client = updater.config().MetadataHTTPClient) caFile = client->CaFile;
    const appimage::AppImageUpdateEnvironment appEnv{
        .launcher = *env_.launcher,
        .runBlocking = [](std::function<Status()> work) -> asio::awaitable<Status> { co_return work(); },
        .stop = env_.context,
        .caFile = caFile};
    auto installed = RunHere(appimage::runAppImageUpdateWithBackup(appEnv, &updater, channel, release.version,
                                                                   guard.has_value(), {identityUnchanged}));
    if (!installed) {
      Error error = std::move(installed).error();
      if (env_.notifyIntegrityViolation)
        env_.notifyIntegrityViolation(channel, release.version, AsStatus(error));
      return failed(std::move(error));
    }
    results.finishUpdateResult(pending, updateresult::kStatusInstalled);
    if (done) done(updater);
    return true;
  }

  prepareNightWardenForUpdate(env_.serviceExists);
  if (Status discarded = discardPendingUpdateInstallPath(target, updater.config().TmpNewPath.string());
      !discarded) {
    return failed(discarded.error());
  }
  foundation::logger::Infof(kLogDownloading, release.version, channel);
  std::vector<installpolicy::PostInstallCheck> checks = {
      [&updater] { return installpolicy::runPreparedUpdatePostInstallActions(&updater); }, identityUnchanged};
  installpolicy::SelfUpdateOutcome outcome =
      version.empty()
          ? RunHere(installpolicy::runSelfUpdate(&updater, channel, std::move(checks)))
          : RunHere(installpolicy::runSelfUpdateVersion(&updater, channel, version, std::move(checks)));
  if (!outcome.status) {
    Error error = outcome.status.error();
    if (env_.notifyIntegrityViolation) {
      env_.notifyIntegrityViolation(channel, version.empty() ? release.version : version, AsStatus(error));
    }
    return failed(std::move(error));
  }
  results.finishUpdateResult(pending, updateresult::kStatusInstalled);
  if (done) done(updater);
  return true;
}

void Orchestrator::beforeInstallHook(selfupdate::SelfUpdate& updater) {
  if (Status prepared = installpolicy::prepareUpdateInstall(&updater, env_.probe); !prepared) {
    updater.RejectInstall(prepared.error());
    return;
  }
  prepareNightWardenForUpdate(env_.serviceExists);
}

void Orchestrator::prepareNightWardenForUpdate(bool serviceInstalled) {
  if (serviceInstalled && !env_.updateHelper && env_.prepareNightWardenThroughRPC) {
    Status prepared = env_.prepareNightWardenThroughRPC();
    if (prepared) return;
    foundation::logger::Error(kLogNightWardenRPCFailed, prepared.error().message());
  }
  if (!env_.stopAndUninstallNightWarden) return;
  if (Status stopped = env_.stopAndUninstallNightWarden(); !stopped) {
    foundation::logger::Error(kLogNightWardenContinuing, stopped.error().message());
  }
}

Status Orchestrator::startServiceWithRetry(int attempts, std::chrono::nanoseconds pause) {
  attempts = std::max(attempts, 1);
  if (pause <= std::chrono::nanoseconds::zero()) pause = kServiceStartPause;
  Status last = Ok();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) env_.clock->SleepUntil(env_.clock->Now() + pause, env_.context);
    last = env_.startService();
    if (last) return Ok();
    if (foundation::text::ToLower(last.error().message()).find("already running") != std::string::npos) {
      return Ok();
    }
  }
  return last;
}

void Orchestrator::restartHook(selfupdate::SelfUpdate& updater) {
  if (!env_.serviceExists) {
    env_.reexecute(updater.ExecutablePath);
    return;
  }
  if (env_.updateHelper) {
    if (Status restarted = env_.restartService(); !restarted) {
      foundation::logger::Error(kLogRestartFailed, restarted.error().message());
    }
  } else if (!env_.fromService) {
    if (Status started = startServiceWithRetry(kServiceStartAttempts, kServiceStartPause); !started) {
      foundation::logger::Error(kLogRestartFailed, started.error().message());
    }
  }
  env_.closeStop();
}

}  // namespace lumora::update::orchestration
