#include "nightwarden/installer/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"
#include "platform/service_manager/reboot_service.hpp"

namespace lumora::nightwarden::installer {
namespace {

namespace fs = std::filesystem;
namespace logger = foundation::logger;
namespace sm = platform::service_manager;

constexpr std::string_view kDevelopmentValue = "true";

// Phrases of a busy executable in a lower-cased error text.
constexpr std::string_view kBusyPhrases[] = {"used by another process", "being used by another process",
                                             "text file busy"};

bool DevelopmentEnvironment() {
  const char* value = std::getenv(std::string(sm::kEnvIsDevelopment).c_str());
  return value != nullptr && std::string_view(value) == kDevelopmentValue;
}

// The path with its symbolic links resolved; as given when that fails.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

// The target of a symbolic link; empty when it cannot be read.
std::string ReadLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 65536) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// A process id: only digits, above 1.
int ProcessId(std::string_view name) {
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  int pid = 0;
  for (const char c : name) pid = pid * 10 + (c - '0');
  return pid > 1 ? pid : 0;
}

}  // namespace

Installer::Installer(Options options) : options_(std::move(options)) {}

Installer::Installer(std::shared_ptr<sm::ServiceManager> manager, sm::Definition definition,
                     std::shared_ptr<foundation::clock::Clock> clock)
    : Installer(Options{[manager]() -> Result<std::shared_ptr<sm::ServiceManager>> { return manager; },
                        std::move(definition), "/proc", Timings{}, std::move(clock)}) {}

Result<std::shared_ptr<sm::ServiceManager>> Installer::NewHandle() {
  Result<std::shared_ptr<sm::ServiceManager>> made =
      options_.newManager ? options_.newManager() : Result<std::shared_ptr<sm::ServiceManager>>(nullptr);
  if (made && *made == nullptr) made = Fail("no service manager");
  if (!made) {
    logger::Info(kLogCreateFailed);
    logger::Error(made.error());
    return made;
  }
  std::lock_guard lock(handleMu_);
  handle_ = *made;
  return made;
}

Result<std::shared_ptr<sm::ServiceManager>> Installer::Handle() {
  {
    std::lock_guard lock(handleMu_);
    if (handle_) return handle_;
  }
  return NewHandle();
}

void Installer::ForgetHandle() {
  std::lock_guard lock(handleMu_);
  handle_.reset();
}

Status Installer::Init(bool debug, bool quiet) {
  sm::Definition definition = options_.definition;
  if (DevelopmentEnvironment()) definition.Environment.emplace_back(kEnvIsDevelopmentTrue);
  if (debug) definition.Arguments.emplace_back(kArgDebug);
  if (quiet) definition.Arguments.emplace_back(kArgQuiet);

  Result<std::shared_ptr<sm::ServiceManager>> made = NewHandle();
  if (!made) return std::move(made).error();
  sm::ServiceManager& service = **made;
  const std::string& name = definition.Name;

  if (Result<sm::State> status = service.Status(name); status) {
    logger::Info(kLogInstalledUninstalling);
    if (Status stopped = service.Stop(name); !stopped) {
      logger::Info(kLogStopFailed);
      logger::Error(stopped.error());
    }
    if (Status removed = service.Uninstall(name); !removed) {
      logger::Info(kLogUninstallFailed);
      logger::Error(removed.error());
    }
  } else if (isServiceFailedStateError(status.error())) {
    logger::Info(kLogFailedStateReinstall);
    if (Status stopped = service.Stop(name); !stopped)
      logger::Debugf(kLogStopFailedInFailedState, stopped.error());
    if (Status removed = service.Uninstall(name); !removed && !sm::IsNotInstalled(removed.error())) {
      logger::Info(kLogUninstallFailed);
      logger::Error(removed.error());
    }
  } else if (!sm::IsNotInstalled(status.error())) {
    logger::Info(kLogStatusFailed);
    logger::Error(status.error());
    return std::move(status).error();
  }

  logger::Info(kLogInstalling);
  if (Status installed = service.Install(definition); !installed) {
    logger::Info(kLogInstallFailed);
    logger::Error(installed.error());
    return installed;
  }

  Result<sm::State> status = service.Status(name);
  if (!status) {
    logger::Info(kLogStatusAfterInstallFailed);
    logger::Error(status.error());
    return std::move(status).error();
  }
  if (*status == sm::State::kRunning) {
    logger::Debug(kLogRunningRestart);
    if (Status restarted = service.Restart(name); !restarted) {
      logger::Info(kLogRestartFailed);
      logger::Error(restarted.error());
      return restarted;
    }
    return Ok();
  }
  logger::Info(kLogNotRunningStart);
  if (Status started = service.Start(name); !started) {
    logger::Info(kLogStartFailed);
    logger::Error(started.error());
    return started;
  }
  return Ok();
}

Status Installer::stopAndUninstall() {
  const std::string path = nightWardenExecutablePath(options_.definition);
  Result<std::shared_ptr<sm::ServiceManager>> handle = Handle();
  if (!handle) return std::move(handle).error();
  sm::ServiceManager& service = **handle;
  const std::string& name = options_.definition.Name;

  logger::Info(kLogInstalledUninstalling);
  Result<sm::State> status = service.Status(name);
  if (!status) {
    if (sm::IsNotInstalled(status.error())) {
      ForgetHandle();
      return Ok();
    }
    if (isServiceFailedStateError(status.error())) {
      logger::Info(kLogFailedStateContinue);
    } else {
      logger::Info(kLogStatusFailedContinue);
      logger::Error(status.error());
    }
  }
  if (!status || *status == sm::State::kRunning) {
    if (Status stopped = service.Stop(name); !stopped) {
      logger::Info(kLogStopFailed);
      logger::Error(stopped.error());
    }
  }
  if (Status removed = service.Uninstall(name); !removed && !sm::IsNotInstalled(removed.error())) {
    logger::Info(kLogUninstallFailed);
    logger::Error(removed.error());
  }
  ForgetHandle();

  forceStopExecutableProcesses(path);
  return waitForExecutableRelease(path, options_.timings.releaseLimit);
}

Status Installer::waitForExecutableRelease(std::string_view path, std::chrono::milliseconds limit) {
  const std::string trimmed(foundation::text::TrimSpace(path));
  if (trimmed.empty()) return Ok();
  foundation::clock::Clock& clock = *options_.clock;
  const foundation::clock::SteadyTime deadline = clock.Now() + limit;
  for (;;) {
    Result<bool> released = isExecutableReleased(trimmed);
    if (!released) return std::move(released).error();
    if (*released) return Ok();
    if (clock.Now() >= deadline) return Fail(fmt::format(fmt::runtime(kErrStillInUse), trimmed));
    clock.SleepFor(options_.timings.releasePoll);
  }
}

void Installer::forceStopExecutableProcesses(std::string_view path) {
  if (path.empty()) return;
  if (Status signalled = signalExecutableProcesses(path, SIGTERM); !signalled) {
    logger::Debugf(kLogSigtermFailed, signalled.error());
  }
  foundation::clock::Clock& clock = *options_.clock;
  const foundation::clock::SteadyTime deadline = clock.Now() + options_.timings.termGrace;
  while (clock.Now() < deadline) {
    const Result<bool> released = isExecutableReleased(path);
    if (released && *released) return;
    clock.SleepFor(options_.timings.termPoll);
  }
  if (Status signalled = signalExecutableProcesses(path, SIGKILL); !signalled) {
    logger::Debugf(kLogSigkillFailed, signalled.error());
  }
}

Status Installer::signalExecutableProcesses(std::string_view path, int signal) {
  const std::string executable = Resolved(std::string(path));
  DIR* dir = ::opendir(options_.procRoot.c_str());
  if (dir == nullptr) return Fail(Error::FromErrno("open " + options_.procRoot, errno));
  const int self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const int pid = ProcessId(entry->d_name);
    if (pid == 0 || pid == self) continue;
    const std::string link = ReadLink(foundation::utils::JoinPath({options_.procRoot, entry->d_name, "exe"}));
    if (link.empty()) continue;
    if (sameFilePath(Resolved(link), executable)) ::kill(pid, signal);
  }
  ::closedir(dir);
  return Ok();
}

// ---- The process's installer ----

Installer& DefaultInstaller() {
  static Installer installer(
      Options{[]() -> Result<std::shared_ptr<sm::ServiceManager>> { return sm::NewSystemdServiceManager(); },
              sm::ServiceConfig(), "/proc", Timings{}, foundation::clock::SystemClock()});
  return installer;
}

Status Init(bool debug, bool quiet) { return DefaultInstaller().Init(debug, quiet); }

Status stopAndUninstall() { return DefaultInstaller().stopAndUninstall(); }

Status waitForExecutableRelease(std::string_view path, std::chrono::milliseconds limit) {
  return DefaultInstaller().waitForExecutableRelease(path, limit);
}

void forceStopExecutableProcesses(std::string_view path) {
  DefaultInstaller().forceStopExecutableProcesses(path);
}

Status signalExecutableProcesses(std::string_view path, int signal) {
  return DefaultInstaller().signalExecutableProcesses(path, signal);
}

// ---- Helpers ----

bool isServiceFailedStateError(const Error& error) {
  const std::string text = foundation::text::ToLower(error.message());
  return text.find("service in failed state") != std::string::npos ||
         text.find("failed state") != std::string::npos;
}

bool isServiceFailedStateError(const Status& status) {
  return !status && isServiceFailedStateError(status.error());
}

Result<bool> isExecutableReleased(std::string_view path) {
  const std::string file(path);
  // Non-blocking, so that a FIFO in its place cannot hold the call.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const int err = errno;
  if (err == ENOENT) return true;
  const std::string text = ErrnoText(err);
  if (err == ETXTBSY) return false;
  for (const std::string_view phrase : kBusyPhrases) {
    if (text.find(phrase) != std::string::npos) return false;
  }
  return Fail(Error::FromErrno("open " + file, err));
}

bool sameFilePath(std::string_view a, std::string_view b) {
  const std::string_view left = foundation::text::TrimSpace(a);
  const std::string_view right = foundation::text::TrimSpace(b);
  if (left.empty() || right.empty()) return false;
  return foundation::utils::CleanPath(left) == foundation::utils::CleanPath(right);
}

std::string nightWardenExecutablePath(const sm::Definition& definition) {
  const std::string_view executable = foundation::text::TrimSpace(definition.Executable);
  if (executable.empty()) return {};
  if (executable.starts_with('/')) return std::string(executable);
  if (definition.WorkingDirectory.empty()) return std::string(executable);
  return foundation::utils::JoinPath({definition.WorkingDirectory, executable});
}

}  // namespace lumora::nightwarden::installer
