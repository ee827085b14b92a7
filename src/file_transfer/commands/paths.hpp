#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Path rules of the remote file manager. All of them are lexical except
// resolveHomeDir and AbsolutePath, which read the process's environment and
// working directory.
namespace lumora::file_transfer::commands {

// The relative path that leads from `base` to `target`, both cleaned first:
// "." for equal paths, "../x" style results where target lies outside base.
// Fails when one path is absolute and the other is not, or when base holds
// ".." elements that cannot be walked back.
Result<std::string> RelativePath(std::string_view base, std::string_view target);

// True only when `target` lies strictly below `base` (lexically): equal
// paths are not inside.
bool pathIsInside(std::string_view base, std::string_view target);

// `path` cleaned when absolute, else joined to the process's working
// directory. Fails only when the working directory is unknown.
Result<std::string> AbsolutePath(std::string_view path);

// The user's home directory ($HOME) when set and not empty, else the
// process's working directory, else "/". Never fails.
std::string resolveHomeDir();

// The last element of the cleaned path ("/" for the root).
std::string LastElement(std::string_view path);

// The extension of a name: from its last "." to the end, dot included, or
// empty without a dot (".bashrc" is all extension, "a.tar.gz" gives ".gz").
std::string_view Extension(std::string_view name);

}  // namespace lumora::file_transfer::commands
