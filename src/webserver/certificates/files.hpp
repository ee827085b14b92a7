#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// File handling of the certificate files: safe reading, atomic PEM writing
// and the private data directory.
namespace lumora::webserver::certificates {

inline constexpr std::string_view kRefusingSymlinkFile = "refusing symlink file: ";
inline constexpr std::string_view kExpectedFileFoundDirectory = "expected file but found directory: ";
inline constexpr std::string_view kExpectedRegularFile = "expected regular file: ";

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY") and the DER
// bytes it carries.
struct PemBlock {
  std::string Type;
  std::string Bytes;
};

// Reads a regular file whole. The final path component is never followed: a
// symbolic link fails with "refusing symlink file: <path>", a directory with
// "expected file but found directory: <path>", anything else that is not a
// regular file with "expected regular file: <path>". A missing file gives
// the system's error (Is(std::errc::no_such_file_or_directory)).
Result<std::string> readRegularFile(const std::string& path);

// Replaces `path` with the PEM encoding of `block` so that a reader sees the
// old file or the whole new one, never a part: the parent directory is
// prepared (ensureParentDirectory), a temporary file "." + base name +
// ".tmp-" + random suffix is created beside it and given `mode` before
// anything is written, the text is written and synced, the temporary file is
// renamed onto `path`, which gets `mode` again, and the directory is synced.
// A symbolic link at `path` is refused ("refusing symlink file: <path>") and
// left alone. On failure the previous file is unchanged and the temporary
// file is removed.
Status writePEMFile(const std::string& path, mode_t mode, const PemBlock& block);

// Creates the directory part of `path` with every missing parent (mode
// 0770) and sets its mode to 0770. Nothing is done when the directory part
// is empty or ".". A permission error from setting the mode is tolerated
// when the directory already has the mode canKeepPrivateDirectoryMode
// accepts.
Status ensureParentDirectory(const std::string& path);

// True when `dir` is a directory with read, write and search for owner and
// group and no permission bits for others.
bool canKeepPrivateDirectoryMode(const std::string& dir);

}  // namespace lumora::webserver::certificates
