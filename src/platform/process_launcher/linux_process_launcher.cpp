#include "platform/process_launcher/linux_process_launcher.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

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

// A child that changes its identity or keeps descriptors besides its
// standard ones is forked and set up by hand: the spawn interface can do
// neither. Everything the child needs is made before the fork, so that the
// child only makes system calls; it reports a failed step through a pipe
// that closes on exec.
enum class Step : int { kSetUp, kInherit, kChdir, kSetgroups, kSetgid, kSetuid, kExec };

struct StepFailure {
  Step step = Step::kSetUp;
  int index = 0;  // the inherited descriptor's position, for kInherit
  int err = 0;
};

struct ForkPlan {
  const LaunchOptions* options = nullptr;
  Grouping grouping = Grouping::kInherit;
  std::vector<char*> argv;
  std::vector<char*> env;
  // Where the program is tried, in order (one path unless it is searched).
  std::vector<std::string> candidates;
  // Lowest number above every descriptor the child is given.
  int floor = STDERR_FILENO + 1;
  // The child's copies of the inherited descriptors, out of the way of the
  // numbers they move to.
  std::vector<int> high;
};

[[noreturn]] void ChildFails(int report, Step step, int err, int index = 0) {
  const StepFailure failure{step, index, err};
  const char* p = reinterpret_cast<const char*>(&failure);
  std::size_t left = sizeof failure;
  while (left > 0) {
    const ssize_t n = ::write(report, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// The child's standard descriptor `child_fd` from `target`.
int ChildStdio(const StdioTarget& target, int child_fd) {
  int fd = -1;
  switch (target.kind) {
    case StdioTarget::Kind::kNullDevice:
      fd = ::open(kNullDevice, child_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      break;
    case StdioTarget::Kind::kDescriptor:
      if (target.fd < 0) return EBADF;
      if (target.fd == child_fd) {
        // dup2 onto itself keeps the close-on-exec flag: clear it.
        const int flags = ::fcntl(child_fd, F_GETFD);
        if (flags < 0 || ::fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return errno;
        return 0;
      }
      return ::dup2(target.fd, child_fd) < 0 ? errno : 0;
    case StdioTarget::Kind::kOpenPath:
      fd = ::open(target.path.c_str(), target.flags, 0);
      break;
  }
  if (fd < 0) return errno;
  if (fd == child_fd) return 0;
  const int rc = ::dup2(fd, child_fd) < 0 ? errno : 0;
  ::close(fd);
  return rc;
}

// Runs in the forked child; never returns.
[[noreturn]] void RunChild(ForkPlan& plan, int report_fd) {
  const LaunchOptions& options = *plan.options;
  // The report pipe moves above every number the child is given.
  int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, plan.floor);
  if (report < 0) ChildFails(report_fd, Step::kSetUp, errno);

  // Default dispositions, then the empty mask (signals were blocked over the
  // fork so that none of this process's handlers runs in the child).
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) ChildFails(report, Step::kSetUp, errno);

  if (plan.grouping == Grouping::kNewSession && ::setsid() < 0) ChildFails(report, Step::kSetUp, errno);
  if (plan.grouping == Grouping::kNewProcessGroup && ::setpgid(0, 0) < 0) {
    ChildFails(report, Step::kSetUp, errno);
  }

  for (std::size_t i = 0; i < options.inherited_fds.size(); ++i) {
    plan.high[i] = ::fcntl(options.inherited_fds[i].fd, F_DUPFD_CLOEXEC, plan.floor);
    if (plan.high[i] < 0) ChildFails(report, Step::kInherit, errno, static_cast<int>(i));
  }
  // Every other descriptor closes on exec; the ones handed on below are
  // fresh copies without that flag.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    ChildFails(report, Step::kSetUp, errno);
  }
  const StdioTarget* stdio[] = {&options.stdin_target, &options.stdout_target, &options.stderr_target};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (const int rc = ChildStdio(*stdio[fd], fd); rc != 0) ChildFails(report, Step::kSetUp, rc);
  }
  for (std::size_t i = 0; i < options.inherited_fds.size(); ++i) {
    if (::dup2(plan.high[i], options.inherited_fds[i].child_fd) < 0) {
      ChildFails(report, Step::kInherit, errno, static_cast<int>(i));
    }
  }

  if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
    ChildFails(report, Step::kChdir, errno);
  }
  // Raw system calls: the C library's wrappers coordinate every thread of a
  // process, and the child has only this one.
  if (options.credentials) {
    const auto uid = static_cast<uid_t>(options.credentials->uid);
    const auto gid = static_cast<gid_t>(options.credentials->gid);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) ChildFails(report, Step::kSetgroups, errno);
    if (::syscall(SYS_setresgid, gid, gid, gid) != 0) ChildFails(report, Step::kSetgid, errno);
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ChildFails(report, Step::kSetuid, errno);
  }

  // As the path search of exec: a candidate that is missing or not
  // permitted gives way to the next; permission denied is remembered.
  int err = ENOENT;
  bool denied = false;
  for (const std::string& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.env.data());
    err = errno;
    if (err == EACCES) denied = true;
    if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
  }
  ChildFails(report, Step::kExec, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// --- The runner of a contained child. It is a fork of a process that may
// have many threads, so like the child it only makes system calls: it
// allocates nothing and takes no lock.

// Reads a decimal number from `text` up to `end`; false when none is there
// or it has more than 18 digits.
bool ParseNumber(const char*& text, const char* end, long& out) {
  long value = 0;
  const char* start = text;
  while (text < end && *text >= '0' && *text <= '9') {
    if (text - start >= 18) return false;
    value = value * 10 + (*text - '0');
    ++text;
  }
  out = value;
  return text != start;
}

// The parent of process `pid` from /proc/<pid>/stat, or -1.
long ParentOf(long pid) {
  char path[40] = "/proc/";
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < static_cast<int>(sizeof digits));
  std::size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';

  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  ssize_t got = -1;
  do {
    got = ::read(fd, stat, sizeof stat);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return -1;
  // "<pid> (<name>) <state> <parent> ...": the name may hold anything, the
  // fields after it are numbers and one state letter.
  const char* end = stat + got;
  const char* close = nullptr;
  for (const char* c = stat; c < end; ++c) {
    if (*c == ')') close = c;
  }
  if (close == nullptr || end - close < 5) return -1;
  const char* text = close + 4;  // past ") S "
  long parent = -1;
  return ParseNumber(text, end, parent) ? parent : -1;
}

// Sends SIGKILL to every child of the runner, found in /proc (a child of a
// process that ends is adopted by the runner, so the next call finds it).
void KillChildrenOf(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct Entry {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      at += entry->reclen;
      const char* name = entry->name;
      const char* name_end = name;
      while (*name_end != '\0') ++name_end;
      long pid = 0;
      if (!ParseNumber(name, name_end, pid) || name != name_end || pid == self) continue;
      if (ParentOf(pid) == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

// Ends the runner with the program's wait status.
[[noreturn]] void EndAs(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::kill(::getpid(), sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);  // only if the signal did not end it
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Runs in the forked runner; never returns. Signals are blocked (they were
// over the fork) and stay so: the runner takes SIGCHLD and SIGTERM with
// sigtimedwait.
[[noreturn]] void RunRunner(ForkPlan& plan, int report_fd) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ChildFails(report_fd, Step::kSetUp, errno);

  const pid_t program = ::fork();
  if (program == 0) RunChild(plan, report_fd);
  if (program < 0) ChildFails(report_fd, Step::kSetUp, errno);

  // From here on the runner holds nothing of this process but the end
  // descriptor, and its copy of this process's memory never reaches a core
  // file.
  int ended = plan.options->containment->ended_fd;
  if (ended < 0) {
    ::syscall(SYS_close_range, 0U, ~0U, 0U);
  } else {
    if (ended > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(ended - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(ended + 1), ~0U, 0U);
  }
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  const pid_t self = ::getpid();
  const bool own_group = plan.grouping != Grouping::kInherit;
  sigset_t wanted;
  ::sigemptyset(&wanted);
  ::sigaddset(&wanted, SIGCHLD);
  ::sigaddset(&wanted, SIGTERM);
  int status = 0;
  bool program_ended = false;
  bool killing = false;
  for (;;) {
    // Reaps whatever has ended; once nothing is left, so is the runner.
    for (;;) {
      int ended_status = 0;
      const pid_t reaped = ::waitpid(-1, &ended_status, WNOHANG);
      if (reaped > 0) {
        if (reaped == program) {
          status = ended_status;
          program_ended = true;
          if (ended >= 0) ::close(ended);
          ended = -1;
        }
        continue;
      }
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0 && program_ended) EndAs(status);
      break;
    }
    if (killing) {
      // The program's group only while the program is not reaped: until then
      // its id cannot name a stranger's group.
      if (!program_ended) {
        if (own_group) ::kill(-program, SIGKILL);
        ::kill(program, SIGKILL);
      }
      KillChildrenOf(self);
    }
    siginfo_t info;
    int sig = -1;
    if (killing) {
      // What was killed ends at once; what was adopted meanwhile is found on
      // the next round.
      const timespec round{0, 10'000'000};
      sig = ::sigtimedwait(&wanted, &info, &round);
    } else {
      sig = ::sigwaitinfo(&wanted, &info);
    }
    if (sig == SIGTERM) killing = true;
  }
}

Error ForkStepError(const LaunchOptions& options, const StepFailure& failure) {
  switch (failure.step) {
    case Step::kSetUp:
      return Error::FromErrno("spawn set-up", failure.err);
    case Step::kInherit: {
      const auto index = static_cast<std::size_t>(failure.index);
      const int child_fd = index < options.inherited_fds.size() ? options.inherited_fds[index].child_fd : -1;
      return Error::FromErrno(fmt::format("inherit descriptor {}", child_fd), failure.err);
    }
    case Step::kChdir:
      return Error::FromErrno(fmt::format("chdir {}", options.working_directory), failure.err);
    case Step::kSetgroups:
      return Error::FromErrno("setgroups", failure.err);
    case Step::kSetgid:
      return Error::FromErrno(fmt::format("setgid {}", options.credentials->gid), failure.err);
    case Step::kSetuid:
      return Error::FromErrno(fmt::format("setuid {}", options.credentials->uid), failure.err);
    case Step::kExec:
      break;
  }
  return Error::FromErrno(fmt::format("exec {}", options.argv.front()), failure.err);
}

// The inherited descriptors and a containment's end descriptor are checked
// before anything is forked.
Status CheckInherited(const LaunchOptions& options) {
  if (options.containment && options.containment->ended_fd >= 0) {
    const int fd = options.containment->ended_fd;
    constexpr std::string_view kContext = "containment end descriptor";
    if (fd <= STDERR_FILENO) return Fail(Error::FromErrno(std::string(kContext), EINVAL));
    if (::fcntl(fd, F_GETFD) < 0) return Fail(Error::FromErrno(std::string(kContext), EBADF));
  }
  std::vector<int> numbers;
  for (const InheritedFd& inherited : options.inherited_fds) {
    const std::string context = fmt::format("inherit descriptor {}", inherited.child_fd);
    if (inherited.child_fd <= STDERR_FILENO) return Fail(Error::FromErrno(context, EINVAL));
    if (std::find(numbers.begin(), numbers.end(), inherited.child_fd) != numbers.end()) {
      return Fail(Error::FromErrno(context, EINVAL));
    }
    if (inherited.fd < 0 || ::fcntl(inherited.fd, F_GETFD) < 0) return Fail(Error::FromErrno(context, EBADF));
    numbers.push_back(inherited.child_fd);
  }
  return Ok();
}

// Reads the child's report: nothing once its program runs.
std::optional<StepFailure> ReadReport(int fd) {
  StepFailure failure;
  char* p = reinterpret_cast<char*>(&failure);
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(fd, p + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof failure) return std::nullopt;
  return failure;
}

Result<int> ForkSpawn(const LaunchOptions& options, bool detached) {
  LUMORA_TRY(CheckInherited(options));
  const std::string& program = options.argv.front();

  ForkPlan plan;
  plan.options = &options;
  plan.grouping = detached ? Grouping::kNewSession : options.grouping;
  plan.argv = CArray(options.argv);
  for (const InheritedFd& inherited : options.inherited_fds) {
    plan.floor = std::max(plan.floor, inherited.child_fd + 1);
  }
  plan.high.assign(options.inherited_fds.size(), -1);
  std::vector<std::string> env;
  {
    auto env_lock = foundation::utils::detail::LockEnv();
    std::vector<std::string> entries;
    if (options.environment) {
      entries = *options.environment;
    } else {
      for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    }
    env = FilterEnvironment(std::move(entries), options.remove_from_environment, options.keep_secrets);
    if (!options.search_path || program.find('/') != std::string::npos) {
      plan.candidates.push_back(program);
    } else {
      const char* path = ::getenv("PATH");
      const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
      std::size_t start = 0;
      while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        plan.candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        start = end + 1;
      }
    }
  }
  plan.env = CArray(env);

  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (options.containment) RunRunner(plan, report[1]);
    if (!detached) RunChild(plan, report[1]);
    // The intermediate: starts the child and ends at once; the report pipe
    // stays open in the child alone.
    const pid_t child = ::fork();
    if (child == 0) RunChild(plan, report[1]);
    ::_exit(child < 0 ? 1 : 0);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Error::FromErrno("fork", fork_err));
  }
  if (detached) {
    Result<ExitStatus> ended = WaitForExit(pid);
    if (!ended || !ended->Success()) {
      ::close(report[0]);
      if (!ended) return std::move(ended).error();
      return Fail(fmt::format("fork: {}", ended->StatusText()));
    }
  }
  const std::optional<StepFailure> failure = ReadReport(report[0]);
  ::close(report[0]);
  if (failure) {
    if (!detached) (void)WaitForExit(pid);
    return Fail(ForkStepError(options, *failure));
  }
  return detached ? 0 : static_cast<int>(pid);
}

// Starts the child described by `options`, directly (its id is returned)
// or, when `detached`, through an intermediate process that is reaped here
// (0 is returned).
Result<int> Spawn(const LaunchOptions& options, bool detached) {
  if (options.argv.empty() || options.argv.front().empty()) return Fail("exec: no command");
  if (options.containment && detached) return Fail("exec: a contained child cannot be detached");
  if (options.credentials || !options.inherited_fds.empty() || options.containment) {
    return ForkSpawn(options, detached);
  }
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
