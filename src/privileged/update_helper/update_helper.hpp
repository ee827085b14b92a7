#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/utils/fd.hpp"

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

// The root side of an update: starting the update helper, a private copy of
// this runtime's own executable run as root with "-u", which installs the
// update and ends; and resetting the modes of the log tree of the install
// directory.
//
// Only the executable this process runs (or the AppImage it runs from) is
// ever copied and started, whatever path the caller names; the copy is made
// from the descriptor that was checked, into a directory made for it, and
// nothing on the way follows a symbolic link.
namespace lumora::privileged::update_helper {

// Beside the target executable: the helper's directory, recreated empty for
// every start, and the log tree.
inline constexpr std::string_view kHelperDirName = ".update-helper";
inline constexpr std::string_view kLogsDirName = "logs";
// The helper's one argument.
inline constexpr std::string_view kUpdateOption = "-u";
// The AppImage file a runtime started from an AppImage runs from.
inline constexpr std::string_view kEnvAppImage = "APPIMAGE";

// Deepest directory below the log tree's root (and the helper directory)
// that is walked; a deeper tree is refused.
inline constexpr int kMaxTreeDepth = 64;

inline constexpr std::string_view kErrTargetRequired = "target executable is required";
inline constexpr std::string_view kErrTargetIsLink = "update helper target is a symbolic link: {}";
inline constexpr std::string_view kErrTargetNotRegular = "update helper target is not a regular file: {}";
inline constexpr std::string_view kErrTargetNotOwnExecutable =
    "update helper target is not this runtime's executable: {}";
inline constexpr std::string_view kErrHelperDirNotOwn =
    "update helper directory is not a directory of this process's user: {}";
inline constexpr std::string_view kErrNotInstallDirectory =
    "update filesystem target is not in this runtime's install directory: {}";
inline constexpr std::string_view kErrTreeTooDeep = "{} is nested more than 64 directories deep";

// What the two operations take from the machine. System() is the real one;
// tests point the fields elsewhere.
struct Host {
  // The running executable's absolute path (links resolved).
  std::function<Result<std::filesystem::path>()> executable;
  // This process's environment ("NAME=value"), secrets included.
  std::function<std::vector<std::string>()> environment;
  // Starts the helper (LaunchDetached); never null in a usable Host.
  platform::process_launcher::ProcessLauncher* launcher = nullptr;

  // This process's executable and environment, starting through `launcher`.
  static Host System(platform::process_launcher::ProcessLauncher& launcher);
};

// The work of the operation "StartUpdateHelper". `target`, trimmed, must
// name this runtime's own executable (the same file, by device and inode, as
// Host::executable or the file named by APPIMAGE in Host::environment); the
// target itself must not be a link. Then the helper directory beside it is
// recreated (mode 0700), the open target copied into it under its base name
// (mode 0700, synced), and the copy started detached with "-u", in the
// target's directory, with updateHelperEnvironment. Returns once the helper
// runs: success means "started", not "updated". Errors: "target executable
// is required"; the target's status error ("lstat <path>: ..."); the
// refusals above, with the helper directory untouched; the errors of the
// directory, the copy and the start.
Status startUnixUpdateHelper(std::string_view target, std::string_view channel, std::string_view version,
                             std::int64_t connectionId, const Host& host);

// The helper executable of one start: its path and the directory it is made
// in, open.
struct HelperExecutable {
  std::filesystem::path path;
  foundation::utils::UniqueFd dir;
};

// Removes the helper directory beside `target` (a path already trimmed)
// with everything in it, without following any link in it, makes it again
// with mode 0700 ("mkdir <dir>: <reason>" when that fails), checks that it is
// a directory of this process's user and gives the helper executable's path
// in it.
Result<HelperExecutable> prepareUpdateHelperExecutable(std::string_view target);

// Copies everything readable from the open `source` (from its start) into a
// new file `name` of `destination` (created exclusively, not through a link,
// mode 0700) and syncs it. The destination's close error is not reported.
Status copyFileForUpdateHelper(int source, const HelperExecutable& destination);

// The helper's environment: `base` without the privileged RPC token, token
// file, scope, helper and marker variables, without the device's other
// secrets (the privileged RPC port stays) and without earlier values of the
// variables added here; then, in this order, ZK_LUMORA_UPDATE_HELPER=1,
// ZK_LUMORA_UPDATE_TARGET_EXE=<trimmed target>, ZK_LUMORA_NO_TRAY=1,
// ZK_LUMORA_FROM_SERVICE=1, and ZK_LUMORA_UPDATE_CHANNEL, _VERSION (trimmed)
// and _CONNECTION_ID (decimal) when non-empty or above 0.
std::vector<std::string> updateHelperEnvironment(std::vector<std::string> base, std::string_view target,
                                                 std::string_view channel, std::string_view version,
                                                 std::int64_t connectionId);

// `env` without the entries whose name (the text before the first "=") is
// one of `keys`; entries without "=" stay; order kept.
std::vector<std::string> withoutEnvironmentKeys(std::vector<std::string> env,
                                                const std::vector<std::string_view>& keys);

// The work of the operation "PrepareUpdateFilesystem": `target`, trimmed,
// must lie in this runtime's install directory (the directory of
// Host::executable, or of the APPIMAGE file). Its "logs" directory, when
// there is one, is walked through descriptors, the root included: every
// directory gets mode 0755, every regular file with one link 0644; symbolic
// links, files with further hard links and everything else are left as they
// are and no link is followed. A missing "logs" is success with nothing
// done; the first error stops the walk and is returned.
Status prepareUpdateFilesystem(std::string_view target, const Host& host);

}  // namespace lumora::privileged::update_helper
