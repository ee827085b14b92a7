#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry/desktop_sessions/desktop_sessions.hpp"
#include "foundation/base/result.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::foundation::setup {
class Setup;
}

// Starting the service's agent child in the desktop user's session: which
// user (through the session discovery), the data and log directories made
// writable for that user, the refusal of an agent that still could not
// write them, the child's arguments, identity and environment, the Wayland
// capture broker's hand-off and the start itself. When no suitable user
// exists the child runs with the service's identity in headless mode.
//
// Everything here blocks (the discovery runs programs, the path preparation
// walks directory trees): it is called from the supervisor's own task, one
// launch at a time.
namespace lumora::entry::agent_launch {

inline constexpr std::string_view kEnvHeadlessService = "ZK_LUMORA_HEADLESS_SERVICE";
inline constexpr std::string_view kEnvNoTray = "ZK_LUMORA_NO_TRAY";
inline constexpr std::string_view kEnvRuntimeMode = "ZK_LUMORA_RUNTIME_MODE";
inline constexpr std::string_view kEnvPrivilegedRPC = "ZK_LUMORA_PRIVILEGED_RPC";
inline constexpr std::string_view kRuntimeModeHeadless = "service-headless";
inline constexpr std::string_view kRuntimeModeUserAgent = "service-user-agent";
inline constexpr std::string_view kFromServiceArg = "-fromService";
inline constexpr std::string_view kWaylandSessionType = "wayland";

// Log texts ({} where a value goes).
inline constexpr std::string_view kLogLaunchingAsUser =
    "Launching process as active user uid={} gid={} source={} display={} wayland={}";
inline constexpr std::string_view kLogLaunchingInGreeter =
    "Launching process in greeter session uid={} gid={}";
inline constexpr std::string_view kLogLaunchingInConsole =
    "Launching process in non-user session uid={} gid={}";
inline constexpr std::string_view kLogLaunchingAsRoot =
    "No active non-root session found, launching process as root (headless mode): {}";
inline constexpr std::string_view kLogBrokerUnavailable =
    "Wayland desktop broker is unavailable; continuing without unattended Wayland capture: {}";

// Error texts.
inline constexpr std::string_view kErrPrepareRuntimePaths =
    "unable to prepare runtime paths for uid={} gid={}: {}";
inline constexpr std::string_view kErrRefuseRootLaunch = "refusing to launch user agent as root: {}";
inline constexpr std::string_view kErrCannotVerifyWrite = "cannot verify write access to {}: {}";
inline constexpr std::string_view kErrNotWritableByUser = "{} is not writable by uid={} gid={}";
inline constexpr std::string_view kErrInvalidTraversalBoundary =
    "invalid runtime path traversal boundary {} for {}";
inline constexpr std::string_view kErrCannotInspectParent = "cannot inspect runtime path parent {}: {}";
inline constexpr std::string_view kErrParentNotDirectory = "runtime path parent {} is not a directory";
inline constexpr std::string_view kErrCannotGrantSearch =
    "cannot grant search access to runtime path parent {}: {}";
inline constexpr std::string_view kErrOutsideBoundary = "runtime path parent {} is outside boundary {}";
inline constexpr std::string_view kErrBrokerNotBuilt =
    "Wayland desktop broker is not available in this build";

using EnvOverrides = std::map<std::string, std::string>;

// ZK_LUMORA_HEADLESS_SERVICE=1, ZK_LUMORA_NO_TRAY=1 and
// ZK_LUMORA_RUNTIME_MODE=service-headless.
const EnvOverrides& headlessEnvOverrides();
// ZK_LUMORA_PRIVILEGED_RPC=1 and ZK_LUMORA_RUNTIME_MODE=service-user-agent.
const EnvOverrides& agentEnvOverrides();

// The desktop layer's broker of Wayland capture and input for an agent that
// cannot ask the compositor itself. Only its hand-off to a child is used
// here.
class WaylandBroker {
 public:
  // One prepared hand-off: exactly one of the two is called.
  class Preparation {
   public:
    virtual ~Preparation() = default;
    // The child runs as `pid`: the broker starts serving it.
    virtual void Started(int pid) = 0;
    // The child could not be started: everything prepared is released.
    virtual void Cleanup() = 0;
  };

  virtual ~WaylandBroker() = default;
  // May add inherited descriptors and environment entries to `options`.
  // Nothing (and no error) when not `enabled`.
  virtual Result<std::unique_ptr<Preparation>> PrepareChild(
      platform::process_launcher::LaunchOptions& options, std::uint32_t uid, bool enabled) = 0;
};

// What a launch sees of the machine. System() is the service's view; tests
// point each part elsewhere.
struct Host {
  // The discovery's view; its `display.environment` is the service's own
  // environment, the base of every child's.
  desktop_sessions::Host sessions;
  // Starts the child; nullptr means the system's launcher.
  platform::process_launcher::ProcessLauncher* launcher = nullptr;
  std::function<bool()> isRoot;
  // The setup's data and logs directories, and whether a setup was loaded.
  std::string dataPath;
  std::string logsPath;
  bool setupLoaded = false;
  std::string executableDir;
  // The default system data and logs directories for executableDir.
  std::string defaultDataPath;
  std::string defaultLogsPath;
  // Nullable: without a broker no Wayland hand-off is made.
  WaylandBroker* broker = nullptr;

  // `setup` may be null (no setup loaded).
  static Host System(const foundation::setup::Setup* setup, const std::string& executableDir,
                     WaylandBroker* broker = nullptr);
  platform::process_launcher::ProcessLauncher& Launcher() const;
};

struct LaunchedProcess {
  int pid = -1;
  bool headless = false;
};

// Starts one agent child from `exe` in `dir` with `args` (without the
// program) and `env` added to the service's environment. The caller reaps
// the child (WaitForExit). A "ZK_LUMORA_PRIVILEGED_RPC_TOKEN" entry never
// reaches the child's environment: the token is handed over on a sealed
// memory file, named by ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD.
Result<LaunchedProcess> launchProcess(const Host& host, const std::string& exe, const std::string& dir,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env);

// Each entry whose name (the text before its first "=", or the whole entry)
// has an override still unused takes the override's value; the overrides of
// names the list lacks are appended in the order of their names.
std::vector<std::string> mergeEnv(const std::vector<std::string>& env, const EnvOverrides& overrides);
// The entries whose name is none of `keys` (trimmed; empty keys ignored).
std::vector<std::string> withoutEnvKeys(const std::vector<std::string>& env,
                                        const std::vector<std::string>& keys);
// The arguments without any that reads "-fromService" once trimmed.
std::vector<std::string> filterLaunchArgsForUserSession(const std::vector<std::string>& args);

// With a user session, a loaded setup and a root service only (otherwise success):
// makes the data and logs directories, carries over legacy files, grants
// search of the default system directories' parents and shares both trees
// with the user's group, except a tree that holds the executable's
// directory, which is left alone.
Status prepareRuntimePathsForUser(const Host& host, const std::string& executableDir,
                                  const std::optional<desktop_sessions::launchUserSpec>& userSession,
                                  const std::string& dataPath, const std::string& logsPath);

// Whether a root service must refuse to start the user's agent because the
// user could not write one of the two paths, and why.
struct LegacyRootRefusal {
  bool refuse = false;
  std::string reason;
};
LegacyRootRefusal shouldUseLegacyRootLaunch(
    const Host& host, const std::optional<desktop_sessions::launchUserSpec>& userSession,
    const std::string& dataPath, const std::string& logsPath);

// Creates `path` with its parents (0775 before the umask) and gives the
// whole tree, the root included, to the group `gid` with sharedGroupMode.
// Symbolic links are skipped and never followed: the walk holds each
// directory open and changes its entries relative to it, so that a user who
// can write the tree cannot send it elsewhere.
Status ensureSharedPathAccessRecursive(const std::string& path, std::uint32_t gid);
// From a stat mode word: the owner's permission bits copied to the group's,
// none for others, and the set-group-id bit for a directory.
std::uint32_t sharedGroupMode(std::uint32_t st_mode);

// ensureRuntimePathTraversal with the host's default system paths.
Status ensureDefaultRuntimePathTraversal(const Host& host, const std::string& path, std::uint32_t uid,
                                         std::uint32_t gid);
// When `path` is one of the two defaults: every directory from its parent
// up to its grandparent that the user cannot search gains the search bit
// for others.
Status ensureRuntimePathTraversal(const std::string& path, const std::string& defaultDataPath,
                                  const std::string& defaultLogsPath, std::uint32_t uid, std::uint32_t gid);

// Whether the user could write `path` (or create it in its nearest existing
// ancestor) and reach it through searchable parents.
Result<bool> isPathWritableByUser(const std::string& path, std::uint32_t uid, std::uint32_t gid);
// Every parent directory of `path` up to the root is a directory the user
// may search.
Result<bool> canTraversePathParents(const std::string& path, std::uint32_t uid, std::uint32_t gid);
// `path` or its closest existing ancestor, with whether it is `path` itself.
Result<std::pair<std::string, bool>> nearestExistingPath(const std::string& path);
// The permission class of the user on an entry of that owner, group and
// mode grants write and search.
bool hasDirWritePermissions(std::uint32_t st_mode, std::uint32_t owner, std::uint32_t group,
                            std::uint32_t uid, std::uint32_t gid);

}  // namespace lumora::entry::agent_launch
