#include "foundation/utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "foundation/utils/spawn_settings.hpp"

extern char** environ;

namespace lumora::utils {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultTempDir = "/tmp";
constexpr int kTempNameAttempts = 10000;
constexpr std::string_view kDebugBinaryPrefix = "__debug_bin";
constexpr std::string_view kTransientBuildDirs[] = {"/CMakeFiles/CMakeScratch/", "/CMakeFiles/CMakeTmp/"};

std::mutex& EmbedMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const EmbedFS>& EmbedSlot() {
  static std::shared_ptr<const EmbedFS> slot;
  return slot;
}

Result<std::string> ReadWholeFile(const fs::path& path, std::string_view shown_name) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(fmt::format("open {}", shown_name), errno));
  return ReadAll(fd.get(), shown_name);
}

Result<std::string> ReadScript(std::string_view fileName) {
  if (IsDevelopment()) {
    const fs::path rel = fs::path(kDevelopmentScriptDir) / fs::path(std::string(fileName));
    return ReadWholeFile(rel, rel.string());
  }
  const std::string name = fmt::format("{}{}", kEmbeddedScriptDir, fileName);
  const auto embedded = GetEmbedFS();
  if (!embedded) return Fail(fmt::format("open {}: built-in files are not available", name));
  return embedded->Read(name);
}

fs::path TempDirectory() {
  std::string dir = detail::GetEnvOrEmpty("TMPDIR");
  if (dir.empty()) dir = kDefaultTempDir;
  return fs::path(dir);
}

// Only spreads names: the exclusive creation is what makes a name ours.
std::uint32_t RandomNameNumber() {
  std::uint32_t n = 0;
  if (auto bytes = crypto::GenerateRandomBytes(sizeof(n))) {
    std::memcpy(&n, bytes->data(), sizeof(n));
  } else {
    n = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<std::uint32_t>(::getpid());
  }
  return n;
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The privileged RPC marker is also the prefix of its token, token file,
// port, scope and helper switch.
constexpr std::string_view kSecretPrefix = kEnvPrivilegedRPC;
constexpr std::string_view kSecretNames[] = {
    crypto::kEnvSecretKey,  "PASSWORD",      "SETTINGS_PASSWORD",
    "CONNECTIONS_PASSWORD", "TURN_USERNAME", "TURN_PASSWORD",
};

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// ---- EmbedFS ----

void EmbedFS::Add(std::string name, std::string contents) { files_[std::move(name)] = std::move(contents); }

Result<std::string> EmbedFS::Read(std::string_view path) const {
  const auto it = files_.find(path);
  if (it == files_.end()) return Fail(fmt::format("open {}: file does not exist", path));
  return it->second;
}

bool EmbedFS::Contains(std::string_view path) const { return files_.find(path) != files_.end(); }

void SetEmbedFS(std::shared_ptr<const EmbedFS> fs) {
  std::lock_guard lock(EmbedMutex());
  EmbedSlot() = std::move(fs);
}

std::shared_ptr<const EmbedFS> GetEmbedFS() {
  std::lock_guard lock(EmbedMutex());
  return EmbedSlot();
}

// ---- Built-in scripts ----

Result<fs::path> PrepareExecutable(std::string_view fileName) {
  auto script = ReadScript(fileName);
  if (!script) return std::move(script).error();

  // "<name>-<number><ext>" after the script's base name.
  const std::string base = fs::path(std::string(fileName)).filename().string();
  const std::size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);

  // Absolute, so that the path can never be taken for an option by the
  // interpreter that runs it.
  std::error_code ec;
  fs::path dir = fs::absolute(TempDirectory(), ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("temporary directory"));

  fs::path path;
  int created = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && created < 0; ++attempt) {
    path = dir / fmt::format("{}-{}{}", stem, RandomNameNumber(), ext);
    created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
    }
  }
  if (created < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), EEXIST));
  UniqueFd fd(created);

  // Written through the exclusive handle: nothing can swap the file between
  // its creation and the write.
  Status written = WriteAll(fd.get(), *script, path.string());
  const int close_error = fd.Close() != 0 ? errno : 0;
  if (written && close_error != 0) {
    written = Fail(Error::FromErrno(fmt::format("close {}", path.string()), close_error));
  }
  if (!written) {
    ::unlink(path.c_str());
    return std::move(written).error();
  }
  return path;
}

Result<std::string> RunBuiltinScript(std::string_view fileName, const std::vector<std::string>& args) {
  auto path = PrepareExecutable(fileName);
  if (!path) return std::move(path).error();

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.emplace_back(kScriptShell);
  argv.push_back(path->string());
  argv.insert(argv.end(), args.begin(), args.end());
  // The scripts have no use for the device's secret key.
  ProcessOptions options;
  options.remove_from_environment = {std::string(crypto::kEnvSecretKey)};
  auto run = RunProcess(argv, options);

  std::error_code ec;
  if (!fs::remove(*path, ec) && ec) logger::Debugf("remove {}: {}", path->string(), ec.message());

  if (!run) return std::move(run).error();
  if (!run->Success()) {
    const std::string_view text = text::TrimSpace(run->output);
    return Fail(text.empty() ? run->StatusText() : std::string(text));
  }
  return std::move(run->output);
}

// ---- Running programs ----

bool IsSecretEnvironmentName(std::string_view name) {
  if (name.starts_with(kSecretPrefix)) return true;
  return std::find(std::begin(kSecretNames), std::end(kSecretNames), name) != std::end(kSecretNames);
}

std::vector<std::string> EnvironmentWithoutSecrets() {
  std::vector<std::string> out;
  auto env_lock = detail::LockEnv();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!IsSecretEnvironmentName(EntryName(entry))) out.emplace_back(entry);
  }
  return out;
}

std::string ProcessOutput::StatusText() const {
  if (term_signal != 0) {
    const char* description = sigdescr_np(term_signal);
    if (description == nullptr) return fmt::format("signal: {}", term_signal);
    return "signal: " + LowerFirst(description);
  }
  return fmt::format("exit status {}", exit_code);
}

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) return Fail("exec: no command");
  const std::string& program = argv.front();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnSettings settings;
  int rc = posix_spawn_file_actions_init(&settings.actions);
  if (rc != 0) return Fail(Error::FromErrno("spawn set-up", rc));
  settings.actions_ready = true;
  rc = posix_spawnattr_init(&settings.attr);
  if (rc != 0) return Fail(Error::FromErrno("spawn set-up", rc));
  settings.attr_ready = true;

  // Standard input from /dev/null, output and error into the pipe, and every
  // other descriptor closed.
  rc = posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&settings.actions, write_end.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&settings.actions, write_end.get(), STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
  if (rc == 0 && !options.working_directory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&settings.actions, options.working_directory.c_str());
  }
  // Default signal handling and an empty mask, whatever this process uses.
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&settings.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&settings.attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setflags(&settings.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return Fail(Error::FromErrno("spawn set-up", rc));

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<std::string> inherited;
  std::vector<char*> c_env;
  auto use_environment = [&c_env](const std::vector<std::string>& entries) {
    c_env.reserve(entries.size() + 1);
    for (const std::string& e : entries) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);
  };
  if (options.environment) use_environment(*options.environment);

  pid_t pid = -1;
  {
    // posix_spawnp reads PATH and, by default, the whole environment.
    auto env_lock = detail::LockEnv();
    if (!options.environment && (!options.remove_from_environment.empty() || options.remove_secrets)) {
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = EntryName(entry);
        if (options.remove_secrets && IsSecretEnvironmentName(name)) continue;
        if (std::find(options.remove_from_environment.begin(), options.remove_from_environment.end(), name) ==
            options.remove_from_environment.end()) {
          inherited.emplace_back(entry);
        }
      }
      use_environment(inherited);
    }
    rc = ::posix_spawnp(&pid, program.c_str(), &settings.actions, &settings.attr, c_argv.data(),
                        c_env.empty() ? environ : c_env.data());
  }
  write_end.Close();
  if (rc != 0) return Fail(Error::FromErrno(fmt::format("exec {}", program), rc));

  ProcessOutput result;
  const bool limited = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[16384];
  for (;;) {
    if (limited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline check above decides
    }
    const ssize_t n = ::read(read_end.get(), buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  read_end.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(fmt::format("wait {}", program), errno));
  }
  if (timed_out) {
    return Fail(Error(fmt::format("{}: timed out after {} ms", program, options.timeout.count()),
                      std::make_error_code(std::errc::timed_out)));
  }
  if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

// ---- Executable, reboot ----

Result<fs::path> GetExecutable() {
  std::error_code ec;
  if (IsDevelopment()) {
    fs::path source = fs::absolute(fs::path(kDevelopmentMainSource), ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("executable path"));
    return source;
  }
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("executable path"));
  return exe;
}

Status RebootSystem() {
  auto run = RunProcess({std::string(kRebootCommand)});
  if (!run) return std::move(run).error();
  if (!run->Success()) return Fail(run->StatusText());
  return Ok();
}

bool IsTransientExecutable(std::string_view executablePath) {
  const std::string_view trimmed = text::TrimSpace(executablePath);
  if (trimmed.empty()) return true;
  std::string cleaned = fs::path(std::string(trimmed)).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty() || cleaned == ".") return true;
  if (fs::path(cleaned).filename().string().starts_with(kDebugBinaryPrefix)) return true;
  const std::string rooted = cleaned.front() == '/' ? cleaned : "/" + cleaned;
  for (std::string_view dir : kTransientBuildDirs) {
    if (rooted.find(dir) != std::string::npos) return true;
  }
  return false;
}

// ---- Stop signal ----

bool StopSignal::Close() {
  // The token first, so that a waiter that returns always sees it stopped;
  // stop callbacks run here, outside the lock.
  if (!source_.request_stop()) return false;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool StopSignal::Closed() const { return source_.stop_requested(); }

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

void CloseStopSignal(StopSignal* signal) {
  if (signal != nullptr) signal->Close();
}

}  // namespace lumora::utils
