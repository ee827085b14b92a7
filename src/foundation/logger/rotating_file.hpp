#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::foundation::logger {

// An append-only log file that moves itself aside to a timestamped backup
// ("combine-2026-12-15T20-12-06.123.log", UTC) when a write would take it past
// the size limit, keeping at most `max_backups` backups (oldest removed
// first). The file and its directory are created on the first write. Not
// thread-safe: callers serialise writes.
//
// A symbolic link at the file's name is never followed, neither when the file
// is opened nor when it is made anew after a rotation: writes fail with
// "refusing symlink log file: <path>" and the link's target stays untouched.
// Something there that is not a regular file is moved aside like a file
// that cannot be opened.
class RotatingFile {
 public:
  static constexpr std::uint64_t kDefaultMaxSize = 2ull * 1024 * 1024;
  static constexpr int kDefaultMaxBackups = 3;

  // The backups are named by `clock`'s calendar time.
  RotatingFile(std::filesystem::path file, std::uint64_t max_size, int max_backups,
               std::shared_ptr<clock::Clock> clock);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the bytes whole, rotating first when they would not fit. A write
  // longer than the limit is refused.
  Status Write(std::string_view data);

  const std::filesystem::path& path() const { return file_; }

  // Backup name of `file` for the given rotation time.
  static std::filesystem::path BackupName(const std::filesystem::path& file,
                                          std::chrono::system_clock::time_point when);

 private:
  Status OpenExistingOrNew(std::size_t write_len);
  Status Rotate();
  void RemoveOldBackups();

  std::filesystem::path file_;
  std::uint64_t max_size_;
  int max_backups_;
  std::shared_ptr<clock::Clock> clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace lumora::foundation::logger
