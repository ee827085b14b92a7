#include "foundation/device/device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::device {
namespace {

constexpr std::string_view kIdKey = "ID";
constexpr std::string_view kPasswordKey = "PASSWORD";
constexpr std::string_view kSecretKeyKey = "SECRET_KEY";
constexpr std::string_view kLockSuffix = ".lock";

constexpr int kLoadRetries = 5;
constexpr auto kRetryDelay = std::chrono::milliseconds(250);
constexpr auto kLockTimeout = std::chrono::seconds(3);
constexpr auto kLockPoll = std::chrono::milliseconds(100);
constexpr auto kStaleLockAge = std::chrono::seconds(30);

// Age of a file's last modification, by the wall clock the file system uses.
std::chrono::nanoseconds AgeOf(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
}

}  // namespace

Device::Device(std::string fileName) : fileName_(std::move(fileName)) {
  if (auto loaded = loadWithRetry(); !loaded) {
    loadErr_ = loaded.error();
    logger::Info("error loading device file");
    logger::Error(loaded.error());
  }
}

parser::Fields Device::Fields() {
  return {
      {kIdKey, "", "0", &Id},
      {kPasswordKey, "", "", &Password},
      {kSecretKeyKey, "", "", &SecretKey},
  };
}

Status Device::Load() {
  LUMORA_TRY(parser::ParseEnv(Fields(), fileName_));
  loadErr_ = Ok();
  return Ok();
}

Status Device::loadWithRetry() {
  auto loaded = Load();
  if (loaded) return Ok();
  auto exists = fileExists(fileName_);
  if (!exists) {
    return exists.error().Wrap(fmt::format("unable to access device file {} after load failure", fileName_));
  }
  if (!*exists) return loaded;
  for (int attempt = 1; attempt <= kLoadRetries; ++attempt) {
    std::this_thread::sleep_for(kRetryDelay);
    loaded = Load();
    if (loaded) {
      logger::Infof("Device file {} loaded successfully after {} retry attempt(s)", fileName_, attempt);
      return Ok();
    }
    logger::Infof("Retry {}/{} loading device file {} failed: {}", attempt, kLoadRetries, fileName_,
                  loaded.error());
  }
  return loaded;
}

Status Device::Save() {
  if (!loadErr_) {
    auto exists = fileExists(fileName_);
    if (!exists) {
      return exists.error().Wrap(
          fmt::format("refusing to save device file {} after load failure", fileName_));
    }
    if (*exists) {
      // Check that the file reads now, without replacing the values the
      // caller has set: they are what this save is for.
      Device scratch(fileName_, NoLoad{});
      if (auto reloaded = scratch.loadWithRetry(); !reloaded) {
        loadErr_ = reloaded.error();
        return reloaded.error().Wrap(
            fmt::format("refusing to overwrite existing device file {} after load failure", fileName_));
      }
      loadErr_ = Ok();
    }
  }
  const std::string lock_file = fileName_ + std::string(kLockSuffix);
  auto lock = acquireFileLock(lock_file, kLockTimeout);
  if (!lock) return lock.error().Wrap(fmt::format("unable to acquire device file lock for {}", fileName_));
  LUMORA_TRY(saveAtomic());
  loadErr_ = Ok();
  return Ok();
}

Status Device::saveAtomic() const {
  const parser::EnvTable table = {
      {std::string(kIdKey), std::to_string(Id)},
      {std::string(kPasswordKey), Password},
      {std::string(kSecretKeyKey), SecretKey},
  };
  // The serialised text ends with exactly one newline.
  return parser::WriteFileAtomic(fileName_, parser::SerializeEnv(table));
}

Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::FromErrno("stat " + path, errno);
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("expected a file but found directory: {}", path));
  return true;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void FileLock::Release() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Result<FileLock> acquireFileLock(const std::string& lockFile, std::chrono::milliseconds timeout) {
  // The system's steady clock: the lock's holder is another process.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int fd = ::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid());
      (void)!::write(fd, pid.data(), pid.size());  // the holder's id is informative only
      ::close(fd);
      return FileLock(lockFile);
    }
    if (errno != EEXIST) return Error::FromErrno("open " + lockFile, errno);
    struct stat st {};
    if (::stat(lockFile.c_str(), &st) == 0 && AgeOf(st) > kStaleLockAge) {
      // A stale lock is removed and the lock taken again at once; one that
      // cannot be removed is waited for like a fresh one.
      if (::unlink(lockFile.c_str()) == 0 || errno == ENOENT) continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(fmt::format("timeout waiting lock file {}", lockFile));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace lumora::foundation::device
