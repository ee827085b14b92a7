#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"

// Directory trees walked through descriptors: every step opens the entry
// relative to its open parent without following links, so that an entry
// swapped for a link while the walk runs is never followed. `shown` is the
// entry's path, for error texts only.
namespace lumora::privileged::update_helper::detail {

// The entry names of the open directory `dir`, "." and ".." left out.
Result<std::vector<std::string>> ListNames(int dir, const std::filesystem::path& shown);

// Removes the entry `name` of the open directory `parent` with everything
// below it; a link is removed, never followed. A missing entry is success.
Status RemoveTree(int parent, const std::string& name, const std::filesystem::path& shown);

// Gives every directory from the entry `name` of `parent` down mode 0755 and
// every regular file with a single link mode 0644; links, files with further
// hard links and other kinds are left alone. A missing entry is success.
Status ResetModes(int parent, const std::string& name, const std::filesystem::path& shown);

}  // namespace lumora::privileged::update_helper::detail
