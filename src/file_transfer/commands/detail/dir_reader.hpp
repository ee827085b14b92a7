#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/utils/fd.hpp"

namespace lumora::file_transfer::commands::detail {

// One entry of a directory, "." and ".." left out.
struct DirItem {
  std::string name;
  // The entry itself is a directory (a link to one is not).
  bool is_dir = false;
};

// The names of an open directory, sorted by name in byte order. Takes the
// descriptor (a directory opened for reading) and closes it.
Result<std::vector<DirItem>> ReadDirFd(foundation::utils::UniqueFd dir_fd, std::string_view path);

// The same for the directory at `path`, links followed.
Result<std::vector<DirItem>> ReadDirItems(std::string_view path);

}  // namespace lumora::file_transfer::commands::detail
