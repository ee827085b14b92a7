#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher

// The post-restart update guard: a process of its own, started before an
// install of the runtime as a system service, that outlives the service's
// restart. The new version has a time limit to mark itself healthy; when it
// does not, the guard stops the services, puts the previous files back from
// the backup, records "rolled-back" in the update result file and starts
// the services again.
//
// Everything it shares with the runtime are files in the guard state
// directory "update-guard" of the data directory: the transaction
// ".update-guard.json", the health mark ".update-guard-healthy" and the
// cancel mark ".update-guard-cancelled" (each the transaction's token and a
// newline), all replaced whole, never written in place. It is small on
// purpose: the daily reboot program carries it too.
namespace lumora::update::updateguard {

inline constexpr std::string_view kStateDirName = "update-guard";
inline constexpr std::string_view kTransactionName = ".update-guard.json";
inline constexpr std::string_view kHealthName = ".update-guard-healthy";
inline constexpr std::string_view kCancelName = ".update-guard-cancelled";
inline constexpr std::string_view kResultName = ".last-update-result.json";
inline constexpr std::string_view kUpdatedFlag = "updated.flag";
inline constexpr std::string_view kModeDirectory = "directory";
inline constexpr std::string_view kModeAppImage = "appimage";
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
// The runtime's services, restarted in this order.
inline constexpr std::string_view kRuntimeServices[] = {"V48817.63.service", "zk-lumora.service"};

inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr std::int64_t kMaxTimeoutSeconds = 600;

inline constexpr std::string_view kErrInvalidTransaction = "invalid update guard transaction";
inline constexpr std::string_view kErrOtherBoot = "refusing to run an update guard from another boot";
inline constexpr std::string_view kErrNoBackupInTime =
    "update guard timed out before an update backup was created";

// One update as the guard sees it. JSON members in this order: "schema",
// "token", "mode", "installPath", "backupPath", "stagingPath" (left out when
// empty), "healthPath", "cancelPath", then "resultPath", "fromVersion",
// "targetVersion", "bootId" (each left out when empty), "startedAt" and
// "timeoutSeconds".
struct Transaction {
  std::int64_t schema = 0;
  std::string token;
  std::string mode;
  std::string installPath;
  std::string backupPath;
  std::string stagingPath;
  std::string healthPath;
  std::string cancelPath;
  std::string resultPath;
  std::string fromVersion;
  std::string targetVersion;
  std::string bootId;
  foundation::clock::WallTime startedAt{};
  std::int64_t timeoutSeconds = 0;
};

// The transaction's paths agree with where it lies and with its mode: the
// state files beside it, the result file in the data directory above, the
// backup (and staging) beside the installed program.
Status validateTransaction(const std::filesystem::path& path, const Transaction& transaction);
// Reads and validates; a missing file keeps its not-found identity.
Result<Transaction> readTransaction(const std::filesystem::path& path);
// Validates, then replaces the file (two-space indentation, a final newline,
// mode 0600).
Status WriteTransaction(const std::filesystem::path& path, const Transaction& transaction);

// The system's boot identity, trimmed.
Result<std::string> CurrentBootID(const std::filesystem::path& bootIdPath = kBootIdPath);

// Marks the update of the transaction at `transactionPath` healthy when the
// running version is its target and its backup was taken; a missing
// transaction is nothing to do.
Status MarkHealthy(const std::filesystem::path& transactionPath, std::string_view currentVersion);

// Archives a transaction left by an earlier boot when nothing of its update
// remains (no backup, staging or installation marker) and it belongs to
// this installation and version: the state directory moves into a new
// "update-guard-interrupted-*" directory beside it, as "state". True when
// it did; an interrupted update that still needs recovery is an error.
Result<bool> RecoverInterrupted(const std::filesystem::path& transactionPath, std::string_view installPath,
                                std::string_view currentVersion,
                                const std::filesystem::path& bootIdPath = kBootIdPath);

// What the guard runs with.
struct Environment {
  foundation::clock::Clock& clock;
  // Runs systemctl to stop and start the runtime's services.
  platform::process_launcher::ProcessLauncher& launcher;
  std::filesystem::path bootIdPath = std::string(kBootIdPath);
  // How long the install may take to take its backup.
  std::chrono::seconds installWait{3600};
  std::chrono::seconds pollEvery{1};
};

// The guard on the transaction at `transactionPath`: waits for the install
// (its backup), then for the health mark within the transaction's time
// limit (timeoutSeconds, 1 to 600, otherwise 120), and rolls back when it
// does not come. A cancel mark ends it without a decision.
Status Run(const Environment& env, const std::filesystem::path& transactionPath);

}  // namespace lumora::update::updateguard
