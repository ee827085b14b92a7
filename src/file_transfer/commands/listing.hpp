#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file_transfer/protocol/control_message.hpp"
#include "foundation/base/result.hpp"

// Directory listings of the remote file manager: one record per entry with
// its size, time, mode text and owner and group names.
namespace lumora::file_transfer::commands {

// One listed entry {name, size, mtime (Unix milliseconds), mode, owner,
// group, isDir}; IsDir only for the entry itself being a directory.
using protocol::DirEntry;

// The mode text of a st_mode value: the letters of the type and special
// bits in the order d a l T L D p S u g c t ? (a single "-" when none
// applies), then rwxrwxrwx with "-" for each clear bit.
std::string ModeText(std::uint32_t st_mode);

// One directory read: its entries sorted by name in byte order, and how many
// entries could not be examined (they are left out).
struct Listing {
  std::vector<DirEntry> entries;
  int failed = 0;
};

// Reads the directory (links followed to reach it) and examines each entry
// without following links. Fails only when the directory cannot be read.
Result<Listing> listDir(std::string_view dir);

}  // namespace lumora::file_transfer::commands
