#include "file_transfer/commands/detail/dir_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumora::file_transfer::commands::detail {

Result<std::vector<DirItem>> ReadDirFd(foundation::utils::UniqueFd dir_fd, std::string_view path) {
  const std::string where = "open " + std::string(path);
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return Error::FromErrno(where, errno);
  dir_fd.Release();  // the stream owns it now
  std::vector<DirItem> items;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirItem item{std::string(name), d->d_type == DT_DIR};
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      item.is_dir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    items.push_back(std::move(item));
  }
  ::closedir(dir);
  if (failure != 0) return Error::FromErrno("readdirent " + std::string(path), failure);
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return items;
}

Result<std::vector<DirItem>> ReadDirItems(std::string_view path) {
  const std::string p(path);
  foundation::utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + p, errno);
  return ReadDirFd(std::move(fd), path);
}

}  // namespace lumora::file_transfer::commands::detail
