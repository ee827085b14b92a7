#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "foundation/base/result.hpp"
#include "nightwarden/service/task_group.hpp"

// A schedule of one job at a fixed local time of day, the cron entry
// "M H * * *": a thread that sleeps until the next local occurrence of H:M,
// runs the job on a thread of its own and computes the next occurrence.
namespace lumora::nightwarden::service {

using WallTime = std::chrono::system_clock::time_point;

// The calendar clock as the schedule reads it and waits on it.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime Now() = 0;
  // Waits until the clock reads `deadline` or later, until the clock is set
  // (a jump either way), or until `stop` is requested; it may also return
  // earlier. The caller reads the clock again.
  virtual void SleepUntil(WallTime deadline, std::stop_token stop) = 0;
};

// The system's calendar clock. A wait is an absolute timer on the real-time
// clock that the kernel also ends when the clock is set, so a sleep of
// hours costs no wake-up before its end.
std::shared_ptr<WallClock> SystemWallClock();

// The first instant after `after` at which the local time zone's clock reads
// hour:minute:00. A day on which that time occurs twice (the clock is put
// back) has its first occurrence only; on a day on which the clock skips it
// (put forward over it), the instant the clock would have read that time
// without the change stands in for it (02:30 becomes 03:30 when the clock
// jumps from 02:00 to 03:00). `hour` is 0 to 23, `minute` 0 to 59.
WallTime NextDailyOccurrence(WallTime after, int hour, int minute);

// The job at hour:minute every day, in the local time zone.
//
// The schedule sleeps until the computed instant, wakes early only when the
// clock is set, and then reads the clock again. The job runs when the clock
// reads a time within the minute it is due (kLateness); a clock set forward
// over that whole minute skips that day's run rather than running it late
// (a device whose clock is put right after its start would otherwise reboot
// at once). A clock set back less than a day after a run does not run the
// job again for the same day; one set back further starts over from the
// time it reads.
class DailyScheduler {
 public:
  using Job = std::function<void()>;

  // How late after its due instant the job still runs.
  static constexpr std::chrono::minutes kLateness{1};

  // A stopped schedule; fails for an hour outside 0 to 23 ("invalid hour: H")
  // or a minute outside 0 to 59 ("invalid minute: M"). The job runs on
  // threads of `jobs`; it must not throw.
  static Result<std::unique_ptr<DailyScheduler>> New(int hour, int minute, Job job,
                                                     std::shared_ptr<WallClock> clock,
                                                     std::shared_ptr<TaskGroup> jobs);
  // Stops the schedule.
  ~DailyScheduler();
  DailyScheduler(const DailyScheduler&) = delete;
  DailyScheduler& operator=(const DailyScheduler&) = delete;

  // Starts the schedule's thread; a second call does nothing. Fails when
  // the system gives no thread.
  Status Start();
  // Ends the schedule's thread and waits for it. A job that is running goes
  // on on its own thread (the task group's); no new run starts.
  void Stop();

  int hour() const { return hour_; }
  int minute() const { return minute_; }
  // The entry as five cron fields: minute, hour, "* * *" ("30 7 * * *").
  std::string CronEntry() const;

 private:
  DailyScheduler(int hour, int minute, Job job, std::shared_ptr<WallClock> clock,
                 std::shared_ptr<TaskGroup> jobs);
  void Loop(const std::stop_token& stop);

  const int hour_;
  const int minute_;
  const Job job_;
  const std::shared_ptr<WallClock> clock_;
  const std::shared_ptr<TaskGroup> jobs_;
  std::mutex mu_;
  std::jthread thread_;
};

}  // namespace lumora::nightwarden::service
