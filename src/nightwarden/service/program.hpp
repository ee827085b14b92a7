#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/base/result.hpp"
#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/clock/clock.hpp"
#include "nightwarden/service/daily_scheduler.hpp"
#include "nightwarden/service/task_group.hpp"
#include "platform/service_manager/service_manager.hpp"

// The daily reboot service: it reads the reboot setting from the runtime's
// preferences file, reboots the device once a day at the time set there and
// reloads the setting whenever the file is saved.
namespace lumora::nightwarden::service {

// The runtime's preferences file in its data directory, and the two keys
// read from it.
inline constexpr std::string_view kPreferencesFileName = ".preferences.env";
inline constexpr std::string_view kAutoRebootEnabledKey = "AUTO_REBOOT_ENABLED";
inline constexpr std::string_view kAutoRebootTimeKey = "AUTO_REBOOT_TIME";

// How long after the last save the setting is reloaded.
inline constexpr std::chrono::milliseconds kReloadDelay{500};

// Log lines (shared logger, information level unless noted).
inline constexpr std::string_view kStartingService = "Starting service";
inline constexpr std::string_view kRunningService = "Running service";
inline constexpr std::string_view kStoppingService = "Stopping service";
inline constexpr std::string_view kErrorLoadingConfiguration = "Error loading configuration: %";
inline constexpr std::string_view kErrorCreatingWatcher = "Error creating watcher";
inline constexpr std::string_view kErrorMonitoringFile = "Error monitoring file";
inline constexpr std::string_view kErrorSubscribingToSignals = "Error subscribing to signals";
inline constexpr std::string_view kWatcherError = "Watcher error";
// Debug level, once the watch is set.
inline constexpr std::string_view kWatching = "Watching {}";
inline constexpr std::string_view kExternalRequestToQuit = "External request to quit";
inline constexpr std::string_view kErrorReloadingConfiguration = "Error reloading configuration: %";

// Lines of the standard error log.
inline constexpr std::string_view kFileChanged = "File changed, reloading configuration";
inline constexpr std::string_view kRebootDisabled = "Automatic reboot disabled";
inline constexpr std::string_view kRebootEnabled =
    "Automatic reboot enabled. Executing every day at {:02d}:{:02d}";
inline constexpr std::string_view kEventFired = "Event fired. Rebooting";
inline constexpr std::string_view kErrorDuringReboot = "error during reboot: {}\n";

// Error texts.
inline constexpr std::string_view kErrReadingConfiguration = "error reading configuration file";
inline constexpr std::string_view kErrInvalidTime = "invalid time";
inline constexpr std::string_view kErrConfiguringCron = "error configuring cron";
inline constexpr std::string_view kErrTimeFormat = "format error, use HH:MM";
inline constexpr std::string_view kErrInvalidHours = "invalid hours: {}";
inline constexpr std::string_view kErrInvalidMinutes = "invalid minutes: {}";
// When the system gives no thread.
inline constexpr std::string_view kErrNoWorker = "start the worker";
inline constexpr std::string_view kErrNoDebounce = "start the reload timer";

// Writes one line of the standard error log.
using StandardErrorLog = std::function<void(std::string_view line)>;

// The process's standard error log: each line on standard error, prefixed
// with the local date and time ("2024/05/01 07:30:00 "), in one write; a
// line end is added unless the text has one.
void WriteStandardErrorLine(std::string_view line);

struct Time24h {
  int hours = 0;
  int minutes = 0;
  friend bool operator==(const Time24h&, const Time24h&) = default;
};

// "HH:MM": hours 0 to 23 and minutes 0 to 59, each a decimal number without
// blanks (leading zeros allowed). Anything but two parts around one ":"
// fails with kErrTimeFormat; a bad part with kErrInvalidHours or
// kErrInvalidMinutes naming the part as written.
Result<Time24h> parseTime24h(std::string_view text);

// The boolean spellings of the settings files: 1, t, T, TRUE, true and
// True; everything else is false.
bool ParseEnabled(std::string_view text);

// The service: `Start` starts the worker, `Stop` ends the schedule and hands
// back the last configuration error not yet reported.
//
// Threads: the worker (load, then the file watch), the debounce thread it
// starts (which runs the reloads), the schedule's thread and one thread per
// reboot run (the task group's, which `Stop` does not wait for; they are
// joined when the program ends). `mutex` serialises the loads, `reload` and
// `Stop`, the only places that replace or stop the schedule; once `Stop` has
// run no load schedules anything again.
//
// Signals: SIGQUIT and SIGHUP end the watch only (the schedule goes on);
// the worker takes them through a signal descriptor, so they must be
// blocked in every thread of the process before `Start`. SIGTERM and SIGINT
// belong to the service manager's wait (RunService), which then calls
// `Stop`; `Stop` ends the watch in the same way, so both signals end the
// watch and the service.
class program final : public platform::service_manager::Program {
 public:
  struct Options {
    // The preferences file (the data directory's kPreferencesFileName).
    std::string preferencesFileName;
    // Runs the reboot; the platform's RebootSystem when empty.
    std::function<Status()> reboot;
    // The standard error log; WriteStandardErrorLine when empty.
    StandardErrorLog standardErrorLog;
    // The schedule's clock; required.
    std::shared_ptr<WallClock> clock;
    // The clock the reload timer runs on after a change of the file;
    // required.
    std::shared_ptr<foundation::clock::Clock> debounceClock;
  };

  explicit program(Options options);
  // Stops whatever still runs and waits for it, the reboot runs included.
  ~program() override;
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Starts the worker; fails only when the system gives no thread. A
  // second call does nothing.
  Status Start() override;
  // Stops the schedule (a reboot already running goes on), ends the watch
  // and returns the pending configuration error, if any.
  Status Stop() override;

  // The worker's steps, callable on their own (under `mutex`):
  // Reads the preferences file and schedules the reboot it asks for; no
  // schedule for a disabled setting.
  Status loadAndSchedule();
  // Ends the current schedule, then loadAndSchedule.
  Status reload();

  // The cron entry of the current schedule ("30 7 * * *"); nothing while
  // no reboot is scheduled.
  std::optional<std::string> Schedule() const;

 private:
  void run(const std::stop_token& stop);
  void debounce(foundation::bounded_queue::BoundedQueue<bool>& triggers, const std::stop_token& stop);
  void onReloadTimer();
  Status loadAndScheduleLocked();
  void keepError(const Error& error);
  void rebootJob();

  const Options options_;
  // Owns the reboot runs; declared before `cron` so that a schedule never
  // outlives it.
  const std::shared_ptr<TaskGroup> jobs_ = std::make_shared<TaskGroup>();
  // The last configuration error not yet reported: a newer one replaces it
  // (the state the service is in now is what `Stop` reports), and keeping
  // one never waits.
  foundation::bounded_queue::BoundedQueue<Error> errors{1, foundation::bounded_queue::Overflow::kDropOldest};
  mutable std::mutex mutex;
  // Under `mutex`.
  std::unique_ptr<DailyScheduler> cron;
  bool stopped_ = false;
  // Declared last: ended first.
  std::jthread worker_;
};

}  // namespace lumora::nightwarden::service
