#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/display_probes/display_probes.hpp"
#include "foundation/base/result.hpp"

// As whom, and into which graphical session, the service starts its agent:
// a configured Wayland session of a kiosk device, the active user session of
// the login manager, its greeter, or the owner of the system console; and
// the environment the agent needs there. The login manager is asked through
// its command-line client ("loginctl"), the X11 and Wayland sockets are
// inspected on disk. Nothing is logged here: every failure is returned and
// the caller decides. Every call blocks while it runs loginctl and the X
// client tools: call it from a task that may block (the supervisor's own
// thread, the blocking pool), never from an io thread. No state is shared
// between calls.
namespace lumora::entry::desktop_sessions {

inline constexpr std::string_view kLoginctlProgram = "loginctl";

inline constexpr std::string_view kWaylandSessionUserVariable = "ZK_LUMORA_WAYLAND_SESSION_USER";
inline constexpr std::string_view kWaylandRuntimeDirVariable = "ZK_LUMORA_WAYLAND_RUNTIME_DIR";
inline constexpr std::string_view kWaylandDisplayVariable = "ZK_LUMORA_WAYLAND_DISPLAY";

// Where a launchUserSpec came from.
inline constexpr std::string_view kSourceConfiguredWayland = "configured-wayland";
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceGreeter = "greeter";
inline constexpr std::string_view kSourceConsole = "console";

inline constexpr std::string_view kDefaultRunUserDir = "/run/user";
inline constexpr std::string_view kDefaultConsolePath = "/dev/console";
inline constexpr std::string_view kDefaultLightdmRunDir = "/run/lightdm";
inline constexpr std::string_view kDefaultLightdmVarRunDir = "/var/run/lightdm";

// Error texts ({} where a value goes).
inline constexpr std::string_view kNoSessionFound = "no active non-root session found";
inline constexpr std::string_view kInvalidConfiguredWayland = "invalid configured Wayland session: {}";
inline constexpr std::string_view kWaylandMustAllBeSet = "{}, {} and {} must all be set";
inline constexpr std::string_view kWaylandDirNotAbsolute = "{} must be an absolute session directory";
inline constexpr std::string_view kWaylandDisplayNotBasename = "{} must be a Wayland socket basename";
inline constexpr std::string_view kWaylandUserUnresolved = "cannot resolve Wayland session user {}: {}";
inline constexpr std::string_view kWaylandUserRoot = "Wayland session user must be non-root";
inline constexpr std::string_view kWaylandInvalidGid = "invalid Wayland session gid {}";
inline constexpr std::string_view kWaylandDirUninspectable = "cannot inspect Wayland runtime directory: {}";
inline constexpr std::string_view kWaylandDirNotOwned =
    "Wayland runtime directory must be a real directory owned by uid {}";
inline constexpr std::string_view kWaylandSocketUninspectable = "cannot inspect Wayland display socket: {}";
inline constexpr std::string_view kWaylandSocketNotOwned = "Wayland display must be a socket owned by uid {}";
inline constexpr std::string_view kNoLoginctlSession = "no active loginctl session found";
inline constexpr std::string_view kNoGreeterSession = "no active greeter session found";
inline constexpr std::string_view kConsoleOwnerUnavailable = "console owner unavailable";
inline constexpr std::string_view kInvalidUid = "invalid uid {}";
inline constexpr std::string_view kInvalidGid = "invalid gid {}";
inline constexpr std::string_view kUserUidMismatch = "user {} has uid {}, not {}";
inline constexpr std::string_view kNoUsableXAuthority = "no usable X authority found for display {}";
inline constexpr std::string_view kUnknownUser = "unknown user {}";
inline constexpr std::string_view kUnknownUserId = "unknown userid {}";

// One entry of the user database, its ids as text.
struct UserRecord {
  std::string uid;
  std::string gid;
  std::string name;
  std::string home;
};

// What the discovery sees of the machine. System() is this process's view;
// tests point each part elsewhere.
struct Host {
  // The environment, the search path (loginctl and the X tools are found
  // there), the X11 socket directory and the launcher.
  display_probes::Host display;
  std::function<uid_t()> effective_uid;
  std::function<Result<UserRecord>(std::string_view name)> lookup_user_by_name;
  std::function<Result<UserRecord>(std::string_view uid)> lookup_user_by_id;
  std::filesystem::path run_user_dir{std::string(kDefaultRunUserDir)};
  std::filesystem::path console_path{std::string(kDefaultConsolePath)};
  std::filesystem::path lightdm_run_dir{std::string(kDefaultLightdmRunDir)};
  std::filesystem::path lightdm_var_run_dir{std::string(kDefaultLightdmVarRunDir)};

  static Host System();
};

// The user, environment and origin of the agent's session.
struct launchUserSpec {
  std::uint32_t uid = 0;  // never 0
  std::uint32_t gid = 0;  // the user's primary group
  std::map<std::string, std::string> env;
  std::string source;  // one of the kSource* texts
};

// Nothing (and no error) when this process is not root; a configured
// Wayland session when one is requested (its error, wrapped, when invalid);
// else the first of the active user session, the greeter and the console
// owner; else kNoSessionFound.
Result<std::optional<launchUserSpec>> resolveLaunchUserSpec(const Host& host);

// With a configured Wayland session: whether it resolves; otherwise whether
// an active user session exists (greeter and console owner do not count).
bool hasInteractiveUserSession(const Host& host);

// Any of the three Wayland session variables is non-empty after trimming.
bool configuredWaylandSessionRequested(const Host& host);
// Nothing when none is requested; the checked session otherwise.
Result<std::optional<launchUserSpec>> resolveConfiguredWaylandUserSpec(const Host& host);
// A decimal text is a uid, anything else a user name.
Result<UserRecord> lookupWaylandSessionUser(const Host& host, std::string_view user);

Result<launchUserSpec> resolveLinuxActiveUserSpec(const Host& host);
Result<launchUserSpec> resolveLinuxGreeterUserSpec(const Host& host);
Result<launchUserSpec> resolveLinuxConsoleOwnerSpec(const Host& host);

Result<launchUserSpec> buildLinuxLaunchUserSpec(const Host& host, std::string_view uid,
                                                std::string_view userName, std::string_view sessionType,
                                                std::string_view display, std::string_view source);

// Runs loginctl with `args` and reads the properties of its standard
// output; a program that cannot be run or ends with a failure is an error.
Result<std::map<std::string, std::string>> getLoginctlProperties(const Host& host,
                                                                 const std::vector<std::string>& args);

// The login manager's display of the user `uid` when it is reachable, else
// the first local X server socket; empty when none.
std::string detectXDisplay(const Host& host, std::string_view uid);
// display_probes::normalizeDisplayForX11.
std::string normalizeXDisplay(std::string_view display);
// A remote display counts as reachable; a local one needs its socket.
bool isXDisplayReachable(const Host& host, std::string_view display);
// "wayland-0", else "wayland-1", else the first "wayland-*" by name in the
// directory; empty when none.
std::string detectWaylandDisplay(std::string_view runtimeDirectory);

// The well-known places of a session's X authority file, in order of
// preference, the first one that opens the display (empty when none).
std::string detectXAuthority(const Host& host, std::string_view uid, std::string_view homeDir,
                             std::string_view userName, std::string_view display);
// The first candidate that is non-empty, exists, is not a directory and
// passes `usable`; empty when none.
std::string selectUsableXAuthority(const std::vector<std::string>& candidates,
                                   const std::function<bool(const std::string&)>& usable);

}  // namespace lumora::entry::desktop_sessions
