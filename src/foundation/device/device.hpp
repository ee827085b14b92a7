#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/result.hpp"
#include "foundation/parser/parser.hpp"

namespace lumora::foundation::device {

// The device file's name.
inline constexpr std::string_view kDeviceFileName = ".device.env";

// The identity the cloud service gave this device. Loaded with retries;
// saved atomically under a lock file, and never over an existing file that
// could not be read.
class Device {
 public:
  // Loads with retries; a failure is logged and kept as loadErr().
  explicit Device(std::string fileName);

  // Fills the fields from the environment and the file; clears loadErr() on
  // success.
  Status Load();
  // Writes the fields to the file under the lock file. After a failed load
  // it refuses while the file exists and still cannot be read.
  Status Save();

  // The error of the last failed load, cleared by a successful load or save.
  // Holds an error (is false) after a failed load; true otherwise.
  const Status& loadErr() const { return loadErr_; }
  const std::string& FileName() const { return fileName_; }

  parser::Fields Fields();

  std::int32_t Id = 0;  // 0 = not registered
  std::string Password;
  std::string SecretKey;

 private:
  struct NoLoad {};
  Device(std::string fileName, NoLoad) : fileName_(std::move(fileName)) {}

  Status loadWithRetry();
  Status saveAtomic() const;

  std::string fileName_;
  Status loadErr_;
};

// Whether `path` exists as a file: false when it does not exist, an error
// when its status cannot be read or it is a directory.
Result<bool> fileExists(const std::string& path);

// A held lock file; removed when released or destroyed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  FileLock(FileLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  void Release();

 private:
  std::string path_;
};

// Creates `lockFile` exclusively, holding this process's id. A lock file
// older than 30 s is stale and removed; a fresh one is waited for, every
// 100 ms, until `timeout` has passed.
Result<FileLock> acquireFileLock(const std::string& lockFile,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace lumora::foundation::device
