#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/utils/fd.hpp"

// File-system steps of the path policy.
namespace lumora::entry::data_paths::detail {

// Creates the directory and its missing parents with the given permission
// bits (reduced by the file-creation mask). An existing directory is fine.
// A symbolic link as the last element, even a dangling one, gives
// "refusing symlink directory: <dir>".
Status MkdirAll(const std::string& dir, unsigned mode);

// "refusing symlink directory: <dir>".
Error SymlinkDirRefused(const std::string& dir);

// Opens the directory for use by descriptor without following a symbolic
// link as its last element (SymlinkDirRefused).
Result<foundation::utils::UniqueFd> OpenDirNoFollow(const std::string& dir);

// Sets the open directory's permission bits. Where that is not allowed, the
// directory is kept when it already has exactly `mode` (see
// ensureWritableDir); otherwise "chmod <dir>: <reason>".
Status ChmodDir(int dirFd, const std::string& dir, unsigned mode);

// Proves the open directory writable with a probe file made in it
// exclusively (never through a link) and removed at once. The error text is
// "open <dir>/.writable-<random>: <reason>".
Status ProbeWritable(int dirFd, const std::string& dir);

// Without following a final symbolic link: false for a missing name, true
// for a regular file, an error for a symbolic link, a directory or any other
// kind of file.
Result<bool> RegularFileTest(const std::string& name);

// Copies src to dst when nothing exists at dst (not even a dangling link).
// The target is created exclusively with `mode` (as reduced by the
// file-creation mask); a failed copy removes it. True when copied. A missing
// source gives an error for which Is(no_such_file_or_directory) holds.
Result<bool> CopyWhenMissing(const std::string& src, const std::string& dst, unsigned mode);

// The device-file rule: dst is replaced by src only when dst is missing, or
// when dst has no id and src has one, or dst has no id and no password and
// src has a password. The replacement is written to a temporary file beside
// dst and renamed over it, so dst is never left half written. True when
// replaced; a missing source is nothing to do.
Result<bool> CopyDeviceFile(const std::string& src, const std::string& dst, unsigned mode);

}  // namespace lumora::entry::data_paths::detail
