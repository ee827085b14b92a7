// The install half of the updater: download and verification of a release
// artifact, its staging directory and the install over the executable's
// directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/text/text.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/selfupdate.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumora::update::selfupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool ValidChannel(std::string_view channel) {
  return channel == kChannelAlpha || channel == kChannelBeta || channel == kChannelStable;
}

Error ChannelNotFound() { return Error(std::string(kErrChannelNotFound)); }

// A line of the process's standard log.
void StandardLog(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Status RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(Error(fmt::format("remove {}: {}", path.string(), ec.message()), ec));
  return Ok();
}

std::string Normal(const fs::path& p) {
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Status SelfUpdate::discardStaging() {
  staged_ = false;
  if (config_->TmpNewPath.empty()) return Ok();
  return RemoveAll(config_->TmpNewPath);
}

Status SelfUpdate::canUpdate() {
  if (ExecutablePath.empty() || executableDir.empty() || config_->TmpNewPath.empty() ||
      config_->TmpOldPath.empty())
    return Fail(Error(std::string(kErrNoUpdateTarget)));
  const fs::path probe = executableDir / ("." + executableName + ".new");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", probe.string()), errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return Ok();
}

asio::awaitable<Result<std::string>> SelfUpdate::fetchBin(std::string channel, Info info) {
  downloader::Config settings = config_->Downloader ? *config_->Downloader : downloader::Config{};
  if (!settings.Logger) settings.Logger = config_->Logger;
  if (!settings.Clock) settings.Clock = config_->Clock;
  auto fetcher = downloader::Downloader::Create(settings);
  fetcher.SetContext(context_);
  co_return co_await fetcher.ToBytes(channelBaseURL(channel) + "/" + info.path);
}

asio::awaitable<Result<std::string>> SelfUpdate::fetchAndVerifyFullBin(std::string channel, Info info) {
  auto bytes = co_await fetchBin(channel, info);
  if (!bytes) co_return bytes;
  if (!verifySha(*bytes, info.sha256)) co_return Error(std::string(kErrHashMismatch));
  if (!verifySignature(config_->PublicKey, *bytes, info.signature))
    co_return Error(std::string(kErrSignatureMismatch));
  co_return bytes;
}

asio::awaitable<Status> SelfUpdate::download(std::string channel, Info info) {
  config_->BeforeDownloadFunc(*this);
  auto bytes = co_await fetchAndVerifyFullBin(channel, info);
  if (!bytes) {
    if (bytes.error().message() == kErrHashMismatch) {
      StandardLog(kLogHashMismatch);
    } else {
      StandardLog(fmt::format(fmt::runtime(kLogFetchFailed), bytes.error().message()));
    }
    co_return Fail(bytes.error());
  }
  co_return Unzip(*bytes, config_->TmpNewPath);
}

Status SelfUpdate::install() {
  rejection_.reset();
  config_->BeforeInstallFunc(*this);
  if (rejection_) {
    Error reason = std::move(*rejection_);
    rejection_.reset();
    return Fail(std::move(reason));
  }
  staged_ = false;
  const fs::path& staging = config_->TmpNewPath;
  const fs::path& backup = config_->TmpOldPath;
  if (auto st = RemoveAll(backup); !st) return st;

  const std::string staging_key = Normal(staging);
  const std::string backup_key = Normal(backup);
  CopyRules to_backup;
  to_backup.skip = [&](const fs::path& source) {
    const std::string key = Normal(source);
    return key == staging_key || key == backup_key;
  };
  to_backup.link = [&](const fs::path& link, const fs::path& target) {
    if (LinkPointsInside(link, target, executableDir)) return CopyChoice::kCopy;
    Printf(std::source_location::current(), "not backing up {}: its link leads outside the install directory",
           link.string());
    return CopyChoice::kSkip;
  };
  if (auto st = CopyTree(executableDir, backup, to_backup); !st) return st;

  const std::string staged_executable = Normal(staging / executableName);
  CopyRules to_install;
  to_install.skip = [&](const fs::path& source) { return Normal(source) == staged_executable; };
  if (auto st = CopyTree(staging, executableDir, to_install); !st) return st;

  auto [swap, undo] = ReplaceInExecution(staging / executableName, ExecutablePath);
  if (!swap && !undo)
    return Fail(Error(
        fmt::format(fmt::runtime(kErrUpdateAndRecovery), swap.error().message(), undo.error().message())));
  if (!swap) return swap;

  if (auto st = RemoveAll(staging); !st) return st;
  const fs::path flag = executableDir / kUpdatedFlag;
  int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", flag.string()), errno));
  ::close(fd);
  if (config_->AutoRestart && config_->RestartFunc) config_->RestartFunc(*this);
  return Ok();
}

asio::awaitable<Result<Info>> SelfUpdate::updateInfo(std::string channel, Info info) {
  if (info.version.empty()) co_return Info{};
  const CompatibilityPolicy* policy = config_->Compatibility ? &*config_->Compatibility : nullptr;
  if (auto st = info.CheckCompatibility(policy); !st) co_return Fail(st.error());
  if (!config_->PublicKey.empty() && info.signature.empty()) co_return Error(std::string(kErrNoSignature));
  if (auto st = co_await download(channel, info); !st) co_return Fail(st.error());
  if (auto st = install(); !st) co_return Fail(st.error());
  co_return info;
}

asio::awaitable<Result<Info>> SelfUpdate::update(std::string channel) {
  auto latest = co_await fetchCompatibleLatest(getChannels());
  if (auto failed = latest.errors.find(channel); failed != latest.errors.end())
    co_return Fail(failed->second);
  auto pick = latest.values.find(channel);
  if (pick == latest.values.end()) co_return ChannelNotFound();
  if (pick->second.version.empty()) co_return Info{};
  if (!config_->PublicKey.empty() && pick->second.signature.empty())
    co_return Error(std::string(kErrNoSignature));
  co_return co_await updateInfo(channel, pick->second);
}

asio::awaitable<Result<Info>> SelfUpdate::Run(std::string channel) {
  if (config_->CurrentVersion == kDevelopmentVersion) co_return Info{};
  if (auto st = canUpdate(); !st) co_return Fail(st.error());
  if (auto st = discardStaging(); !st) co_return Fail(st.error());
  co_return co_await update(channel);
}

asio::awaitable<Result<Info>> SelfUpdate::RunVersion(std::string channel, std::string version) {
  version = std::string(foundation::text::TrimSpace(version));
  if (version.empty()) co_return co_await Run(channel);
  if (!ValidChannel(channel)) co_return ChannelNotFound();
  if (config_->CurrentVersion == kDevelopmentVersion) co_return Info{};
  if (auto st = canUpdate(); !st) co_return Fail(st.error());
  if (auto st = discardStaging(); !st) co_return Fail(st.error());
  auto record = co_await fetchVersionInfo(channel, version);
  if (!record) co_return record;
  if (record->version != version)
    co_return Error(fmt::format(fmt::runtime(kErrVersionMismatch), version, record->version));
  const CompatibilityPolicy* policy = config_->Compatibility ? &*config_->Compatibility : nullptr;
  if (auto st = record->CheckCompatibility(policy); !st) co_return Fail(st.error());
  co_return co_await updateInfo(channel, *record);
}

asio::awaitable<Result<Info>> SelfUpdate::RunInfo(std::string channel, Info info) {
  if (!ValidChannel(channel)) co_return ChannelNotFound();
  if (config_->CurrentVersion == kDevelopmentVersion) co_return Info{};
  if (auto st = canUpdate(); !st) co_return Fail(st.error());
  if (auto st = discardStaging(); !st) co_return Fail(st.error());
  co_return co_await updateInfo(channel, std::move(info));
}

asio::awaitable<Result<Info>> SelfUpdate::StageInfo(std::string channel, Info info) {
  if (!ValidChannel(channel)) co_return ChannelNotFound();
  if (config_->CurrentVersion == kDevelopmentVersion) co_return Info{};
  if (auto st = canUpdate(); !st) co_return Fail(st.error());
  const CompatibilityPolicy* policy = config_->Compatibility ? &*config_->Compatibility : nullptr;
  if (auto st = info.CheckCompatibility(policy); !st) co_return Fail(st.error());
  if (!config_->PublicKey.empty() && info.signature.empty()) co_return Error(std::string(kErrNoSignature));
  if (auto st = discardStaging(); !st) co_return Fail(st.error());
  if (auto st = co_await download(channel, info); !st) co_return Fail(st.error());
  staged_ = true;
  co_return info;
}

Status SelfUpdate::InstallStaged() {
  struct stat st {};
  if (::stat(config_->TmpNewPath.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("stat {}", config_->TmpNewPath.string()), errno));
  if (!staged_) return Fail(Error(std::string(kErrNothingStaged)));
  return install();
}

void SelfUpdate::Restart() {
  if (config_->RestartFunc) config_->RestartFunc(*this);
}

}  // namespace lumora::update::selfupdate
