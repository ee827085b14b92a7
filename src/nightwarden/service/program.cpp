#include "nightwarden/service/program.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/parser/parser.hpp"
#include "foundation/text/text.hpp"
#include "nightwarden/service/detail/watch.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::nightwarden::service {
namespace {

namespace logger = foundation::logger;
using foundation::bounded_queue::BoundedQueue;

// A decimal number made of digits only, as written.
std::optional<int> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Lookup(const foundation::parser::EnvTable& table, std::string_view key) {
  const auto it = table.find(std::string(key));
  return it == table.end() ? std::string() : std::string(foundation::text::TrimSpace(it->second));
}

}  // namespace

void WriteStandardErrorLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(prefix, n);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

Result<Time24h> parseTime24h(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return Fail(std::string(kErrTimeFormat));
  }
  const std::string_view hours = text.substr(0, colon);
  const std::string_view minutes = text.substr(colon + 1);
  const auto h = ParseDecimal(hours);
  if (!h || *h > 23) return Fail(fmt::format(kErrInvalidHours, hours));
  const auto m = ParseDecimal(minutes);
  if (!m || *m > 59) return Fail(fmt::format(kErrInvalidMinutes, minutes));
  return Time24h{*h, *m};
}

bool ParseEnabled(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

program::program(Options options)
    : options_([&] {
        Options o = std::move(options);
        if (!o.reboot) o.reboot = [] { return platform::process_launcher::RebootSystem(); };
        if (!o.standardErrorLog) o.standardErrorLog = WriteStandardErrorLine;
        return o;
      }()) {}

program::~program() {
  std::jthread worker;
  std::unique_ptr<DailyScheduler> schedule;
  {
    std::lock_guard lock(mutex);
    stopped_ = true;
    worker = std::move(worker_);
    schedule = std::move(cron);
  }
  // The worker first (it joins the debounce thread, the only other user of
  // the schedule), then the schedule; the task group waits for the reboot
  // runs last.
  worker = {};
  schedule.reset();
}

Status program::Start() {
  std::lock_guard lock(mutex);
  if (stopped_ || worker_.joinable()) return Ok();
  logger::Info(kStartingService);
  try {
    worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  } catch (const std::system_error& e) {
    return Error::FromCode(e.code()).Wrap(kErrNoWorker);
  }
  return Ok();
}

Status program::Stop() {
  Status result;
  std::jthread worker;
  {
    std::lock_guard lock(mutex);
    logger::Info(kStoppingService);
    stopped_ = true;
    // A running reboot goes on: its thread is the task group's.
    if (cron) {
      cron->Stop();
      cron.reset();
    }
    if (auto pending = errors.TryPop()) result = std::move(*pending);
    worker = std::move(worker_);
  }
  // Ends the watch (as a signal would) and the debounce thread with it; a
  // reload that was still due is dropped.
  worker = {};
  return result;
}

Status program::loadAndSchedule() {
  std::lock_guard lock(mutex);
  if (stopped_) return Ok();
  return loadAndScheduleLocked();
}

Status program::reload() {
  std::lock_guard lock(mutex);
  if (cron) {
    cron->Stop();
    cron.reset();
  }
  if (stopped_) return Ok();
  return loadAndScheduleLocked();
}

std::optional<std::string> program::Schedule() const {
  std::lock_guard lock(mutex);
  if (!cron) return std::nullopt;
  return cron->CronEntry();
}

Status program::loadAndScheduleLocked() {
  auto table = foundation::parser::ReadEnvFile(options_.preferencesFileName);
  if (!table) return std::move(table).error().Wrap(kErrReadingConfiguration);
  const std::string enabled = Lookup(*table, kAutoRebootEnabledKey);
  const std::string time = Lookup(*table, kAutoRebootTimeKey);
  if (!ParseEnabled(enabled)) {
    options_.standardErrorLog(kRebootDisabled);
    return Ok();
  }
  auto at = parseTime24h(time);
  if (!at) return std::move(at).error().Wrap(kErrInvalidTime);
  options_.standardErrorLog(fmt::format(kRebootEnabled, at->hours, at->minutes));
  auto schedule = DailyScheduler::New(
      at->hours, at->minutes, [this] { rebootJob(); }, options_.clock, jobs_);
  if (!schedule) return std::move(schedule).error().Wrap(kErrConfiguringCron);
  if (auto started = (*schedule)->Start(); !started)
    return std::move(started).error().Wrap(kErrConfiguringCron);
  cron = std::move(*schedule);
  return Ok();
}

void program::rebootJob() {
  options_.standardErrorLog(kEventFired);
  if (auto status = options_.reboot(); !status) {
    options_.standardErrorLog(fmt::format(kErrorDuringReboot, status.error().message()));
  }
}

// Kept before it is logged, so that a reader of the log finds it queued.
void program::keepError(const Error& error) { errors.TryPush(error); }

void program::run(const std::stop_token& stop) {
  logger::Info(kRunningService);
  // A failed first load is kept for Stop, and the watch starts all the
  // same: on a first boot the preferences file is written later, and its
  // arrival is a save like any other.
  if (auto status = loadAndSchedule(); !status) {
    keepError(status.error());
    logger::Info(kErrorLoadingConfiguration);
    logger::Error(status.error());
  }

  detail::Watch watch;
  if (auto status = watch.Open(); !status) {
    keepError(status.error());
    logger::Info(kErrorCreatingWatcher);
    logger::Error(status.error());
    return;
  }
  // Destroyed before the watch: a running callback is waited for.
  const std::stop_callback wake(stop, [&watch] { watch.Wake(); });
  if (auto status = watch.Monitor(options_.preferencesFileName); !status) {
    keepError(status.error());
    logger::Info(kErrorMonitoringFile);
    logger::Error(status.error());
    watch.Close();
    return;
  }
  // SIGTERM and SIGINT stay with the service manager's wait, which calls
  // Stop, and Stop ends the watch through `wake`.
  if (auto status = watch.Subscribe({SIGQUIT, SIGHUP}); !status) {
    logger::Info(kErrorSubscribingToSignals);
    logger::Error(status.error());
  }
  logger::Debugf(kWatching, options_.preferencesFileName);

  BoundedQueue<bool> triggers(1);
  // The debounce thread follows the worker's stop, not its own: leaving the
  // loop on a signal lets a reload that is due still run.
  std::jthread debouncer;
  try {
    debouncer = std::jthread([this, &triggers, stop] { debounce(triggers, stop); });
  } catch (const std::system_error& e) {
    const Error error = Error::FromCode(e.code()).Wrap(kErrNoDebounce);
    keepError(error);
    logger::Info(kWatcherError);
    logger::Error(error);
    watch.Close();
    return;
  }
  for (bool watching = true; watching;) {
    detail::Watch::Event event = watch.Next();
    switch (event.kind) {
      case detail::Watch::Event::Kind::kChange:
        // Dropped when a trigger is already waiting.
        triggers.TryPush(true);
        break;
      case detail::Watch::Event::Kind::kError:
        logger::Info(kWatcherError);
        logger::Error(event.error);
        watching = !event.fatal;
        break;
      case detail::Watch::Event::Kind::kSignal:
      case detail::Watch::Event::Kind::kWoken:
        watching = false;
        break;
    }
  }
  logger::Info(kExternalRequestToQuit);
  watch.Close();
  triggers.Close();
  if (debouncer.joinable()) debouncer.join();
}

void program::debounce(BoundedQueue<bool>& triggers, const std::stop_token& stop) {
  foundation::clock::Clock& clock = *options_.debounceClock;
  // The one-shot timer: running while `pending`, due at `due`.
  bool pending = false;
  foundation::clock::SteadyTime due{};
  for (;;) {
    if (!pending) {
      if (!triggers.Pop(stop)) return;  // stopped, or closed with nothing queued
      pending = true;
      due = clock.Now() + kReloadDelay;
      continue;
    }
    const auto now = clock.Now();
    if (now >= due) {
      pending = false;
      onReloadTimer();
      continue;
    }
    if (triggers.Closed()) {
      // The watch has ended: the timer still runs out.
      if (!clock.SleepUntil(due, stop)) return;
      continue;
    }
    const bool triggered = triggers.Pop(stop, due - now).has_value();
    if (stop.stop_requested()) return;
    // A new trigger starts the timer again.
    if (triggered) due = clock.Now() + kReloadDelay;
  }
}

void program::onReloadTimer() {
  options_.standardErrorLog(kFileChanged);
  if (auto status = reload(); !status) {
    keepError(status.error());
    logger::Info(kErrorReloadingConfiguration);
    logger::Error(status.error());
  }
}

}  // namespace lumora::nightwarden::service
