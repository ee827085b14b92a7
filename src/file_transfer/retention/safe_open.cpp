#include "file_transfer/retention/safe_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_transfer/retention/document.hpp"

namespace lumora::file_transfer::retention {

namespace {

Error SystemError(std::string_view context, int errnum) { return Error::FromErrno(context, errnum); }

std::string IdentityText(const struct stat& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return buf;
}

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SystemError("close", errno);
  return Ok();
}

Result<UniqueFd> openUploadChild(int parent, const std::string& name) {
  struct stat before {};
  if (::fstatat(parent, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return SystemError(name, errno);
  if (!S_ISDIR(before.st_mode)) return Error(std::string(kErrNotRealDirectory));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return Error(std::string(kErrNotRealDirectory));
    return SystemError(name, err);
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return SystemError(name, errno);
  if (!SameIdentity(before, after)) return Error(std::string(kErrDirectoryChanged));
  return fd;
}

Result<UniqueFd> openUploadDirectory(const std::string& path) {
  if (!cleanAbsolutePath(path)) return Error(std::string(kErrNotCleanDirectory));
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return SystemError("/", errno);
  std::size_t at = 1;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    auto child = openUploadChild(current.get(), path.substr(at, end - at));
    if (!child) return std::move(child).error();
    current = std::move(child).value();
    at = end + 1;
  }
  return current;
}

Result<UniqueFd> openUploadRegular(int directory, const std::string& name, std::int64_t maximum) {
  struct stat before {};
  if (::fstatat(directory, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return SystemError(name, errno);
  if (!S_ISREG(before.st_mode) || (maximum > 0 && before.st_size > maximum))
    return Error(std::string(kErrInvalidFile));
  // Without blocking: what took its place since may be a FIFO.
  UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return Error(std::string(kErrFileChanged));
    return SystemError(name, err);
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return SystemError(name, errno);
  if (!SameIdentity(before, after)) return Error(std::string(kErrFileChanged));
  return fd;
}

Result<std::string> uploadRetentionFileID(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Error(std::string(kErrIdentityUnavailable));
  return IdentityText(st);
}

bool missingUploadPath(const Error& e) { return e.Is(std::errc::no_such_file_or_directory); }

}  // namespace lumora::file_transfer::retention
