#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Small helpers over raw file descriptors.
namespace lumora::foundation::utils {

// Owns a file descriptor (negative for none) and closes it at the end of its
// life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int Release();
  // Closes now and gives the result of close(2): 0, or -1 with errno set.
  // The descriptor is gone either way; with none held the result is 0.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, resuming after signals. The error text is
// "write <name>: <reason>", or "write: <reason>" when `name` is empty.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// Reads up to the end of the file, resuming after signals. The error text is
// "read <name>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view name);

// Flushes the entries of a directory (a rename or a new file in it) to
// storage. A directory that cannot be opened or synced is left as it is.
void SyncDirectory(const std::string& dir);

}  // namespace lumora::foundation::utils
