#include "entry/dispatch/watchdog.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "entry/dispatch/dispatch.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::entry::dispatch {

bool shutdownDeadlineExceeded(const foundation::utils::StopSignal& stop,
                              const foundation::utils::StopSignal& finished,
                              std::chrono::milliseconds limit) {
  {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    auto wake = [&] {
      {
        std::lock_guard lock(mu);
        woken = true;
      }
      cv.notify_all();
    };
    // The callbacks run at once when the signal is already closed.
    std::stop_callback on_stop(stop.Token(), wake);
    std::stop_callback on_finished(finished.Token(), wake);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woken; });
  }
  if (finished.Closed()) return false;
  return !finished.WaitFor(limit);
}

void forceExitIfShutdownHangs(const foundation::utils::StopSignal& finished) {
  forceExitIfShutdownHangs(Process().stopChan, finished, kShutdownLimit);
}

void forceExitIfShutdownHangs(const foundation::utils::StopSignal& stop,
                              const foundation::utils::StopSignal& finished,
                              std::chrono::milliseconds limit) {
  if (!shutdownDeadlineExceeded(stop, finished, limit)) return;
  foundation::logger::Infof(kShutdownDeadlineMessage, FormatDuration(limit));
  std::fflush(nullptr);
  ::_exit(0);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  const auto ms = d.count() < 0 ? 0 : d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

}  // namespace lumora::entry::dispatch
