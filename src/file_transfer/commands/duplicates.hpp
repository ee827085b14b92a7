#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Names for a copy of an entry beside entries of the same name: a number in
// parentheses after the stem ("report(1).txt", "archive.tar(1).gz",
// "(1).bashrc", "data(1)"). Uploads pick theirs differently, the first free
// number (manager::createDuplicatePath).
namespace lumora::file_transfer::commands {

// The name for a new copy of `entryPath` in `directory`: one above the
// highest number that an entry of the same kind (directory or not, by the
// entry's own type) and, for files, the same extension already carries
// ("photo(3).jpg" beside "photo.jpg" and "photo(2).jpg"); a same-named
// entry counts as 0, and nothing counted gives (0). Fails when `entryPath`
// (links followed) or `directory` cannot be read.
Result<std::string> createEntryDuplicate(std::string_view entryPath, std::string_view directory);

}  // namespace lumora::file_transfer::commands
