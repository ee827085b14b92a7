#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app/ports.hpp"
#include "file_transfer/retention/retention.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/thread_joiner.hpp"

// The App's maintenance of staged uploads: the retention registry of the
// data directory, opened at start-up, an hourly clean-up task on the
// process's joiner for the life of the application context, and the
// registry's closing at shutdown once that task has ended.
namespace lumora::app::upload_retention {

inline constexpr std::string_view kLogInitFailed =
    "Temporary upload maintenance unavailable (UPLOAD_RETENTION_INIT_FAILED)";
inline constexpr std::string_view kLogCleanupFailed =
    "Temporary upload maintenance incomplete (UPLOAD_RETENTION_CLEANUP_FAILED)";
inline constexpr std::string_view kLogCloseFailed =
    "Temporary upload maintenance shutdown incomplete (UPLOAD_RETENTION_CLOSE_FAILED)";

inline constexpr std::chrono::seconds kTickInterval{3600};
inline constexpr int kBatchesPerTick = 4;

struct Options {
  // Required.
  std::shared_ptr<foundation::clock::Clock> clock;
  // One clean-up batch; file_transfer::retention::CleanupInactiveUploads
  // when empty.
  std::function<file_transfer::retention::UploadRetentionOutcome(foundation::clock::WallTime)> cleanup;
};

class Maintenance final : public app::UploadRetention {
 public:
  Maintenance(foundation::io_threads::ThreadJoiner& threads, Options options);
  // Stops as Stop does.
  ~Maintenance() override;
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  void Start(const std::string& dataPath, std::stop_token ctx) override;
  void Stop() override;

 private:
  struct Task;

  foundation::io_threads::ThreadJoiner& threads_;
  Options options_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  // The running task's state (uploadRetentionDone with it); null when
  // maintenance never started or has been stopped.
  std::shared_ptr<Task> task_;
  // Hands the application context's end to the task.
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

std::shared_ptr<app::UploadRetention> Factory(foundation::io_threads::ThreadJoiner& threads,
                                              std::shared_ptr<foundation::clock::Clock> clock);

}  // namespace lumora::app::upload_retention
