#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"

// Installing, starting, stopping and removing the runtime's own system
// service by running its executable with "-service <action>", directly as
// root and otherwise through the desktop's graphical elevation tool (pkexec,
// then gksudo), with a temporary polkit authentication agent running in the
// session. Every program is run with an argument vector; nothing is ever
// handed to a shell, and no program gets the device's secrets.
namespace lumora::platform::service_control {

// The service's name, then the name older installations used.
inline constexpr std::string_view kServiceName = "V48817.63";
inline constexpr std::string_view kLegacyServiceName = "zk-lumora";

inline constexpr std::string_view kServiceOption = "-service";
inline constexpr std::string_view kServiceActionsOption = "-service-actions";

inline constexpr std::string_view kPkexec = "pkexec";
inline constexpr std::string_view kGksudo = "gksudo";
inline constexpr std::string_view kSystemctl = "systemctl";

inline constexpr std::string_view kLoginShellsFile = "/etc/shells";
inline constexpr std::string_view kRunUserDir = "/run/user";
inline constexpr std::string_view kFallbackShell = "/bin/sh";

// Texts of the errors made here.
inline constexpr std::string_view kNoGraphicalAgent =
    "no graphical authentication agent is available in this session";
inline constexpr std::string_view kNoElevationTool =
    "no graphical elevation tool available (pkexec or gksudo)";
inline constexpr std::string_view kRestartNeedsRoot = "service restart requires root privileges";

// Phrases (of the lower-case error text) that make a failed service command
// worth retrying with elevation.
inline constexpr std::array<std::string_view, 9> kElevationRetryPhrases = {
    "permission denied",
    "operation not permitted",
    "access is denied",
    "access denied",
    "not authorized",
    "authorization required",
    "authentication is required",
    "interactive authentication required",
    "polkit",
};

// Shells preferred for the elevation environment, in order.
inline constexpr std::array<std::string_view, 6> kElevationShells = {
    "/bin/sh", "/usr/bin/sh", "/bin/bash", "/usr/bin/bash", "/bin/dash", "/usr/bin/dash",
};

// Polkit authentication agents tried, in order.
inline constexpr std::array<std::string_view, 9> kPolkitAgents = {
    "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1",
    "/usr/lib/polkit-gnome/polkit-gnome-authentication-agent-1",
    "/usr/libexec/polkit-gnome-authentication-agent-1",
    "/usr/lib/mate-polkit/polkit-mate-authentication-agent-1",
    "/usr/lib/lxqt-policykit/lxqt-policykit-agent",
    "/usr/libexec/lxqt-policykit-agent",
    "/usr/lib/polkit-kde-authentication-agent-1",
    "/usr/lib/x86_64-linux-gnu/libexec/polkit-kde-authentication-agent-1",
    "/usr/libexec/polkit-kde-authentication-agent-1",
};

// Where the outside programs and files are found and who this process is.
// System() describes the real machine; tests point the fields elsewhere.
struct Host {
  // Directories (":"-separated) searched for pkexec, gksudo and systemctl;
  // nothing means the process's PATH. Relative entries are never used.
  std::optional<std::string> searchPath;
  std::vector<std::string> polkitAgents;
  std::string loginShellsFile;
  // Parent of the per-user runtime directories ("/run/user/<uid>").
  std::string runUserDir;
  // Whether this process runs with an effective user id of 0; empty means
  // ask the operating system.
  std::function<bool()> isRoot;
  // The running executable's absolute path; empty means the real one.
  std::function<Result<std::string>()> executable;
  // How long a started polkit agent is given to register.
  std::chrono::milliseconds agentSettleTime{250};

  static Host System();
};

// A program and its arguments (argv[0] is the program's path) with the
// environment it gets; nothing means this process's environment. The
// device's secrets are left out of either.
struct Command {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
};

using EnvMap = std::map<std::string, std::string>;

// The executable with "-service start" / "-service stop", retried once
// through graphical elevation when it fails for lack of rights.
Status StartService(const Host& host = Host::System());
Status StopService(const Host& host = Host::System());
// "install" then "start" / "uninstall" then "stop", with one authorisation
// prompt for both when not root.
Status InstallService(const Host& host = Host::System());
Status UninstallService(const Host& host = Host::System());
// "systemctl restart" of the service, then of its older name; root only.
Status RestartInstalledService(const Host& host = Host::System());

// Runs the command to its end, collecting its output. With mirroring on its
// standard output and error also reach this process's. A failure is the run
// error ("exit status 3"), followed by ": " and the trimmed output when that
// holds anything but blanks.
Status runCommandWithOutputMode(const Command& cmd, bool mirrorToProcessOutput);
Status runCommandWithOutput(const Command& cmd);
Status runCommandQuiet(const Command& cmd);
// The executable with the arguments, output mirrored.
Status runCommand(const std::string& executable, const std::vector<std::string>& args);

// Whether a failed service command may succeed with elevation: an OS
// permission error, an empty text, any non-zero exit, or one of the phrases.
bool shouldRetryWithElevation(const Status& err);

// The executable run with "-service <action>"; when that fails, not as root
// and shouldRetryWithElevation, once more through graphical elevation.
Status runServiceCommand(const std::string& executable, std::string_view action, const Host& host);
// Every non-blank action in order: as root one run each (the first failure
// ends it), otherwise one elevated run for all of them.
Status runServiceActions(const std::string& executable, const std::vector<std::string>& actions,
                         const Host& host);

// Runs the actions as root through pkexec (with a temporary polkit agent) or
// else gksudo, in one elevated command: "<executable> -service <action>" for
// one action, "<executable> -service-actions <a>,<b>" for several. Actions
// that start with "-" or hold a "," are refused.
Status runUnixElevatedServiceActions(const std::string& executable, const std::vector<std::string>& actions,
                                     const Host& host);

// This process's environment with SHELL set to an allowed login shell and
// the session's runtime directory, bus address and X authority file filled
// in where they are blank. Entries are "NAME=value".
std::vector<std::string> BuildGraphicalElevationEnv(const Host& host = Host::System());

// A polkit agent started for one elevation; stopped (killed and waited for)
// by Stop or when it goes out of scope.
class TemporaryAgent {
 public:
  TemporaryAgent() = default;
  explicit TemporaryAgent(int pid) : pid_(pid) {}
  TemporaryAgent(TemporaryAgent&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  TemporaryAgent& operator=(TemporaryAgent&& other) noexcept;
  TemporaryAgent(const TemporaryAgent&) = delete;
  TemporaryAgent& operator=(const TemporaryAgent&) = delete;
  ~TemporaryAgent() { Stop(); }

  // True while an agent is held.
  explicit operator bool() const { return pid_ > 0; }
  int pid() const { return pid_; }
  void Stop();

 private:
  int pid_ = -1;
};

// Starts the first polkit agent of the host's list that exists and starts,
// with the given environment and its output discarded, and gives it time to
// register. None when neither DISPLAY nor WAYLAND_DISPLAY is set in `env`
// (the last entry of a name counts) or no agent starts.
TemporaryAgent StartTemporaryPolkitAgent(const std::vector<std::string>& env,
                                         const Host& host = Host::System());

// The trimmed current shell when allowed, else the first allowed of the
// preferred shells, else the first allowed shell, else "/bin/sh".
std::string chooseElevationShell(std::string_view current, const std::vector<std::string>& allowedShells);
// A non-blank shell whose cleaned path is in the list; with an empty list
// any absolute path.
bool isAllowedLoginShell(std::string_view shell, const std::vector<std::string>& allowedShells);
// The file's trimmed lines without empty ones and comments; none when it
// cannot be read.
std::vector<std::string> readLoginShells(const std::string& path);
// Sets SHELL to chooseElevationShell of its value and the login shells file.
void normalizeUnixShellEnv(EnvMap& envMap,
                           const std::string& loginShellsFile = std::string(kLoginShellsFile));
// "NAME=value" entries of the table.
std::vector<std::string> envMapToSlice(const EnvMap& envMap);

}  // namespace lumora::platform::service_control
