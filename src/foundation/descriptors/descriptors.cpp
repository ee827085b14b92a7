#include "foundation/descriptors/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace lumora::foundation::descriptors {

Result<std::size_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(Error::FromErrno("setrlimit", errno));
    limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<std::size_t> OpenDescriptors() {
  // The listing itself holds one descriptor, which is not counted.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Fail(Error::FromErrno("/proc/self/fd", errno));
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

std::optional<std::size_t> FreeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const Result<std::size_t> open = OpenDescriptors();
  if (!open) {
    // Not even the listing could be opened: nothing is left.
    if (open.error().Is(std::errc::too_many_files_open) ||
        open.error().Is(std::errc::too_many_files_open_in_system))
      return 0;
    return std::nullopt;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1) - *open;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > *open ? soft - *open : 0;
}

}  // namespace lumora::foundation::descriptors
