#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/base/error.hpp"
#include "foundation/clock/clock.hpp"
#include "update/selfupdate/release.hpp"
#include "update/selfupdate/selfupdate.hpp"

namespace lumora::update::updatecheck {

inline constexpr std::string_view kErrUpdateCheckFailed = "UPDATE_CHECK_FAILED";

inline constexpr std::string_view kLogNewVersion = "New version {} ({}) available";
inline constexpr std::string_view kLogCheckIncomplete =
    "Update catalogue check incomplete (UPDATE_CHECK_FAILED)";

inline constexpr std::string_view kKeyAutomaticChecks = "automaticChecks";
inline constexpr std::string_view kKeyIntervalSeconds = "intervalSeconds";
inline constexpr std::string_view kKeyChecking = "checking";
inline constexpr std::string_view kKeyLastAttemptAt = "lastAttemptAt";
inline constexpr std::string_view kKeyLastSuccessAt = "lastSuccessAt";
inline constexpr std::string_view kKeyErrorCode = "errorCode";
inline constexpr std::string_view kKeyFailedChannels = "failedChannels";
// The member the runtime puts the status under in its device information
// and update answers.
inline constexpr std::string_view kKeyUpdateCheck = "updateCheck";

// Period of the runtime's automatic checks.
inline constexpr std::chrono::seconds kCheckInterval{21600};
// The runtime's shortest time between two catalogue fetches.
inline constexpr std::chrono::seconds kMinFetchInterval{30};
// Whole-fetch limit.
inline constexpr std::chrono::seconds kFetchTimeout{60};

// What browsers and the cloud service are told about the checks. Times are
// calendar times (UTC).
struct Status {
  bool AutomaticChecks = false;
  std::int64_t IntervalSeconds = 0;
  bool Checking = false;
  std::optional<foundation::clock::WallTime> LastAttemptAt;
  std::optional<foundation::clock::WallTime> LastSuccessAt;
  std::string ErrorCode;                    // kErrUpdateCheckFailed or empty
  std::vector<std::string> FailedChannels;  // ascending
};

// {"automaticChecks", "intervalSeconds", "checking", then "lastAttemptAt",
// "lastSuccessAt" (RFC 3339, "Z"), "errorCode" and "failedChannels" only
// when set}.
void StatusToJson(const Status& status, nlohmann::json& out);

// The cached answer: the release available on each channel, the error of
// each channel that failed in the last fetch, and the status.
struct Snapshot {
  std::map<std::string, selfupdate::Info> Available;
  std::map<std::string, Error> Errors;
  updatecheck::Status Status;
};

// A deep copy (every member is a value).
Snapshot clone(const Snapshot& snapshot);

// One catalogue read under a cancellation context: the release available
// per channel and the channels' errors. It reports failures as values and
// never throws.
using FetchFunc =
    std::function<boost::asio::awaitable<selfupdate::ChannelResults<selfupdate::Info>>(std::stop_token)>;

// The runtime's fetch: each read works on a private copy of `updater` and of
// its Config, taken under the read lock of `config_mu` (the lock writers of
// the updater's settings hold for writing) and bound to the read's context.
// Settings changed later do not reach a read in progress, and a read never
// changes `updater`. Both must outlive the returned function.
FetchFunc CatalogueFetch(const selfupdate::SelfUpdate& updater, std::shared_mutex& config_mu);

// The cache of the available releases.
//
// One fetch at a time: a Refresh during a fetch waits for it (or for its own
// context to end) and gets the snapshot then. A fetch starts only when
// `min_interval` has passed on the monotonic clock since the last attempt,
// so setting the calendar clock never holds back or speeds up checks; the
// times in Status are calendar times. A failed channel keeps its previous
// release. Every result is a copy owned by the caller.
//
// Thread-safe; Refresh may be awaited from several executors at once. The
// mutex is never held while the fetch runs, so Current never waits for the
// network.
class Checker {
 public:
  Checker(FetchFunc fetch, std::shared_ptr<foundation::clock::Clock> clock,
          std::chrono::nanoseconds min_interval, Snapshot initial = {});
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker();

  // The runtime's checker: 30 s between fetches on `clock`, automatic checks
  // on every 21600 s.
  static std::shared_ptr<Checker> NewRuntime(FetchFunc fetch,
                                             std::shared_ptr<foundation::clock::Clock> clock);

  Snapshot Current() const;

  // The snapshot after a fetch, or the cached one when a fetch may not start
  // (`context` ended, or within the minimum interval of the last attempt).
  // The fetch runs under a child of `context` limited to 60 s.
  boost::asio::awaitable<Snapshot> Refresh(std::stop_token context);

 private:
  struct InFlight;

  mutable std::mutex mu_;
  std::shared_ptr<InFlight> in_flight_;  // guarded by mu_; set while a fetch runs
  const FetchFunc fetch_;
  Snapshot snapshot_;  // guarded by mu_
  const std::shared_ptr<foundation::clock::Clock> clock_;
  const std::chrono::nanoseconds min_interval_;
  foundation::clock::SteadyTime last_attempt_{};  // guarded by mu_; zero: none
};

// The info lines of a periodic check that turned `earlier` into `now`: one
// kLogNewVersion per channel whose release is new or has another version,
// then kLogCheckIncomplete when a channel failed.
std::vector<std::string> RefreshLogLines(const Snapshot& earlier, const Snapshot& now);

struct PeriodicChecks {
  Checker* checker = nullptr;
  // Where Refresh runs; the checks' own thread only waits for it.
  boost::asio::any_io_executor executor;
  // The application context: the checks end with it.
  std::stop_token context;
  // Period between the end of one check and the start of the next; zero:
  // kCheckInterval.
  std::chrono::nanoseconds interval{0};
  // The clock the period is waited on; required.
  std::shared_ptr<foundation::clock::Clock> clock;
  // Receives the RefreshLogLines of every check.
  std::function<void(std::string_view line)> log;
  // Called after each check unless `context` has ended (the runtime pushes
  // its device information to the browsers).
  std::function<void(const Snapshot&)> refreshed;
};

// The automatic checks: one at once, then one `interval` after each ends,
// until the context ends. Blocks the calling thread (a task of its own)
// while it waits for the period and for each check.
void RunPeriodicChecks(const PeriodicChecks& checks);

}  // namespace lumora::update::updatecheck
