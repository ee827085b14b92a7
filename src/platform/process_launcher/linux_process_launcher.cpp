#include "platform/process_launcher/linux_process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "foundation/utils/detail/env.hpp"
#include "platform/process_launcher/environment.hpp"

extern char** environ;

namespace lumora::platform::process_launcher {
namespace {

constexpr const char* kNullDevice = "/dev/null";

// The file actions and attributes of one posix_spawn call, released on
// every way out.
class SpawnSettings {
 public:
  SpawnSettings() {
    rc_ = posix_spawn_file_actions_init(&actions_);
    actions_ready_ = rc_ == 0;
    if (rc_ == 0) rc_ = posix_spawnattr_init(&attr_);
    attr_ready_ = actions_ready_ && rc_ == 0;
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }

  // Each step is skipped once one has failed; rc() is the first failure.
  void Stdio(const StdioTarget& target, int child_fd) {
    if (rc_ != 0) return;
    switch (target.kind) {
      case StdioTarget::Kind::kNullDevice:
        rc_ = posix_spawn_file_actions_addopen(&actions_, child_fd, kNullDevice,
                                               child_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioTarget::Kind::kDescriptor:
        rc_ = target.fd < 0 ? EBADF : posix_spawn_file_actions_adddup2(&actions_, target.fd, child_fd);
        break;
      case StdioTarget::Kind::kOpenPath:
        rc_ = posix_spawn_file_actions_addopen(&actions_, child_fd, target.path.c_str(), target.flags, 0);
        break;
    }
  }
  void CloseTheRest() {
    if (rc_ == 0) rc_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  void ChangeDirectory(const std::string& dir) {
    if (rc_ == 0 && !dir.empty()) rc_ = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }
  // Default signal handling and an empty mask, whatever this process uses,
  // and the group or session asked for.
  void Attributes(Grouping grouping) {
    if (rc_ != 0) return;
    sigset_t empty_mask;
    sigset_t all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    rc_ = posix_spawnattr_setsigmask(&attr_, &empty_mask);
    if (rc_ == 0) rc_ = posix_spawnattr_setsigdefault(&attr_, &all_signals);
    if (rc_ == 0 && grouping == Grouping::kNewProcessGroup) {
      rc_ = posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (grouping == Grouping::kNewSession) flags |= POSIX_SPAWN_SETSID;
    if (rc_ == 0) rc_ = posix_spawnattr_setflags(&attr_, flags);
  }

  int rc() const { return rc_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  int rc_ = 0;
};

std::vector<char*> CArray(const std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (const std::string& e : entries) out.push_back(const_cast<char*>(e.c_str()));
  out.push_back(nullptr);
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string ExitStatus::StatusText() const {
  if (term_signal != 0) {
    const char* description = sigdescr_np(term_signal);
    if (description == nullptr) return fmt::format("signal: {}", term_signal);
    return "signal: " + LowerFirst(description);
  }
  return fmt::format("exit status {}", exit_code);
}

ExitStatus ExitStatus::FromWaitStatus(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.term_signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  }
  return out;
}

namespace {

// What a spawn failure says: the spawn reports a failed chdir with the same
// error numbers as a failed exec, and the directory is the likelier culprit
// when it is gone.
Error SpawnError(const LaunchOptions& options, int rc) {
  if (!options.working_directory.empty() && !IsDirectory(options.working_directory)) {
    return Error::FromErrno(fmt::format("chdir {}", options.working_directory), rc);
  }
  return Error::FromErrno(fmt::format("exec {}", options.argv.front()), rc);
}

// Starts the child described by `options`, directly (its id is returned)
// or, when `detached`, through an intermediate process that is reaped here
// (0 is returned).
Result<int> Spawn(const LaunchOptions& options, bool detached) {
  if (options.argv.empty() || options.argv.front().empty()) return Fail("exec: no command");
  const std::string& program = options.argv.front();

  SpawnSettings settings;
  settings.Stdio(options.stdin_target, STDIN_FILENO);
  settings.Stdio(options.stdout_target, STDOUT_FILENO);
  settings.Stdio(options.stderr_target, STDERR_FILENO);
  settings.CloseTheRest();
  settings.ChangeDirectory(options.working_directory);
  settings.Attributes(detached ? Grouping::kNewSession : options.grouping);
  if (settings.rc() != 0) return Fail(Error::FromErrno("spawn set-up", settings.rc()));

  const std::vector<char*> c_argv = CArray(options.argv);
  pid_t pid = -1;
  pid_t middle = -1;
  int rc = 0;
  {
    // The inherited environment and the PATH lookup read this process's
    // environment, which the lock keeps still; an intermediate process is
    // forked under it too, so that its copy of the environment is whole.
    auto env_lock = foundation::utils::detail::LockEnv();
    std::vector<std::string> entries;
    if (options.environment) {
      entries = *options.environment;
    } else {
      for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    }
    const std::vector<std::string> env =
        FilterEnvironment(std::move(entries), options.remove_from_environment, options.keep_secrets);
    const std::vector<char*> c_env = CArray(env);
    auto spawn = [&]() {
      return options.search_path ? ::posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attr(),
                                                  c_argv.data(), c_env.data())
                                 : ::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attr(),
                                                 c_argv.data(), c_env.data());
    };
    if (!detached) {
      rc = spawn();
    } else {
      // The intermediate process only spawns (everything it needs was made
      // above, so it allocates nothing) and ends with the spawn's error
      // number, 0 once the program runs.
      middle = ::fork();
      if (middle == 0) ::_exit(spawn());
      if (middle < 0) return Fail(Error::FromErrno("fork", errno));
    }
  }
  if (detached) {
    Result<ExitStatus> ended = WaitForExit(middle);
    if (!ended) return std::move(ended).error();
    if (ended->term_signal != 0) return Fail(fmt::format("exec {}: {}", program, ended->StatusText()));
    rc = ended->exit_code;
  }
  if (rc != 0) return Fail(SpawnError(options, rc));
  return detached ? 0 : static_cast<int>(pid);
}

}  // namespace

Result<int> LinuxProcessLauncher::Launch(const LaunchOptions& options) { return Spawn(options, false); }

Status LinuxProcessLauncher::LaunchDetached(const LaunchOptions& options) {
  Result<int> started = Spawn(options, true);
  if (!started) return std::move(started).error();
  return Ok();
}

ProcessLauncher& SystemLauncher() {
  static LinuxProcessLauncher launcher;
  return launcher;
}

Result<ExitStatus> WaitForExit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
  return ExitStatus::FromWaitStatus(status);
}

}  // namespace lumora::platform::process_launcher
