#include "app/upload_retention/upload_retention.hpp"

#include <utility>

#include "foundation/logger/logger.hpp"

namespace lumora::app::upload_retention {

namespace retention = file_transfer::retention;

struct Maintenance::Task {
  std::shared_ptr<foundation::clock::Clock> clock;
  std::function<retention::UploadRetentionOutcome(foundation::clock::WallTime)> cleanup;
  // Requested when the application context ends or at Stop.
  std::stop_source stop;
  // uploadRetentionDone: set once the task has ended.
  std::atomic<bool> done{false};

  void Run() {
    const std::stop_token token = stop.get_token();
    foundation::clock::SteadyTime next = clock->Now();
    for (;;) {
      next += kTickInterval;
      if (!clock->SleepUntil(next, token)) break;
      const foundation::clock::WallTime now = clock->WallNow();
      for (int batch = 0; batch < kBatchesPerTick && !token.stop_requested(); ++batch) {
        const retention::UploadRetentionOutcome out = cleanup(now);
        if (!out.status) {
          foundation::logger::Info(std::string(kLogCleanupFailed));
          break;
        }
        if (!out.result.More) break;
      }
      if (token.stop_requested()) break;
    }
    done.store(true);
    done.notify_all();
  }
};

Maintenance::Maintenance(foundation::io_threads::ThreadJoiner& threads, Options options)
    : threads_(threads), options_(std::move(options)) {
  if (!options_.cleanup) options_.cleanup = &retention::CleanupInactiveUploads;
}

Maintenance::~Maintenance() { Stop(); }

void Maintenance::Start(const std::string& dataPath, std::stop_token ctx) {
  // Once; the registry is opened without the lock held.
  if (started_.exchange(true)) return;
  const retention::UploadRetentionOutcome opened =
      retention::InitializeUploadRetention(dataPath, options_.clock);
  if (!opened.status) {
    foundation::logger::Info(std::string(kLogInitFailed));
    return;
  }
  auto task = std::make_shared<Task>();
  task->clock = options_.clock;
  task->cleanup = options_.cleanup;
  {
    std::lock_guard lock(mu_);
    task_ = task;
    link_.emplace(std::move(ctx), std::function<void()>([task] { task->stop.request_stop(); }));
  }
  if (!threads_.Start([task] { task->Run(); })) {
    // No thread: nothing runs the clean-up, the registry stays open until
    // the stop.
    task->done.store(true);
  }
}

void Maintenance::Stop() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = std::exchange(task_, nullptr);
    link_.reset();
  }
  if (!task) return;
  task->stop.request_stop();
  task->done.wait(false);
  if (Status st = retention::CloseUploadRetention(); !st)
    foundation::logger::Info(std::string(kLogCloseFailed));
}

std::shared_ptr<app::UploadRetention> Factory(foundation::io_threads::ThreadJoiner& threads,
                                              std::shared_ptr<foundation::clock::Clock> clock) {
  return std::make_shared<Maintenance>(threads, Options{.clock = std::move(clock)});
}

}  // namespace lumora::app::upload_retention
