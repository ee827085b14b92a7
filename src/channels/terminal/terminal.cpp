#include "channels/terminal/terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/terminal/detail/shell.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::channels::terminal {
namespace {

constexpr std::string_view kMasterName = "/dev/ptmx";
constexpr std::string_view kClosed = "file already closed";
constexpr std::string_view kTermEntry = "TERM=xterm-256color";
constexpr std::string_view kColorTermEntry = "COLORTERM=truecolor";
constexpr std::string_view kBashPrompt = "\\u@\\h:\\w\\$ ";
constexpr std::string_view kZshPrompt = "%n@%m:%~%# ";
constexpr std::size_t kUserBufferSize = 16384;

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

Error ClosedError(std::string_view op) {
  return Error(fmt::format("{} {}: {}", op, kMasterName, kClosed),
               std::make_error_code(std::errc::bad_file_descriptor));
}

Error SystemError(std::string_view op, int err) {
  return Error::FromErrno(fmt::format("{} {}", op, kMasterName), err);
}

Status SetWindowSize(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Fail(Error::FromErrno("set window size", errno));
  return Ok();
}

// Starts the shell as the leader of a new session. The terminal is opened in
// the child after setsid and without O_NOCTTY, which makes it the session's
// controlling terminal; it is the shell's standard input, output and error.
Result<pid_t> SpawnOnTerminal(platform::process_launcher::ProcessLauncher& launcher, const std::string& slave,
                              const std::string& shell, const std::vector<std::string>& args,
                              const std::string& work_dir, const std::vector<std::string>& env) {
  using platform::process_launcher::StdioTarget;
  platform::process_launcher::LaunchOptions options;
  options.argv.push_back(shell);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = env;
  options.working_directory = work_dir;
  options.stdin_target = StdioTarget::OpenPath(slave, O_RDWR);
  options.stdout_target = StdioTarget::Descriptor(STDIN_FILENO);
  options.stderr_target = StdioTarget::Descriptor(STDIN_FILENO);
  options.grouping = platform::process_launcher::Grouping::kNewSession;
  Result<int> pid = launcher.Launch(options);
  if (!pid) {
    const Error& err = pid.error();
    if (!err.sys()) return Fail(err);
    return Fail(Error::FromErrno(fmt::format("fork/exec {}", shell), err.sys().value()));
  }
  return static_cast<pid_t>(*pid);
}

// Kills every process of the session led by `sid` other than its leader.
// Called while the leader is unreaped, so that the id still names our
// session.
void KillSessionMembers(pid_t sid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == sid) continue;
    const foundation::utils::UniqueFd stat_file(
        ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_file.valid()) continue;
    if (detail::statSession(stat_file.get()) == std::optional<long>(sid)) ::kill(pid, SIGKILL);
  }
  ::closedir(dir);
}

}  // namespace

// ---- Shell choice and environment ----

namespace detail {

std::optional<long> statSession(int fd) {
  // Plain reads: the process may end at any moment, and then a read of its
  // open file fails (ESRCH), which is no more than "not found".
  std::string stat;
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    stat.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // "pid (comm) state ppid pgrp session ...": the name may hold anything,
  // so the fields are counted from the last parenthesis.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return session;
}

std::pair<std::uint16_t, std::uint16_t> size(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0) cols = kDefaultCols;
  if (rows == 0) rows = kDefaultRows;
  return {std::clamp(cols, kMinCols, kMaxCols), std::clamp(rows, kMinRows, kMaxRows)};
}

std::string initialWorkDir(const std::string& requested) {
  if (IsDirectory(requested)) return requested;
  // A HOME that names no directory would make the start fail; the runtime's
  // own directory serves instead.
  if (std::string home = GetEnv("HOME"); IsDirectory(home)) return home;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::vector<std::string> readLoginShells(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = foundation::text::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    out.emplace_back(trimmed);
  }
  return out;
}

bool isUsableShell(std::string_view path, const std::vector<std::string>& allowed) {
  if (path.empty() || path.front() != '/') return false;
  const std::string cleaned = foundation::utils::CleanPath(path);
  const std::string base = foundation::utils::BaseName(cleaned);
  if (base == "false" || base == "nologin") return false;
  if (!allowed.empty()) {
    const bool listed = std::any_of(allowed.begin(), allowed.end(), [&cleaned](const std::string& entry) {
      return foundation::utils::CleanPath(foundation::text::TrimSpace(entry)) == cleaned;
    });
    if (!listed) return false;
  }
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string chooseInteractiveShell(std::string_view shellEnv, const std::vector<std::string>& allowed,
                                   std::span<const std::string_view> candidates) {
  if (isUsableShell(shellEnv, allowed)) return foundation::utils::CleanPath(shellEnv);
  for (std::string_view candidate : candidates) {
    if (isUsableShell(candidate, allowed)) return foundation::utils::CleanPath(candidate);
  }
  return std::string(kLastResortShell);
}

std::string interactiveShell() {
  const std::string shell = GetEnv("SHELL");
  return chooseInteractiveShell(foundation::text::TrimSpace(shell),
                                readLoginShells(std::string(kLoginShellsFile)));
}

std::vector<std::string> interactiveShellArgs() { return {"-i"}; }

std::optional<std::pair<std::string, std::string>> defaultPrompt(std::string_view shell) {
  const std::string base = foundation::utils::BaseName(shell);
  if (base == "bash") return std::make_pair(std::string("PS1"), std::string(kBashPrompt));
  if (base == "zsh") return std::make_pair(std::string("PROMPT"), std::string(kZshPrompt));
  return std::nullopt;
}

std::vector<std::string> withTerminalEnv(const std::vector<std::string>& env, std::string_view shell) {
  std::vector<std::string> out;
  out.reserve(env.size() + 4);
  bool has_ps1 = false;
  bool has_prompt = false;
  for (const std::string& entry : env) {
    const bool has_equals = entry.find('=') != std::string::npos;
    const std::string_view name = EntryName(entry);
    if (has_equals && (name == "TERM" || name == "SHELL" || name == "COLORTERM")) continue;
    if (has_equals && name == "PS1") has_ps1 = true;
    if (has_equals && name == "PROMPT") has_prompt = true;
    out.push_back(entry);
  }
  out.emplace_back(kTermEntry);
  out.emplace_back(kColorTermEntry);
  out.push_back("SHELL=" + std::string(shell));
  if (auto prompt = defaultPrompt(shell)) {
    const bool present = prompt->first == "PS1" ? has_ps1 : has_prompt;
    if (!present) out.push_back(prompt->first + "=" + prompt->second);
  }
  return out;
}

}  // namespace detail

std::string CurrentUsername() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(kUserBufferSize);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  if (std::string user = GetEnv("USER"); !user.empty()) return user;
  return GetEnv("USERNAME");
}

// ---- Session ----

Result<std::unique_ptr<Session>> Start(platform::process_launcher::ProcessLauncher& launcher,
                                       const Config& config) {
  const auto [cols, rows] = detail::size(config.Cols, config.Rows);
  const std::string work_dir = detail::initialWorkDir(config.WorkDir);
  const std::string shell = detail::interactiveShell();
  const std::vector<std::string> env =
      detail::withTerminalEnv(platform::process_launcher::EnvironmentWithoutSecrets(), shell);

  foundation::utils::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return Fail(Error::FromErrno(fmt::format("open {}", kMasterName), errno));
  if (::grantpt(master.get()) != 0) return Fail(Error::FromErrno("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return Fail(Error::FromErrno("unlockpt", errno));
  char slave[256];
  if (const int rc = ::ptsname_r(master.get(), slave, sizeof(slave)); rc != 0) {
    return Fail(Error::FromErrno("ptsname", rc));
  }
  LUMORA_TRY(SetWindowSize(master.get(), cols, rows));

  foundation::utils::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(Error::FromErrno("eventfd", errno));

  auto pid = SpawnOnTerminal(launcher, slave, shell, detail::interactiveShellArgs(), work_dir, env);
  if (!pid) return std::move(pid).error();

  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::FromErrno("set non-blocking", err));
  }
  // The shell is not reaped before Close, so the id still names it.
  foundation::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!pidfd.valid()) {
    const int err = errno;
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::FromErrno("pidfd_open", err));
  }
  return std::unique_ptr<Session>(
      new Session(*pid, std::move(pidfd), std::move(master), std::move(wake), work_dir, shell));
}

Session::Session(int pid, foundation::utils::UniqueFd pidfd, foundation::utils::UniqueFd master,
                 foundation::utils::UniqueFd wake, std::string work_dir, std::string shell)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      master_(std::move(master)),
      wake_(std::move(wake)),
      work_dir_(std::move(work_dir)),
      shell_(std::move(shell)) {}

Session::~Session() { (void)Close(); }

void Session::RecordEnd(bool block) {
  std::lock_guard lock(end_mu_);
  if (end_recorded_) return;
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return;  // still running
  waitResult result;
  if (rc < 0) {
    result.code = -1;
    result.err = Error::FromErrno("wait", errno);
  } else if (info.si_code == CLD_EXITED) {
    result.code = info.si_status;
  } else {
    result.code = -1;  // ended by a signal
  }
  end_recorded_ = true;
  done_.TryPush(std::move(result));
  done_.Close();
}

bool Session::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void Session::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) cv_.notify_all();
}

Result<std::size_t> Session::Read(std::span<char> buffer) {
  if (!Enter()) return Fail(ClosedError("read"));
  struct Guard {
    Session* self;
    ~Guard() { self->Leave(); }
  } guard{this};
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", errno));
    }
    if (fds[1].revents != 0) return Fail(ClosedError("read"));
    const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    // The other side has hung up: every holder of the terminal is gone.
    if (errno == EIO) return std::size_t{0};
    return Fail(SystemError("read", errno));
  }
}

Result<std::size_t> Session::Write(std::string_view data) {
  if (!Enter()) return Fail(ClosedError("write"));
  struct Guard {
    Session* self;
    ~Guard() { self->Leave(); }
  } guard{this};
  std::size_t written = 0;
  while (written < data.size()) {
    pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", errno));
    }
    if (fds[1].revents != 0) return Fail(ClosedError("write"));
    const ssize_t n = ::write(master_.get(), data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(SystemError("write", errno));
  }
  return written;
}

Status Session::Resize(std::uint16_t cols, std::uint16_t rows) {
  if (!Enter()) return Fail(ClosedError("resize"));
  const auto [c, r] = detail::size(cols, rows);
  Status result = SetWindowSize(master_.get(), c, r);
  Leave();
  return result;
}

Result<int> Session::Wait(std::stop_token stop) {
  // Readable once `stop` is requested; the link goes before it closes.
  foundation::utils::UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> link;
  if (stopped.valid()) {
    link.emplace(stop, std::function<void()>([fd = stopped.get()] {
                   const std::uint64_t one = 1;
                   [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
                 }));
  }
  for (;;) {
    // An end that has come is taken even when `stop` is stopped.
    RecordEnd(/*block=*/false);
    if (auto result = done_.TryPop()) {
      if (!result->err) return Fail(std::move(result->err).error());
      return result->code;
    }
    if (done_.Closed()) return 0;
    if (stop.stop_requested()) break;
    // Without the stop's descriptor, the stop is looked at every 100 ms.
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    if (::poll(fds, stopped.valid() ? 2 : 1, stopped.valid() ? -1 : 100) < 0 && errno != EINTR) {
      RecordEnd(/*block=*/true);
    }
  }
  return Fail(Error("context canceled", std::make_error_code(std::errc::operation_canceled)));
}

Status Session::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  // Wakes a read or write that is waiting, then waits for them to let go of
  // the terminal before it is closed.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof(one));
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return users_ == 0; });
  }
  Status result;
  if (master_.Close() != 0) result = Fail(Error::FromErrno(fmt::format("close {}", kMasterName), errno));

  // The shell is not reaped yet, so its id still names its group and session.
  ::kill(-pid_, SIGKILL);
  KillSessionMembers(pid_);
  ::kill(pid_, SIGKILL);
  // Its end goes to Wait first; then it is reaped.
  RecordEnd(/*block=*/true);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace lumora::channels::terminal
