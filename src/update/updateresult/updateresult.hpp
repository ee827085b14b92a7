#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

// The one stored outcome of the latest update attempt, in
// ".last-update-result.json" of the data directory: written "pending" when
// an update starts, finished "installed" or "failed" by the process that
// ran it, turned "installed" by the restarted runtime that runs the target
// version, and overwritten by the post-restart guard. Several processes
// write it in turn (the runtime, its update helper, the guard); each
// replaces the whole file by renaming a complete temporary file over it, so
// a reader sees one whole version and the last writer wins.
//
// Here too: what an update error tells the public (a code and a message),
// and the reports of failed cloud-requested updates to the cloud service.
namespace lumora::update::updateresult {

inline constexpr std::string_view kResultFileName = ".last-update-result.json";
inline constexpr std::size_t updateResultMaxBytes = 16384;

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusRolledBack = "rolled-back";

inline constexpr std::string_view kCodeIntegrity = "update-integrity-verification-failed";
inline constexpr std::string_view kCodeIncompatible = "update-incompatible";
inline constexpr std::string_view kCodePermission = "update-permission-denied";
inline constexpr std::string_view kCodeDownload = "update-download-failed";
inline constexpr std::string_view kCodeInstallation = "update-installation-failed";
inline constexpr std::string_view kCodeRolledBack = "update-rolled-back";
inline constexpr std::string_view kCodeRollbackFailed = "update-rollback-failed";

inline constexpr std::string_view kMessageIntegrity =
    "The downloaded update package failed integrity verification.";
inline constexpr std::string_view kMessageIncompatible = "The update is not compatible with this device.";
inline constexpr std::string_view kMessagePermission =
    "The runtime does not have permission to install the update.";
inline constexpr std::string_view kMessageDownload = "The runtime could not download the update package.";
inline constexpr std::string_view kMessageInstallation = "The runtime update could not be installed.";
inline constexpr std::string_view kMessageRolledBack =
    "The runtime update was rolled back because the new version did not become healthy.";

inline constexpr std::string_view kErrInvalidResult = "invalid runtime update result";
inline constexpr std::string_view kErrNoResultPath = "runtime update result path is unavailable";

// A pending result is taken over by a new attempt this long.
inline constexpr std::chrono::minutes updateResultReuseFor{30};
// A result is shown this long.
inline constexpr std::chrono::hours updateResultVisibleFor{24 * 7};
// A failure is reported to the cloud service this long.
inline constexpr std::chrono::hours updateResultRemoteReportFor{24};
// A stored failure of the same code answers a public failure this close.
inline constexpr std::chrono::seconds kPublicFailureReuse{60};

// One update attempt's outcome. JSON members in this order: "id", "status",
// then "code", "message", "channel", "fromVersion", "targetVersion" when not
// empty, and "timestamp" (RFC 3339, UTC).
struct UpdateResult {
  std::string id;
  std::string status;
  std::string code;
  std::string message;
  std::string channel;
  std::string fromVersion;
  std::string targetVersion;
  foundation::clock::WallTime timestamp{};
};
void to_json(nlohmann::ordered_json& j, const UpdateResult& result);

// The record in the file: the result, then "connectionId" (when not 0: the
// cloud connection that asked for the update) and "remoteReported" (when
// true: the failure was reported to the cloud service).
struct storedUpdateResult {
  UpdateResult result;
  std::int64_t connectionId = 0;
  bool remoteReported = false;
};

// The runtime's form of the file: one compact JSON object.
std::string EncodeStoredUpdateResult(const storedUpdateResult& stored);
// Reads the first JSON value of at most updateResultMaxBytes bytes of
// `text`, in the runtime's or the guard's form (keys in any order, empty
// texts as absent ones). A result without "id" or timestamp, or whose
// members have other types, is kErrInvalidResult.
Result<storedUpdateResult> DecodeStoredUpdateResult(std::string_view text);

// The failure a public answer gives for `error` (status "failed", code and
// message only): an integrity violation, an incompatible release, missing
// permissions, a failed download, or else a failed installation.
UpdateResult updateFailureForError(const Status& error);
// Both trimmed and without one leading "v", then equal.
bool versionsEqual(std::string_view a, std::string_view b);
// `previous` can be taken over by `next`: a pending result of at most
// updateResultReuseFor before `now`, of the same connection and channel,
// with equal targets or one of them empty.
bool reusableUpdateResult(const storedUpdateResult* previous, const storedUpdateResult& next,
                          foundation::clock::WallTime now);

// Sends one failure report: PUT "connections/<id>" with the form fields
// "status" = "error" and "data" = `data`, through the cloud REST client.
using ReportFn = std::function<Status(std::int64_t connectionId, const std::string& data)>;

// The update results of one runtime data directory. Reading and writing the
// file are serialised within the process by updateResultMu; reports run
// outside it. Every method blocks on the file (run them off the io
// threads).
class UpdateResults {
 public:
  struct Config {
    // The data directory; no file (and nothing stored) when blank.
    std::string dataPath;
    // The running version "major.minor.patch".
    std::string currentVersion;
    foundation::clock::Clock* clock = nullptr;  // required
    // n random bytes; a failure stamps the id with the time instead.
    std::function<Result<std::string>(std::size_t n)> random;
  };

  explicit UpdateResults(Config config);

  std::optional<std::filesystem::path> updateResultPath() const;
  const std::string& currentVersion() const { return config_.currentVersion; }
  // A 16-digit lower-case hexadecimal id of 8 random bytes; the decimal
  // nanoseconds since 1970 when the random source fails.
  std::string newUpdateResultID();

  // Writes a "pending" result for the attempt, taking over the stored
  // pending one when it is reusable. A failed write is logged; the record is
  // returned all the same.
  storedUpdateResult beginUpdateResult(std::string_view channel, std::string_view targetVersion,
                                       std::int64_t connectionId);
  // Finishes `pending` (or a new result when none) with `status`; "failed"
  // takes its code and message from `error`. The file is overwritten with
  // it (a failed write is logged).
  UpdateResult finishUpdateResult(const std::optional<storedUpdateResult>& pending, std::string_view status,
                                  const Status& error = Ok());
  // The stored result when it is at most updateResultVisibleFor old; a
  // pending one whose target runs now is first turned "installed".
  std::optional<UpdateResult> latestUpdateResult();
  // updateFailureForError, or the stored failure of the same code stamped
  // within kPublicFailureReuse of now.
  UpdateResult publicUpdateFailure(const Status& error);
  // Marks the stored result reported when it has this id.
  void markUpdateResultRemoteReported(std::string_view id);

  // Reports the failure of the cloud-requested update of `connectionId`
  // (above 0) at once; a sent report marks the result.
  void manageUpdateError(std::int64_t connectionId, const Status& error, const ReportFn& report);
  // Reports the stored failure of a cloud-requested update when it is not
  // reported yet and at most updateResultRemoteReportFor old: up to 3
  // attempts 1 s and 2 s apart on the clock ("connection not found" counts
  // as reported); a stop during a wait ends it unmarked.
  void reportStoredUpdateFailure(const ReportFn& report, std::stop_token stop = {});

  // One look of the monitor that follows an accepted cloud-requested
  // update: go on waiting, report the failure (reportStoredUpdateFailure),
  // or stop (installed). The owner polls every second for at most
  // kMonitorFor.
  enum class MonitorStep { kWait, kReport, kDone };
  static constexpr std::chrono::seconds kMonitorFor{600};
  static constexpr std::chrono::seconds kMonitorEvery{1};
  MonitorStep monitorUpdateResultStep(std::int64_t connectionId);

  // The caller holds updateResultMu.
  Result<storedUpdateResult> readStoredUpdateResultLocked();
  Status writeStoredUpdateResultLocked(const storedUpdateResult& stored);

  std::mutex updateResultMu;

 private:
  foundation::clock::WallTime Now() const { return config_.clock->WallNow(); }

  Config config_;
};

}  // namespace lumora::update::updateresult
