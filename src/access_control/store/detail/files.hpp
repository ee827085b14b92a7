#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The store's files: the data directory, the master key, private files and
// the database file's lock. The data directory may be writable by others
// (the desktop user's group), so every file the store creates is created
// exclusively and no file is opened through a symbolic link.
namespace lumora::access_control::store::detail {

inline constexpr std::string_view kDatabaseFile = "access-control.db";
inline constexpr std::string_view kKeyFile = "access-control.key";
inline constexpr std::string_view kBackupDir = "access-control-before-groups";
inline constexpr std::string_view kPendingSuffix = ".pending";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::size_t kMasterKeySize = 32;

inline constexpr std::string_view kInvalidMasterKey = "invalid access-control master key";

// Creates the directory and its missing parents with mode 0700.
Status EnsureDir(const std::string& path);

// The 32 bytes of "access-control.key" in dir. A missing file is created
// with fresh random bytes (exclusively: a key that appears meanwhile is read
// instead of replaced); a file of any other length fails with
// kInvalidMasterKey and is left as it is.
Result<std::string> LoadOrCreateMasterKey(const std::string& dir);
// The same without creating: a missing file is the not-exist error.
Result<std::string> ReadMasterKey(const std::string& dir);

// Writes data to "<dir>/<name>" through "<name>.tmp" (created exclusively,
// mode 0600, flushed) renamed over it, then flushes the directory.
Status WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data);

// The one-time copy of a database into dir/kBackupDir: creates the
// directory (0700), does nothing more when it already holds the database,
// otherwise copies the key file there, lets `copy` write the database into
// "access-control.db.pending" (an open descriptor), flushes it and renames
// it to "access-control.db".
Status SnapshotInto(const std::string& dir, const std::function<Status(int fd)>& copy);

// A flock on the database file, held for the life of the object: exclusive
// for a writer, shared for a reader. Opening waits up to `wait` for a
// conflicting holder, then fails with the time-out error ("timeout").
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // create: make the file (0600) when it is missing, and the engine's
  // "<path>-lock" beside it, neither through a symbolic link.
  static Result<FileLock> Acquire(const std::string& path, bool exclusive, bool create,
                                  std::chrono::milliseconds wait);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether the error is the platform's not-exist error.
bool IsNotExist(const Error& e);
// The platform's not-exist error with the given text.
Error NotExist(std::string what);

}  // namespace lumora::access_control::store::detail
