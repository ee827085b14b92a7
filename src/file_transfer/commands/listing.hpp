#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The name of a user id: "root" for 0, the user database's name, else the
// id in decimal. The same for group ids.
std::string resolveUserName(std::uint32_t uid);
std::string resolveGroupName(std::uint32_t gid);

// The numeric owner and group of an entry's status record.
struct EntryIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Names already resolved during one listing.
using NameCache = std::unordered_map<std::uint32_t, std::string>;

struct OwnerGroup {
  std::string owner;
  std::string group;
};

// The owner and group names of an entry, each id resolved at most once per
// pair of caches; no ids give two empty names.
OwnerGroup resolveEntryOwnerGroup(const std::optional<EntryIds>& ids, NameCache& owners, NameCache& groups);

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
