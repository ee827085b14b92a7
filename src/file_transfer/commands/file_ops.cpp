#include "file_transfer/commands/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file_transfer/commands/detail/dir_reader.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::file_transfer::commands {
namespace {
using foundation::utils::UniqueFd;

constexpr unsigned kPermissionBits = 07777;

// Removes everything inside the open directory `dir` (a descriptor opened
// without following links). Keeps going after failures; the first one is
// kept in `first`.
void RemoveContents(int dir, const std::string& path, Status& first) {
  UniqueFd reader(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) {
    if (first) first = Error::FromErrno("open " + path, errno);
    return;
  }
  // The stream reads from its own descriptor; lookups and removals go
  // through `dir`.
  ::lseek(reader.get(), 0, SEEK_SET);
  Result<std::vector<detail::DirItem>> items = detail::ReadDirFd(std::move(reader), path);
  if (!items) {
    if (first) first = std::move(items).error();
    return;
  }
  for (const detail::DirItem& item : *items) {
    const std::string child = path + "/" + item.name;
    if (::unlinkat(dir, item.name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first) first = Error::FromErrno("unlinkat " + child, errno);
      continue;
    }
    UniqueFd sub(::openat(dir, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (first) first = Error::FromErrno("openat " + child, errno);
      continue;
    }
    RemoveContents(sub.get(), child, first);
    sub.Close();
    if (::unlinkat(dir, item.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (first) first = Error::FromErrno("unlinkat " + child, errno);
    }
  }
}

// Copies one item that is not a directory to `name` in the open directory
// `dir` (`target` is its path, for the texts). Each failure is reported
// and the item skipped.
void CopyItem(const std::string& source, int dir, const std::string& name, const std::string& target,
              const CopyNotice& notice) {
  // Opening without blocking keeps a named pipe or a device from stalling
  // the copy; only regular files have content to copy.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat in_st {};
  if (!in.valid() || ::fstat(in.get(), &in_st) != 0 || !S_ISREG(in_st.st_mode)) {
    notice(std::string(kTextFailedSource) + source);
    return;
  }
  // Never through a link, and only into a regular file.
  UniqueFd out(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat out_st {};
  if (!out.valid() || ::fstat(out.get(), &out_st) != 0 || !S_ISREG(out_st.st_mode) ||
      ::ftruncate(out.get(), 0) != 0) {
    notice(std::string(kTextFailedDestination) + target);
    return;
  }
  std::vector<char> buf(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      notice(std::string(kTextCopyFailedTo) + target);
      return;
    }
    if (n == 0) break;
    if (!foundation::utils::WriteAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                     target)) {
      notice(std::string(kTextCopyFailedTo) + target);
      return;
    }
  }
  if (::fchmod(out.get(), in_st.st_mode & kPermissionBits) == 0) {
    const struct timespec times[2] = {in_st.st_mtim, in_st.st_mtim};
    (void)::futimens(out.get(), times);
  }
}

// Copies `source` to `name` in the open directory `parent`. Directories of
// the destination are entered without following links, so that nothing is
// written through a link planted in the destination tree.
Status CopyWalk(const std::string& source, int parent, const std::string& name, const std::string& target,
                const CopyNotice& notice) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return Error::FromErrno("lstat " + source, errno);
  if (!S_ISDIR(st.st_mode)) {
    CopyItem(source, parent, name, target, notice);
    return Ok();
  }
  if (::mkdirat(parent, name.c_str(), st.st_mode & kPermissionBits) != 0 && errno != EEXIST) {
    return Error::FromErrno("mkdir " + target, errno);
  }
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const int err = errno;
    struct stat dst {};
    if (::fstatat(parent, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(dst.st_mode)) {
      notice(std::string(kTextFailedDestination) + target);
      return Ok();
    }
    return Error::FromErrno("mkdir " + target, err);
  }
  Result<std::vector<detail::DirItem>> items = detail::ReadDirItems(source);
  if (!items) return std::move(items).error();
  for (const detail::DirItem& item : *items) {
    LUMORA_TRY(CopyWalk(source + "/" + item.name, dir.get(), item.name, target + "/" + item.name, notice));
  }
  return Ok();
}

}  // namespace

Status CreateEmptyFile(const std::string& path, CreateMode mode) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  flags |= mode == CreateMode::kExclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  if (fd.Close() != 0) return Error::FromErrno("close " + path, errno);
  return Ok();
}

Status MakeDirectories(const std::string& path, unsigned perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  // The parent first, then this one.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) LUMORA_TRY(MakeDirectories(path.substr(0, j - 1), perm));
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + path, err);
  }
  return Ok();
}

Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Error::FromErrno("lstat " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("unlink " + path, errno);
    return Ok();
  }
  Status first;
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) {
    RemoveContents(dir.get(), path, first);
    dir.Close();
  } else {
    first = Error::FromErrno("open " + path, errno);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    if (first) first = Error::FromErrno("rmdir " + path, errno);
  }
  return first;
}

Status CopyTree(const std::string& source, const std::string& target, const CopyNotice& notice) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return Error::FromErrno("lstat " + source, errno);
  // The directory the user copies into is reached as given (links
  // followed); a directory tree gets its missing parents.
  const std::string clean = foundation::utils::CleanPath(target);
  const std::string parent_path = foundation::utils::DirName(clean);
  if (S_ISDIR(st.st_mode)) LUMORA_TRY(MakeDirectories(parent_path, st.st_mode & kPermissionBits));
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (S_ISDIR(st.st_mode)) return Error::FromErrno("open " + parent_path, errno);
    notice(std::string(kTextFailedDestination) + target);
    return Ok();
  }
  return CopyWalk(source, parent.get(), foundation::utils::BaseName(clean), target, notice);
}

}  // namespace lumora::file_transfer::commands
