#include "privileged/helper/helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/process.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/service_control/service_control.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/token.hpp"

namespace lumora::privileged::helper {
namespace {

namespace fs = std::filesystem;
namespace launcher = platform::process_launcher;

constexpr std::string_view kErrRelativeExecutable = "privileged helper executable is not an absolute path: ";
constexpr std::string_view kErrExecutableWithAssignment =
    "privileged helper executable path holds \"=\", which env would take for an assignment: ";
// The elevation tool's output kept for its error text.
constexpr std::size_t kMaxToolOutput = 64 * 1024;
constexpr int kToolPollMs = 50;
constexpr std::string_view kSetsidFork = "--fork";
constexpr std::string_view kSetsidFallbacks[] = {"/usr/bin/setsid", "/bin/setsid"};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  for (const std::string& dir : foundation::text::SplitWithoutEscape(searchPath, ':')) {
    // An empty or relative entry would find programs of the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = (fs::path(dir) / std::string(name)).string();
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string SearchPath(const StartConfig& config) {
  if (config.searchPath) return *config.searchPath;
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

Result<std::string> SetsidPath(const std::string& search) {
  if (auto found = LookPath(kSetsid, search)) return *found;
  for (std::string_view path : kSetsidFallbacks) {
    if (IsExecutableFile(std::string(path))) return std::string(path);
  }
  return Fail(std::string(kErrNoSetsid));
}

Result<std::string> HelperExecutable(const StartConfig& config) {
  std::string exe;
  if (config.executable) {
    exe = *config.executable;
  } else {
    auto own = foundation::utils::GetExecutable();
    if (!own) return std::move(own).error();
    exe = own->string();
  }
  if (exe.empty() || exe.front() != '/') return Fail(std::string(kErrRelativeExecutable) + exe);
  if (exe.find('=') != std::string::npos) return Fail(std::string(kErrExecutableWithAssignment) + exe);
  return exe;
}

// Runs the elevation tool to its end and returns its error. Its standard
// output and error go to one pipe; the helper it launches inherits that pipe
// too, so the tool's end is told by its exit, not by the end of the pipe,
// and what is left in the pipe then is read without waiting.
Status RunTool(launcher::ProcessLauncher& processes, const std::vector<std::string>& argv,
               const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd readEnd(fds[0]);
  foundation::utils::UniqueFd writeEnd(fds[1]);

  launcher::LaunchOptions options;
  options.argv = argv;
  options.environment = env;
  options.stdout_target = launcher::StdioTarget::Descriptor(writeEnd.get());
  options.stderr_target = launcher::StdioTarget::Descriptor(writeEnd.get());
  Result<int> pid = processes.Launch(options);
  writeEnd.Close();
  if (!pid) return std::move(pid).error();

  std::string output;
  auto keep = [&output](const char* data, ssize_t n) {
    if (n <= 0 || output.size() >= kMaxToolOutput) return;
    output.append(data, std::min(static_cast<std::size_t>(n), kMaxToolOutput - output.size()));
  };
  char buf[4096];
  bool open = true;
  std::optional<launcher::ExitStatus> exited;
  while (!exited) {
    if (open) {
      pollfd p{readEnd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kToolPollMs);
      if (ready > 0) {
        const ssize_t n = ::read(readEnd.get(), buf, sizeof(buf));
        if (n > 0) {
          keep(buf, n);
        } else if (n == 0 || errno != EINTR) {
          open = false;  // everyone closed it: the exit is all there is to wait for
        }
      }
    }
    int status = 0;
    const pid_t done = ::waitpid(*pid, &status, open ? WNOHANG : 0);
    if (done == *pid) {
      exited = launcher::ExitStatus::FromWaitStatus(status);
    } else if (done < 0 && errno != EINTR) {
      return Fail(Error::FromErrno("wait " + argv.front(), errno));
    }
  }
  if (open) {
    (void)::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    ssize_t n = 0;
    while ((n = ::read(readEnd.get(), buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) keep(buf, n);
  }
  if (exited->Success()) return Ok();
  const std::string_view text = foundation::text::TrimSpace(output);
  return Fail(text.empty() ? exited->StatusText() : std::string(text));
}

}  // namespace

std::string NormalizeScope(std::string_view scope) {
  const std::string_view trimmed = foundation::text::TrimSpace(scope);
  if (trimmed == "service" || trimmed == "vpn-driver") return std::string(trimmed);
  return "system";
}

StartOption WithPort(std::string_view port) {
  return [port = std::string(foundation::text::TrimSpace(port))](StartConfig& config) { config.Port = port; };
}

StartConfig NewStartConfig(const std::vector<StartOption>& options) {
  StartConfig config;
  config.Port = rpc::CurrentPort();
  for (const StartOption& option : options) {
    if (option) option(config);
  }
  return config;
}

TokenFile::TokenFile(TokenFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})) {}

TokenFile& TokenFile::operator=(TokenFile&& other) noexcept {
  if (this != &other) {
    Remove();
    dir_ = std::exchange(other.dir_, {});
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

void TokenFile::Remove() {
  std::error_code ec;
  if (!file_.empty()) fs::remove(file_, ec);
  if (!dir_.empty()) fs::remove(dir_, ec);
  file_.clear();
  dir_.clear();
}

Result<TokenFile> createRPCTokenFile(const fs::path& tempDir) {
  const std::string token = rpc::CurrentAuthToken();
  if (token.empty()) return Fail(std::string(rpc::kErrTokenNotAvailable));

  // A directory of its own (mode 0700) keeps other users from the name of
  // the file as much as from its content.
  std::string pattern = (tempDir / (std::string(kTokenDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp " + pattern, errno));
  TokenFile made(pattern, fs::path(pattern) / std::string(kTokenFileName));

  foundation::utils::UniqueFd fd(
      ::open(made.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("create " + made.path().string(), errno));
  // The final mode comes before the content, whatever the umask did.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(Error::FromErrno("chmod " + made.path().string(), errno));
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::write(fd.get(), token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::FromErrno("write " + made.path().string(), n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (fd.Close() != 0) return Fail(Error::FromErrno("close " + made.path().string(), errno));
  return made;
}

std::vector<std::string> sanitizedElevationEnv(std::vector<std::string> env) {
  static constexpr std::string_view kDropped[] = {rpc::kEnvToken, rpc::kEnvTokenFile, rpc::kEnvPort,
                                                  kEnvScope,      kEnvHelper,         kEnvUsePrivilegedRpc};
  std::vector<std::string> kept;
  kept.reserve(env.size());
  for (std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    bool drop = false;
    if (eq != std::string::npos) {
      const std::string_view name(entry.data(), eq);
      for (std::string_view d : kDropped) drop = drop || name == d;
      // The tool, the agent and everything they start as root have no use
      // for the device's secrets either.
      drop = drop || launcher::IsSecretEnvironmentName(name);
    }
    if (!drop) kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<std::string> ElevationCommand(const std::string& toolPath, const std::string& setsidPath,
                                          const std::vector<std::string>& assignments,
                                          const std::string& executable) {
  std::vector<std::string> argv{toolPath};
  if (fs::path(toolPath).filename() == kGksudo) argv.emplace_back("--");
  argv.push_back(setsidPath);
  argv.emplace_back(kSetsidFork);
  argv.emplace_back(kEnvProgram);
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(executable);
  argv.emplace_back(kHelperOption);
  return argv;
}

Result<TokenFile> ElevationStarter::Start(std::string_view scope, const StartConfig& config) {
  auto exe = HelperExecutable(config);
  if (!exe) return std::move(exe).error();
  const std::string port(foundation::text::TrimSpace(config.Port));
  if (auto parsed = rpc::ParsePort(port); !parsed) return std::move(parsed).error();

  std::error_code ec;
  const fs::path tempDir = config.tempDir ? *config.tempDir : fs::temp_directory_path(ec);
  if (ec) return Fail(Error("temporary directory: " + ec.message(), ec));
  auto token = createRPCTokenFile(tempDir);
  if (!token) return std::move(token).error();
  // From here on every failure removes the token file with `token`.

  const std::vector<std::string> assignments = {
      std::string(kEnvHelper) + "=1",
      std::string(rpc::kEnvTokenFile) + "=" + token->path().string(),
      std::string(rpc::kEnvPort) + "=" + port,
      std::string(kEnvScope) + "=" + NormalizeScope(scope),
  };
  const std::vector<std::string> env = sanitizedElevationEnv(
      config.environment ? *config.environment : platform::service_control::BuildGraphicalElevationEnv());

  const std::string search = SearchPath(config);
  std::optional<std::string> tool = LookPath(kPkexec, search);
  const bool pkexec = tool.has_value();
  if (!tool && !(tool = LookPath(kGksudo, search)) && !(tool = LookPath(kSudo, search))) {
    return Fail(std::string(kErrNoElevationTool));
  }
  auto setsid = SetsidPath(search);
  if (!setsid) return std::move(setsid).error();
  platform::service_control::TemporaryAgent agent;
  if (pkexec) {
    // pkexec asks an authentication agent of the session; one is started
    // for this elevation when the session has a display but no agent.
    agent = platform::service_control::StartTemporaryPolkitAgent(env);
  }
  LUMORA_TRY(RunTool(launcher_, ElevationCommand(*tool, *setsid, assignments, *exe), env));
  return std::move(token).value();
}

std::shared_ptr<Starter> SystemStarter(launcher::ProcessLauncher& processes) {
  return std::make_shared<ElevationStarter>(processes);
}

Result<TokenFile> Start(launcher::ProcessLauncher& processes, std::string_view scope,
                        const StartConfig& config) {
  return ElevationStarter(processes).Start(scope, config);
}

}  // namespace lumora::privileged::helper
