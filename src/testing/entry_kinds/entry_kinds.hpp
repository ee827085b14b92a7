#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/base/result.hpp"

// Test-only: one entry of every kind that a directory listing meets, on the
// real file system. Needs root (the entries are given to other owners).
namespace lumora::testing::entry_kinds {

inline constexpr std::uint32_t kNobody = 65534;
// The modification time of "plain.txt": 1700000000.123456789 s.
inline constexpr std::int64_t kPlainMtimeMs = 1700000000123;

// An id that neither the user nor the group database knows (0 when every
// candidate has a name).
std::uint32_t UnnamedId();

// What MakeEveryKind made.
struct EveryKind {
  // The owner and group of "unnamed.txt".
  std::uint32_t unnamed_id = 0;
  // Whether "null-device" exists (mknod may be refused, e.g. in a
  // container).
  bool device = false;
  // How many entries `dir` holds now.
  int count = 0;
};

// Makes in the existing directory `dir`, each with its mode set after
// creation (the umask does not count):
//   "plain.txt"    "hello", 0644, root's, mtime kPlainMtimeMs
//   "nobody.txt"   empty, owned by nobody (65534:65534)
//   "unnamed.txt"  empty, owned by UnnamedId() (user and group)
//   "setuid"       empty, 04755
//   "sticky"       directory, 01777
//   "sub"          directory, 0755
//   "fifo"         named pipe, 0600
//   "sock"         Unix socket, 0755
//   "link-to-dir"  symbolic link to "sub"
//   "dangling"     symbolic link to `dir`/gone, which does not exist
//   "null-device"  character device 1:3, 0666 (when mknod is allowed)
// Fails with the step that failed.
Result<EveryKind> MakeEveryKind(const std::filesystem::path& dir);

}  // namespace lumora::testing::entry_kinds
