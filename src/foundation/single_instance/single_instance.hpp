#pragma once

#include <string>
#include <utility>

#include "foundation/base/result.hpp"

namespace lumora::foundation::single_instance {

// An open lock file holding an exclusive advisory lock. The lock lasts until
// the handle is closed or destroyed, or the process ends; it is not passed
// on to programs the process executes.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  // Releases the lock and closes the file.
  void Close();

 private:
  friend Result<LockFile> CreateLockFile(const std::string& filename);
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Opens `filename` for writing (created with mode 0600 when missing, its
// content left alone) and takes an exclusive, non-blocking lock on it. When
// another process holds the lock, the file is closed and the lock error
// returned.
Result<LockFile> CreateLockFile(const std::string& filename);

}  // namespace lumora::foundation::single_instance
