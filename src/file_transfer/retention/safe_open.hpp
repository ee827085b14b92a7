#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/result.hpp"

// Opening the registry's and the staging directories' files without
// following a symbolic link anywhere on the way: from "/" one element at a
// time, each opened handle matched by device and inode numbers against what
// was examined just before.
namespace lumora::file_transfer::retention {

inline constexpr std::string_view kErrNotCleanDirectory =
    "upload retention requires a clean absolute directory";
inline constexpr std::string_view kErrNotRealDirectory = "upload directory is not a real directory";
inline constexpr std::string_view kErrDirectoryChanged = "upload directory changed";
inline constexpr std::string_view kErrInvalidFile = "invalid upload retention file";
inline constexpr std::string_view kErrFileChanged = "upload retention file changed";
inline constexpr std::string_view kErrIdentityUnavailable = "upload filesystem identity unavailable";

// An owned descriptor, closed at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the error of close(2), if any.
  Status Close();

 private:
  int fd_ = -1;
};

// A clean absolute directory path, opened from "/".
Result<UniqueFd> openUploadDirectory(const std::string& path);
// The child directory `name` of `parent`.
Result<UniqueFd> openUploadChild(int parent, const std::string& name);
// The regular file `name` in `directory`, read-only and without blocking,
// of at most `maximum` bytes when maximum is above 0.
Result<UniqueFd> openUploadRegular(int directory, const std::string& name, std::int64_t maximum);

// "<device>:<inode>" in lower-case hex of an open file or directory.
Result<std::string> uploadRetentionFileID(int fd);

// True when the error says a path element does not exist.
bool missingUploadPath(const Error& e);

}  // namespace lumora::file_transfer::retention
