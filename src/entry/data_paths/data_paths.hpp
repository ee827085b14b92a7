#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/runtime_mode.hpp"

// Where each runtime mode keeps its data and logs: the preferred directories
// of the mode, the proof that a directory is writable, the fallbacks, and the
// carrying over of files from older layouts (copied, never moved, never
// overwriting newer files).
namespace lumora::entry::data_paths {

// Permission bits of every directory made or kept here.
inline constexpr unsigned kDirMode = 0770;
// Permission bits of log files carried over from a legacy logs directory.
inline constexpr unsigned kLogFileMode = 0644;
// Name prefix of the probe file of ensureWritableDir.
inline constexpr std::string_view kWritableProbePrefix = ".writable-";
// The directory beside the executable that older versions wrote logs to.
inline constexpr std::string_view kLegacyLogsDirName = "logs";
// The folder of the last-resort fallbacks inside the temporary directory.
inline constexpr std::string_view kTempFallbackDirName = "v48817.63";
inline constexpr std::string_view kTempFallbackDataName = "data";
inline constexpr std::string_view kTempFallbackLogsName = "logs";
// The elements of a user's state data directory below the home directory.
inline constexpr std::string_view kUserStateDataSuffix = ".local/state/zk-lumora/data";

inline constexpr std::string_view kDeviceFileName = ".device.env";

// One file carried over from a legacy data directory.
struct LegacyDataFile {
  std::string_view name;
  unsigned mode;
};
// In the order they are carried over.
inline constexpr LegacyDataFile kLegacyDataFiles[] = {
    {".preferences.env", 0660}, {kDeviceFileName, 0660}, {".features.env", 0660}, {"cert.crt", 0664},
    {"key.pem", 0660},          {"ca.crt", 0664},        {"ca.key", 0660},
};

// The default directories the policy chooses between. ForExecutableDir
// computes them as the running process sees them; tests fill them in.
struct Layout {
  std::string executableDir;
  std::string systemDataPath;  // setup::DefaultSystemDataPath(executableDir)
  std::string systemLogsPath;  // setup::DefaultSystemLogsPath(executableDir)
  std::string userDataPath;    // setup::DefaultUserDataPath()
  std::string userLogsPath;    // setup::DefaultUserLogsPath()

  static Layout ForExecutableDir(const std::string& executableDir);
};

// True for the modes that share the system directories: the service
// processes, the helpers and a standalone runtime of root.
bool IsSystemRuntimeMode(const foundation::utils::RuntimeMode& mode);

// Both paths cleaned lexically (no file-system access) and compared as text.
bool samePath(std::string_view a, std::string_view b);

// In a user mode only: a data or logs path that is not configured and is the
// system default becomes the user default. Nothing happens without a record.
void applyRuntimePathPolicy(foundation::setup::Setup* setup, const foundation::utils::RuntimeMode& mode,
                            const Layout& layout);

std::string preferredDataPathForRuntimeMode(const foundation::utils::RuntimeMode& mode, const Layout& layout);
std::string preferredLogsPathForRuntimeMode(const foundation::utils::RuntimeMode& mode, const Layout& layout);

// The executable's directory, the user data path and, under sudo, the sudo
// user's state data directory; in that order, without duplicates.
std::vector<std::string> LegacyDataPaths(const Layout& layout);
// The "logs" directory beside the executable.
std::vector<std::string> LegacyLogsPaths(const Layout& layout);

// The home directory of the user who ran sudo (SUDO_USER, else SUDO_UID;
// root does not count); empty when there is none.
std::string SudoUserHomeDir();

// The fallback candidates for data / logs, in order: the preferred directory,
// the user default, then <TMPDIR or /tmp>/v48817.63/data (or logs). That last
// one is used only when v48817.63 is a real directory of this user that
// others cannot write to; in a system mode a fresh private directory
// <TMPDIR or /tmp>/v48817.63-logs-XXXXXX (mkdtemp) takes its place, so that
// nothing planted in the shared temporary directory is ever used as root.
std::vector<std::string> DataFallbackCandidates(std::string_view preferred, const Layout& layout);
std::vector<std::string> LogsFallbackCandidates(std::string_view preferred, const Layout& layout);

// Creates the directory (and missing parents) with 0770, sets it to 0770 and
// proves it writable with a probe file that is created and removed at once.
// A directory that may not be chmod-ed is kept when it already has exactly
// full owner and group bits and no bits for others. A symbolic link as the
// last element is never followed ("refusing symlink directory: <dir>"): the
// chmod and the probe work on the directory opened without following it.
Status ensureWritableDir(const std::string& dir);

// Whether the current path should give way to the preferred one: only when
// the current path is one of the legacy paths and differs from the preferred.
bool shouldAdoptPreferredRuntimePath(std::string_view current, std::string_view preferred,
                                     const std::vector<std::string>& legacy);

// Outcome of carrying the legacy data files from one directory to another.
struct MigrationCount {
  int copied = 0;
  int failed = 0;
};

// Copies the legacy data files missing in `to` from `from` (the device file
// by its own rule: a target with an id is never replaced). Each file is
// logged; a missing source is silent and does not count as a failure.
MigrationCount migrateLegacyDataFiles(std::string_view from, std::string_view to);

// Copies every non-directory entry of `from` that `to` lacks (mode 0644).
// Errors are ignored.
void migrateLegacyLogFiles(std::string_view from, std::string_view to);

// Removes `dir` when it exists, is a directory and is empty.
void cleanupLegacyPath(std::string_view dir);

// The first fallback data candidate that differs from `current` and proves
// writable. When none does, the error of the last candidate tried, or "no
// fallback data directory available" when none was tried.
Result<std::string> firstWritableDataPath(std::string_view current, std::string_view preferred,
                                          const Layout& layout);

// The first fallback logs candidate that differs from the setup record's logs
// path and proves writable becomes the logs path ("using fallback logs
// directory %s" on `err`); the temporary one as described at
// LogsFallbackCandidates for the mode. False when there is none.
bool useFallbackLogsPath(foundation::setup::Setup& setup, std::string_view preferred, const Layout& layout,
                         const foundation::utils::RuntimeMode& mode, std::ostream& err);

// The logs step of the entry point, before the logger exists (its lines go
// to `err`): adopt the mode's preferred logs directory when the current one
// is a legacy one, prove the logs directory writable, else fall back (in
// every mode, also for a configured path). Returns the old logs path it
// moved away from (empty when it did not try to), or an error when no logs
// directory is usable.
Result<std::string> PrepareLogsPath(foundation::setup::Setup& setup,
                                    const foundation::utils::RuntimeMode& mode, const Layout& layout,
                                    std::ostream& err);

// After the logger exists: removes the old logs path of PrepareLogsPath when
// it differs from the final one and is empty.
void CleanupOldLogsPath(std::string_view oldLogsPath, std::string_view currentLogsPath);

// Settles the data path for the mode: adopts the preferred directory over a
// legacy one (a configured path is kept), proves the data path writable or
// falls back (not in a system mode, not for a configured path), then carries
// the files of every legacy data directory over. Idempotent.
Status prepareRuntimeDataPath(foundation::setup::Setup& setup, const foundation::utils::RuntimeMode& mode,
                              const Layout& layout);

}  // namespace lumora::entry::data_paths
