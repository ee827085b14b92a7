#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "foundation/utils/fd.hpp"
#include "privileged/update_helper/detail/tree.hpp"
#include "privileged/update_helper/update_helper.hpp"

namespace lumora::privileged::update_helper::detail {
namespace {

namespace fs = std::filesystem;
using foundation::utils::UniqueFd;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

Error SystemError(std::string_view op, const fs::path& shown, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", op, shown.string()), errnum);
}

// The entry's own status; nothing (and no error) when it is not there.
Result<std::optional<struct stat>> StatEntry(int parent, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return Fail(SystemError("lstat", shown, errno));
}

// The directory entry opened as a directory, never through a link.
Result<UniqueFd> OpenDirectory(int parent, const std::string& name, const fs::path& shown) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", shown, errno));
  return fd;
}

Status RemoveBelow(int parent, const std::string& name, const fs::path& shown, int depth) {
  auto st = StatEntry(parent, name, shown);
  if (!st) return std::move(st).error();
  if (!st->has_value()) return Ok();
  if (S_ISDIR((*st)->st_mode)) {
    if (depth > kMaxTreeDepth) return Fail(fmt::format(fmt::runtime(kErrTreeTooDeep), shown.string()));
    auto dir = OpenDirectory(parent, name, shown);
    if (!dir) return std::move(dir).error();
    auto names = ListNames(dir->get(), shown);
    if (!names) return std::move(names).error();
    for (const std::string& child : *names) {
      LUMORA_TRY(RemoveBelow(dir->get(), child, shown / child, depth + 1));
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return Fail(SystemError("remove", shown, errno));
    return Ok();
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(SystemError("remove", shown, errno));
  }
  return Ok();
}

Status ResetBelow(int parent, const std::string& name, const fs::path& shown, int depth) {
  auto st = StatEntry(parent, name, shown);
  if (!st) return std::move(st).error();
  if (!st->has_value()) return Ok();
  const mode_t kind = (*st)->st_mode & S_IFMT;
  if (kind == S_IFREG) {
    // Opened without following a link and without blocking, and checked
    // again on the descriptor: the entry may have been swapped since.
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return Fail(SystemError("open", shown, errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return Fail(SystemError("stat", shown, errno));
    // A second hard link may be a file from anywhere on this file system.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return Ok();
    if (::fchmod(fd.get(), kFileMode) != 0) return Fail(SystemError("chmod", shown, errno));
    return Ok();
  }
  if (kind != S_IFDIR) return Ok();  // links, sockets, pipes, devices
  if (depth > kMaxTreeDepth) return Fail(fmt::format(fmt::runtime(kErrTreeTooDeep), shown.string()));
  auto dir = OpenDirectory(parent, name, shown);
  if (!dir) return std::move(dir).error();
  // Before it is read, so that a directory closed to its owner opens up.
  if (::fchmod(dir->get(), kDirectoryMode) != 0) return Fail(SystemError("chmod", shown, errno));
  auto names = ListNames(dir->get(), shown);
  if (!names) return std::move(names).error();
  for (const std::string& child : *names) {
    LUMORA_TRY(ResetBelow(dir->get(), child, shown / child, depth + 1));
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> ListNames(int dir, const fs::path& shown) {
  // The stream gets a descriptor of its own, so that `dir` stays open.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(SystemError("open", shown, errno));
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return Fail(SystemError("open", shown, err));
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  if (err != 0) return Fail(SystemError("readdirent", shown, err));
  return names;
}

Status RemoveTree(int parent, const std::string& name, const fs::path& shown) {
  return RemoveBelow(parent, name, shown, 0);
}

Status ResetModes(int parent, const std::string& name, const fs::path& shown) {
  return ResetBelow(parent, name, shown, 0);
}

}  // namespace lumora::privileged::update_helper::detail
