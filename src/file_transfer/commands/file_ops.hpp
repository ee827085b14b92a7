#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The file-system changes of the remote file manager. None of them writes
// through a symbolic link at the path it is given.
namespace lumora::file_transfer::commands {

// How CreateEmptyFile treats an existing name.
enum class CreateMode {
  // The name must be free: created exclusively, an existing entry (a
  // dangling link included) fails.
  kExclusive,
  // An existing regular file is truncated; an existing link fails.
  kTruncate,
};

// An empty file, mode 0666 before the umask.
Status CreateEmptyFile(const std::string& path, CreateMode mode);

// The directory with every missing parent, `perm` before the umask; an
// existing directory (links followed) is success.
Status MakeDirectories(const std::string& path, unsigned perm);

// The entry and everything below it; a link is removed, not what it points
// to. Goes on past failures and returns the first.
Status RemoveTree(const std::string& path);

// Receives the sentence of an item that a copy skipped.
using CopyNotice = std::function<void(const std::string& text)>;

inline constexpr std::string_view kTextFailedSource = "Failed to retrieve source: ";
inline constexpr std::string_view kTextFailedDestination = "Failed to find the destination: ";
inline constexpr std::string_view kTextCopyFailedTo = "Copy failed to ";

// Copies `source` (a whole tree for a directory, walked in name order
// without following links to directories) onto `target`, merging into what
// exists there. A directory that cannot be made or read ends the copy with
// an error; an item that cannot be read, written or copied is reported to
// `notice` and skipped. Only regular files are copied; destinations are
// opened without following links (a link in the destination tree is
// skipped with its subtree) and files must be regular files.
Status CopyTree(const std::string& source, const std::string& target, const CopyNotice& notice);

}  // namespace lumora::file_transfer::commands
