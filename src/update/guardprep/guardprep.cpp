#include "update/guardprep/guardprep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "update/appimage/appimage.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/updateguard/updateguard.hpp"

namespace lumora::update::guardprep {
namespace {

namespace fs = std::filesystem;
namespace guard = updateguard;

Status Err(std::string message) { return Fail(Error(std::move(message))); }

fs::path Clean(std::string_view path) {
  path = foundation::text::TrimSpace(path);
  if (path.empty()) return {};
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

Status MakeDirectory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()), ec));
  if (::chmod(dir.c_str(), 0700) != 0)
    return Fail(Error::FromErrno(fmt::format("chmod {}", dir.string()), errno));
  return Ok();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The program found in PATH, as the shell would find it.
std::optional<fs::path> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const std::string& dir : foundation::text::SplitWithoutEscape(path, ':')) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void RemoveGuardCopies(const fs::path& stateDir) {
  std::error_code ec;
  for (fs::directory_iterator it(stateDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("update-guard-")) fs::remove(it->path(), ec);
  }
}

}  // namespace

PreparationLock::~PreparationLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PreparationLock> lockUpdateGuardPreparation(std::string_view dataPath) {
  const fs::path path = fs::path(dataPath) / kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int errnum = errno;
    ::close(fd);
    return Fail(
        Error(fmt::format("another runtime update is being prepared: {}", Error::FromErrno(errnum).message()),
              std::make_error_code(static_cast<std::errc>(errnum))));
  }
  return PreparationLock(fd);
}

Status copyUpdateGuardExecutable(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::FromErrno(fmt::format("open {}", source.string()), errno));
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (out < 0) {
    const int errnum = errno;
    ::close(in);
    return Fail(Error::FromErrno(fmt::format("create {}", target.string()), errnum));
  }
  const auto fail = [&](Error e) {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    return Fail(std::move(e));
  };
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno(fmt::format("read {}", source.string()), errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, chunk.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::FromErrno(fmt::format("write {}", target.string()), errno));
      }
      done += w;
    }
  }
  if (::fchmod(out, 0700) != 0)
    return fail(Error::FromErrno(fmt::format("chmod {}", target.string()), errno));
  if (::fsync(out) != 0) return fail(Error::FromErrno(fmt::format("sync {}", target.string()), errno));
  ::close(in);
  if (::close(out) != 0) return Fail(Error::FromErrno(fmt::format("close {}", target.string()), errno));
  return Ok();
}

Status startDetachedUpdateGuard(platform::process_launcher::ProcessLauncher& launcher,
                                const std::vector<std::string>& command, std::string_view token) {
  const auto systemdRun = LookPath("systemd-run");
  if (!systemdRun) return Err("systemd-run is required for the post-restart update guard: not found in PATH");
  const std::string unit = std::string(kUnitPrefix) + std::string(token.substr(0, 16));
  const auto attempt = [&](bool user) -> Status {
    std::vector<std::string> argv = {systemdRun->string()};
    if (user) argv.emplace_back("--user");
    argv.insert(argv.end(), {"--quiet", "--unit", unit});
    argv.insert(argv.end(), command.begin(), command.end());
    auto run = platform::process_launcher::RunProcess(launcher, argv, {.timeout = std::chrono::seconds(60)});
    if (!run) return Fail(std::move(run).error());
    if (!run->Success())
      return Err(fmt::format("{}: {}", run->StatusText(), foundation::text::TrimSpace(run->output)));
    return Ok();
  };
  if (attempt(false)) return Ok();
  if (Status user = attempt(true); !user)
    return Err(fmt::format("unable to start system or user update guard unit: {}", user.error().message()));
  return Ok();
}

Result<std::optional<activeUpdateGuard>> preparePostRestartUpdateGuard(
    const Environment& env, bool serviceExists, const selfupdate::SelfUpdate* updater,
    std::string_view dataPath, std::string_view fromVersion, std::string_view targetVersion) {
  if (!serviceExists || updater == nullptr) return std::optional<activeUpdateGuard>();
  const fs::path data = Clean(dataPath);
  if (!data.is_absolute()) return Fail(Error("update guard requires an absolute runtime data path"));
  if (Status made = MakeDirectory(data); !made) return Fail(std::move(made).error());
  auto lock = lockUpdateGuardPreparation(data.string());
  if (!lock) return Fail(std::move(lock).error());

  const fs::path stateDir = data / guard::kStateDirName;
  const fs::path transactionPath = stateDir / guard::kTransactionName;
  const std::string executable = updater->ExecutablePath.string();
  auto archived = guard::RecoverInterrupted(transactionPath, executable, fromVersion, env.bootIdPath);
  if (!archived) return Fail(std::move(archived).error());
  if (*archived)
    foundation::logger::Info(
        "Archived an interrupted pre-install update from a previous boot; allowing retry");
  if (Status made = MakeDirectory(stateDir); !made) return Fail(std::move(made).error());

  struct stat st {};
  if (::lstat(transactionPath.c_str(), &st) == 0) {
    if (Status marked = guard::MarkHealthy(transactionPath, fromVersion); !marked)
      return Fail(std::move(marked).error());
    bool gone = false;
    for (int look = 0; look < 30 && !gone; ++look) {
      gone = ::lstat(transactionPath.c_str(), &st) != 0 && errno == ENOENT;
      if (!gone) env.clock.SleepFor(std::chrono::milliseconds(100));
    }
    if (!gone) return Fail(Error(std::string(kErrPreviousGuardActive)));
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno(fmt::format("lstat {}", transactionPath.string()), errno));
  }

  auto boot = guard::CurrentBootID(env.bootIdPath);
  if (!boot) return Fail(std::move(boot).error());
  RemoveGuardCopies(stateDir);
  auto random = env.random ? env.random(16) : Result<std::string>(Fail(Error("no random source")));
  if (!random) return Fail(std::move(random).error());
  if (random->size() != 16) return Fail(Error("short random read"));
  const std::string token = Hex(*random);

  const bool appImage = env.isAppImageTarget && env.isAppImageTarget(*updater);
  const fs::path installDir = updater->ExecutablePath.parent_path();
  const fs::path source = appImage ? updater->ExecutablePath : installDir / kGuardProgram;
  const fs::path guardPath = stateDir / ("update-guard-" + token + (appImage ? ".AppImage" : ""));
  const fs::path backup = appImage ? installDir / ("." + updater->ExecutablePath.filename().string() + ".old")
                                   : updater->config().TmpOldPath;
  const std::string staging = appImage ? std::string() : updater->config().TmpNewPath.string();
  if (Status copied = copyUpdateGuardExecutable(source, guardPath); !copied)
    return Fail(Error(fmt::format("prepare update guard: {}", copied.error().message())));

  const fs::path healthPath = stateDir / guard::kHealthName;
  const fs::path cancelPath = stateDir / guard::kCancelName;
  ::unlink(healthPath.c_str());
  ::unlink(cancelPath.c_str());
  guard::Transaction t;
  t.schema = 1;
  t.token = token;
  t.mode = std::string(appImage ? guard::kModeAppImage : guard::kModeDirectory);
  t.installPath = executable;
  t.backupPath = backup.string();
  t.stagingPath = staging;
  t.healthPath = healthPath.string();
  t.cancelPath = cancelPath.string();
  t.resultPath = (data / guard::kResultName).string();
  t.fromVersion = std::string(fromVersion);
  t.targetVersion = std::string(targetVersion);
  t.bootId = *boot;
  t.startedAt = env.clock.WallNow();
  t.timeoutSeconds = env.timeoutSeconds;
  const auto undo = [&](bool transaction) {
    if (transaction) ::unlink(transactionPath.c_str());
    ::unlink(guardPath.c_str());
  };
  if (Status written = guard::WriteTransaction(transactionPath, t); !written) {
    undo(false);
    return Fail(std::move(written).error());
  }

  if (appImage) {
    if (Status removed = appimage::removeRegularUpdateFile(backup); !removed) {
      undo(true);
      return Fail(Error(fmt::format("remove stale AppImage rollback backup: {}", removed.error().message())));
    }
  } else {
    std::error_code ec;
    fs::remove_all(backup, ec);
    if (ec) {
      undo(true);
      return Fail(Error(fmt::format("remove stale rollback backup: {}", ec.message()), ec));
    }
  }

  std::vector<std::string> command = {guardPath.string(), appImage ? "-update-guard" : "update-guard",
                                      transactionPath.string()};
  if (Status started = startDetachedUpdateGuard(env.launcher, command, token); !started) {
    undo(true);
    return Fail(std::move(started).error());
  }
  return std::optional<activeUpdateGuard>(activeUpdateGuard{.transactionPath = transactionPath.string(),
                                                            .guardPath = guardPath.string(),
                                                            .healthPath = healthPath.string(),
                                                            .cancelPath = cancelPath.string(),
                                                            .token = token});
}

Status MarkPostRestartUpdateHealthy(std::string_view dataPath, std::string_view currentVersion) {
  const fs::path data = Clean(dataPath);
  if (data.empty()) return Ok();
  return guard::MarkHealthy(data / guard::kStateDirName / guard::kTransactionName, currentVersion);
}

Result<DeviceIdentityHash> hashDeviceIdentity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DeviceIdentityHash{};
    return Fail(Error::FromErrno(fmt::format("lstat {}", path.string()), errno));
  }
  if (S_ISLNK(st.st_mode))
    return Fail(Error(fmt::format("refusing symlink device identity file: {}", path.string())));
  if (!S_ISREG(st.st_mode))
    return Fail(Error(fmt::format("device identity path is not a regular file: {}", path.string())));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return Fail(Error::FromErrno(fmt::format("read {}", path.string()), errnum));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return DeviceIdentityHash{.exists = true,
                            .sum = std::string(reinterpret_cast<const char*>(digest.data()), length)};
}

Result<deviceIdentitySnapshot> snapshotDeviceIdentity(std::string_view dataPath) {
  const fs::path data = Clean(dataPath);
  if (data.empty()) return deviceIdentitySnapshot{};
  const fs::path path = data / kDeviceIdentityName;
  auto hash = hashDeviceIdentity(path);
  if (!hash) return Fail(std::move(hash).error());
  return deviceIdentitySnapshot{.path = path.string(), .exists = hash->exists, .sum = hash->sum};
}

Status deviceIdentitySnapshot::VerifyUnchanged() const {
  if (path.empty()) return Ok();
  auto now = hashDeviceIdentity(path);
  if (!now) return Fail(std::move(now).error());
  const auto changed = [&](std::string_view how) {
    return Err(fmt::format("device identity file changed during update: {} was {}", path, how));
  };
  if (exists && !now->exists) return changed("removed");
  if (!exists && now->exists) return changed("created");
  if (exists && now->sum != sum) return changed("modified");
  return Ok();
}

}  // namespace lumora::update::guardprep
