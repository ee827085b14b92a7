#include "nightwarden/service/daily_scheduler.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/utils/fd.hpp"

namespace lumora::nightwarden::service {
namespace {

using foundation::utils::UniqueFd;
using std::chrono::system_clock;

constexpr std::string_view kErrInvalidHour = "invalid hour: {}";
constexpr std::string_view kErrInvalidMinute = "invalid minute: {}";
constexpr std::string_view kErrNoThread = "start the schedule";

// The system's real-time clock itself: the implementation of WallClock that
// the service's main hands in.
class SystemWallClockImpl final : public WallClock {
 public:
  WallTime Now() override { return system_clock::now(); }

  void SleepUntil(WallTime deadline, std::stop_token stop) override {
    UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    itimerspec when{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    when.it_value.tv_sec = static_cast<std::time_t>(std::max<std::int64_t>(ns, 1) / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(std::max<std::int64_t>(ns, 1) % 1'000'000'000);
    if (!timer.valid() || !wake.valid() ||
        ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
      FallbackSleep(deadline, std::move(stop));
      return;
    }
    const std::stop_callback woken(stop, [&wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    });
    // Readable when the instant has come and when the clock was set (its
    // read then fails with ECANCELED); either way the caller looks again.
    pollfd fds[2] = {{timer.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  // Without the descriptors: a wait on the real-time clock, which the
  // kernel ends when that clock gets there also by a jump forward, looking
  // at the clock at least once a minute for a jump back.
  static void FallbackSleep(WallTime deadline, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, std::min(deadline, system_clock::now() + std::chrono::minutes(1)),
                  [] { return false; });
  }
};

bool SameLocalMinute(const std::tm& t, const std::chrono::year_month_day& day, int hour, int minute) {
  return t.tm_year + 1900 == static_cast<int>(day.year()) &&
         t.tm_mon + 1 == static_cast<int>(unsigned(day.month())) &&
         t.tm_mday == static_cast<int>(unsigned(day.day())) && t.tm_hour == hour && t.tm_min == minute;
}

// The instant of `day` hour:minute:00 in the local time zone: the earlier of
// two when the clock reads that time twice; when it never does, the later of
// the two readings with and without daylight saving time (the time as if the
// clock had not jumped).
std::optional<std::time_t> LocalInstant(const std::chrono::year_month_day& day, int hour, int minute) {
  std::optional<std::time_t> exact;
  std::optional<std::time_t> shifted;
  for (const int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = static_cast<int>(day.year()) - 1900;
    t.tm_mon = static_cast<int>(unsigned(day.month())) - 1;
    t.tm_mday = static_cast<int>(unsigned(day.day()));
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = dst;
    const std::time_t when = ::mktime(&t);
    if (when == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (::localtime_r(&when, &back) == nullptr) continue;
    if (SameLocalMinute(back, day, hour, minute)) {
      exact = exact ? std::min(*exact, when) : when;
    } else {
      shifted = shifted ? std::max(*shifted, when) : when;
    }
  }
  return exact ? exact : shifted;
}

}  // namespace

std::shared_ptr<WallClock> SystemWallClock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClockImpl>();
  return clock;
}

WallTime NextDailyOccurrence(WallTime after, int hour, int minute) {
  using namespace std::chrono;
  const std::time_t base = system_clock::to_time_t(floor<seconds>(after));
  std::tm local{};
  if (::localtime_r(&base, &local) == nullptr) return after + days{1};
  const sys_days today =
      year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // The local date of `after` or one of the next ones; two are always
  // enough, the others cover a day that a zone leaves out.
  for (int k = 0; k < 4; ++k) {
    const auto when = LocalInstant(year_month_day{today + days{k}}, hour, minute);
    if (when && system_clock::from_time_t(*when) > after) return system_clock::from_time_t(*when);
  }
  return after + days{1};
}

Result<std::unique_ptr<DailyScheduler>> DailyScheduler::New(int hour, int minute, Job job,
                                                            std::shared_ptr<WallClock> clock,
                                                            std::shared_ptr<TaskGroup> jobs) {
  if (hour < 0 || hour > 23) return Fail(fmt::format(kErrInvalidHour, hour));
  if (minute < 0 || minute > 59) return Fail(fmt::format(kErrInvalidMinute, minute));
  return std::unique_ptr<DailyScheduler>(
      new DailyScheduler(hour, minute, std::move(job), std::move(clock), std::move(jobs)));
}

DailyScheduler::DailyScheduler(int hour, int minute, Job job, std::shared_ptr<WallClock> clock,
                               std::shared_ptr<TaskGroup> jobs)
    : hour_(hour), minute_(minute), job_(std::move(job)), clock_(std::move(clock)), jobs_(std::move(jobs)) {}

DailyScheduler::~DailyScheduler() { Stop(); }

Status DailyScheduler::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return Ok();
  try {
    thread_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
  } catch (const std::system_error& e) {
    return Error::FromCode(e.code()).Wrap(kErrNoThread);
  }
  return Ok();
}

void DailyScheduler::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  // Requests the stop and joins.
}

std::string DailyScheduler::CronEntry() const { return fmt::format("{} {} * * *", minute_, hour_); }

void DailyScheduler::Loop(const std::stop_token& stop) {
  using namespace std::chrono;
  // The due instant of the last run, so that a clock set back a little does
  // not bring the same day's run round again.
  std::optional<WallTime> lastRun;
  while (!stop.stop_requested()) {
    const WallTime now = clock_->Now();
    WallTime from = now;
    if (lastRun && *lastRun > now && *lastRun - now < days{1}) from = *lastRun;
    const WallTime due = NextDailyOccurrence(from, hour_, minute_);
    clock_->SleepUntil(due, stop);
    if (stop.stop_requested()) return;
    const WallTime woke = clock_->Now();
    if (woke < due) continue;
    if (woke - due < kLateness) {
      lastRun = due;
      jobs_->Run(job_);
    }
  }
}

}  // namespace lumora::nightwarden::service
