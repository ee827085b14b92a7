#include "platform/service_control/service_control.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "platform/service_control/detail/child.hpp"

namespace lumora::platform::service_control {
namespace {

constexpr std::string_view kStart = "start";
constexpr std::string_view kStop = "stop";
constexpr std::string_view kInstall = "install";
constexpr std::string_view kUninstall = "uninstall";
constexpr std::string_view kRestart = "restart";

constexpr std::string_view kTextualAgentHint = "textual authentication agent";
constexpr std::string_view kNoDeviceHint = "no such device or address";

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string CurrentUserHome() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::string SearchPath(const Host& host) {
  if (host.searchPath) return *host.searchPath;
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

bool IsRoot(const Host& host) {
  return host.isRoot ? host.isRoot() : foundation::utils::IsCurrentProcessElevated();
}

Result<std::string> Executable(const Host& host) {
  if (host.executable) return host.executable();
  Result<std::filesystem::path> exe = foundation::utils::GetExecutable();
  if (!exe) return std::move(exe).error();
  return exe->string();
}

std::vector<std::string> NonBlank(const std::vector<std::string>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    const std::string_view trimmed = foundation::text::TrimSpace(a);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> ServiceArgs(std::string_view action) {
  return {std::string(kServiceOption), std::string(action)};
}

// The last value of NAME in "NAME=value" entries.
std::string LastValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace

Host Host::System() {
  Host host;
  host.polkitAgents.assign(kPolkitAgents.begin(), kPolkitAgents.end());
  host.loginShellsFile = std::string(kLoginShellsFile);
  host.runUserDir = std::string(kRunUserDir);
  return host;
}

// ---- Running commands ----

Status runCommandWithOutputMode(const Command& cmd, bool mirrorToProcessOutput) {
  std::string output;
  const std::vector<std::string> env = cmd.env ? *cmd.env : detail::ProcessEnvironment();
  Status run = detail::RunToEnd(cmd.argv, env, mirrorToProcessOutput, output);
  if (run) return Ok();
  const std::string_view trimmed = foundation::text::TrimSpace(output);
  if (trimmed.empty()) return run;
  const Error& e = run.error();
  return Error(fmt::format("{}: {}", e.message(), trimmed), e.sys());
}

Status runCommandWithOutput(const Command& cmd) { return runCommandWithOutputMode(cmd, true); }

Status runCommandQuiet(const Command& cmd) { return runCommandWithOutputMode(cmd, false); }

Status runCommand(const std::string& executable, const std::vector<std::string>& args) {
  Command cmd;
  cmd.argv.push_back(executable);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return runCommandWithOutput(cmd);
}

bool shouldRetryWithElevation(const Status& err) {
  if (err) return false;
  const Error& e = err.error();
  if (e.Is(std::errc::permission_denied) || e.Is(std::errc::operation_not_permitted)) return true;
  const std::string text = foundation::text::ToLower(e.message());
  if (text.empty()) return true;
  for (std::string_view phrase : kElevationRetryPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return text.find("exit status") != std::string::npos;
}

// ---- Service actions ----

Status runServiceCommand(const std::string& executable, std::string_view action, const Host& host) {
  Status st = runCommand(executable, ServiceArgs(action));
  if (st) return st;
  if (IsRoot(host) || !shouldRetryWithElevation(st)) return st;
  return runUnixElevatedServiceActions(executable, {std::string(action)}, host);
}

Status runServiceActions(const std::string& executable, const std::vector<std::string>& actions,
                         const Host& host) {
  const std::vector<std::string> list = NonBlank(actions);
  if (list.empty()) return Ok();
  if (!IsRoot(host)) return runUnixElevatedServiceActions(executable, list, host);
  for (const auto& action : list) {
    LUMORA_TRY(runCommand(executable, ServiceArgs(action)));
  }
  return Ok();
}

Status runUnixElevatedServiceActions(const std::string& executable, const std::vector<std::string>& actions,
                                     const Host& host) {
  const std::vector<std::string> list = NonBlank(actions);
  if (list.empty()) return Ok();
  // Each action becomes (part of) one argument of the executable's command
  // line; it must not read as an option or split into more actions.
  for (const auto& action : list) {
    if (action.front() == '-' || action.find(',') != std::string::npos) {
      return Fail(fmt::format("invalid service action \"{}\"", action));
    }
  }
  std::vector<std::string> command = {executable};
  if (list.size() == 1) {
    command.emplace_back(kServiceOption);
    command.push_back(list.front());
  } else {
    std::string joined;
    for (const auto& action : list) {
      if (!joined.empty()) joined += ',';
      joined += action;
    }
    command.emplace_back(kServiceActionsOption);
    command.push_back(std::move(joined));
  }

  const std::vector<std::string> env = BuildGraphicalElevationEnv(host);
  const std::string search = SearchPath(host);
  TemporaryAgent agent;
  Status last;  // the failure of the last tool tried; success while none was tried

  if (std::optional<std::string> pkexec = detail::LookPath(std::string(kPkexec), search)) {
    agent = StartTemporaryPolkitAgent(env, host);
    Command cmd{{*pkexec}, env};
    cmd.argv.insert(cmd.argv.end(), command.begin(), command.end());
    Status st = runCommandQuiet(cmd);
    if (st) return Ok();  // the agent stops with `agent`
    last = std::move(st);
  }
  if (std::optional<std::string> gksudo = detail::LookPath(std::string(kGksudo), search)) {
    Command cmd{{*gksudo, "--"}, env};
    cmd.argv.insert(cmd.argv.end(), command.begin(), command.end());
    Status st = runCommandQuiet(cmd);
    if (st) return Ok();
    last = std::move(st);
  }
  agent.Stop();
  if (last) return Fail(std::string(kNoElevationTool));
  const std::string text = foundation::text::ToLower(last.error().message());
  if (text.find(kTextualAgentHint) != std::string::npos || text.find(kNoDeviceHint) != std::string::npos) {
    return Error(fmt::format("{}: {}", last.error().message(), kNoGraphicalAgent), last.error().sys());
  }
  return last;
}

Status StartService(const Host& host) {
  Result<std::string> exe = Executable(host);
  if (!exe) return std::move(exe).error();
  return runServiceCommand(*exe, kStart, host);
}

Status StopService(const Host& host) {
  Result<std::string> exe = Executable(host);
  if (!exe) return std::move(exe).error();
  return runServiceCommand(*exe, kStop, host);
}

Status InstallService(const Host& host) {
  Result<std::string> exe = Executable(host);
  if (!exe) return std::move(exe).error();
  return runServiceActions(*exe, {std::string(kInstall), std::string(kStart)}, host);
}

Status UninstallService(const Host& host) {
  Result<std::string> exe = Executable(host);
  if (!exe) return std::move(exe).error();
  return runServiceActions(*exe, {std::string(kUninstall), std::string(kStop)}, host);
}

Status RestartInstalledService(const Host& host) {
  if (!IsRoot(host)) return Fail(std::string(kRestartNeedsRoot));
  const std::optional<std::string> systemctl = detail::LookPath(std::string(kSystemctl), SearchPath(host));
  if (!systemctl) return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", kSystemctl));
  Status last;
  for (std::string_view name : {kServiceName, kLegacyServiceName}) {
    last = runCommandQuiet(Command{{*systemctl, std::string(kRestart), std::string(name)}, std::nullopt});
    if (last) return Ok();
  }
  return last;
}

// ---- Elevation environment ----

std::vector<std::string> readLoginShells(const std::string& path) {
  std::vector<std::string> shells;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = foundation::text::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    shells.emplace_back(trimmed);
  }
  return shells;
}

bool isAllowedLoginShell(std::string_view shell, const std::vector<std::string>& allowedShells) {
  shell = foundation::text::TrimSpace(shell);
  if (shell.empty()) return false;
  if (allowedShells.empty()) return shell.front() == '/';
  const std::string clean = foundation::utils::CleanPath(shell);
  return std::any_of(allowedShells.begin(), allowedShells.end(), [&](const std::string& allowed) {
    const std::string_view entry = foundation::text::TrimSpace(allowed);
    return !entry.empty() && foundation::utils::CleanPath(entry) == clean;
  });
}

std::string chooseElevationShell(std::string_view current, const std::vector<std::string>& allowedShells) {
  const std::string_view trimmed = foundation::text::TrimSpace(current);
  if (isAllowedLoginShell(trimmed, allowedShells)) return std::string(trimmed);
  for (std::string_view candidate : kElevationShells) {
    if (isAllowedLoginShell(candidate, allowedShells)) return std::string(candidate);
  }
  if (!allowedShells.empty()) return allowedShells.front();
  return std::string(kFallbackShell);
}

void normalizeUnixShellEnv(EnvMap& envMap, const std::string& loginShellsFile) {
  envMap["SHELL"] = chooseElevationShell(envMap["SHELL"], readLoginShells(loginShellsFile));
}

std::vector<std::string> envMapToSlice(const EnvMap& envMap) {
  std::vector<std::string> out;
  out.reserve(envMap.size());
  for (const auto& [name, value] : envMap) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> BuildGraphicalElevationEnv(const Host& host) {
  EnvMap env;
  for (const auto& entry : detail::ProcessEnvironment()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  normalizeUnixShellEnv(env, host.loginShellsFile);

  auto blank = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() || foundation::text::TrimSpace(it->second).empty();
  };
  if (blank("XDG_RUNTIME_DIR")) {
    const std::string dir = fmt::format("{}/{}", host.runUserDir, ::getuid());
    if (Exists(dir)) env["XDG_RUNTIME_DIR"] = dir;
  }
  if (blank("DBUS_SESSION_BUS_ADDRESS") && !blank("XDG_RUNTIME_DIR")) {
    const std::string bus = foundation::utils::CleanPath(
        std::string(foundation::text::TrimSpace(env["XDG_RUNTIME_DIR"])) + "/bus");
    if (IsFile(bus)) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
  }
  if (blank("XAUTHORITY")) {
    std::string home =
        blank("HOME") ? CurrentUserHome() : std::string(foundation::text::TrimSpace(env["HOME"]));
    if (!foundation::text::TrimSpace(home).empty()) {
      const std::string xauthority = foundation::utils::CleanPath(home + "/.Xauthority");
      if (IsFile(xauthority)) env["XAUTHORITY"] = xauthority;
    }
  }
  return envMapToSlice(env);
}

// ---- Temporary polkit agent ----

TemporaryAgent& TemporaryAgent::operator=(TemporaryAgent&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void TemporaryAgent::Stop() {
  if (pid_ <= 0) return;
  detail::KillAndWait(pid_);
  pid_ = -1;
}

TemporaryAgent StartTemporaryPolkitAgent(const std::vector<std::string>& env, const Host& host) {
  if (foundation::text::TrimSpace(LastValue(env, "DISPLAY")).empty() &&
      foundation::text::TrimSpace(LastValue(env, "WAYLAND_DISPLAY")).empty())
    return {};
  for (const auto& path : host.polkitAgents) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    Result<pid_t> pid = detail::StartDiscarded({path}, env);
    if (!pid) continue;
    // Let it register with polkit before the elevation tool asks for it.
    std::this_thread::sleep_for(host.agentSettleTime);
    return TemporaryAgent(*pid);
  }
  return {};
}

}  // namespace lumora::platform::service_control
