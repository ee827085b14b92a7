#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/utils/fd.hpp"

// The staging of verified-resume uploads: each destination has a staging
// directory ".zk-lumora-upload" (mode 0700) beside it, owned by the
// process's effective user, and in it one staged file per destination and
// declared size, so that a later upload of the same file finds the prefix
// already received.
namespace lumora::file_transfer::staging {

inline constexpr std::string_view kStagingDirectoryName = ".zk-lumora-upload";
inline constexpr std::string_view kStagedFilePrefix = "upload-";

inline constexpr std::string_view kErrInvalidStagingDirectory = "invalid staging directory";

// "upload-" followed by the lower-case hex SHA-256 of "<destination>:<size>".
std::string stagedUploadName(std::string_view destination, std::int64_t size);

// With the staging lock (retention::stagingDirectoryMu) held: makes the destination's directory (with every
// missing parent, mode 0755 before the umask) and its staging directory
// (mode 0700). An existing staging directory is opened without following a
// link and must be a directory owned by the effective user, else "invalid
// staging directory"; only then is its mode set to 0700. Then the
// retention registry records a new directory or checks a known one.
Status ensureUploadStagingDirectory(const std::string& destination);

// The same, giving the checked staging directory open (O_DIRECTORY, not
// through a link), so that its files are reached relative to it.
Result<foundation::utils::UniqueFd> openUploadStagingDirectory(const std::string& destination);

// The path of the staging directory of `destination`.
std::string stagingDirectoryOf(const std::string& destination);

// Takes the staging lock, ensures the staging directory and gives the
// staged file's path for (destination, declared size).
Result<std::string> stagedUploadPath(const std::string& destination, std::int64_t size);

// The 64 lower-case hex digits of the SHA-256 of a file's whole content.
// Blocking: reads the whole file.
Result<std::string> sha256File(const std::string& path);
// The same over an open descriptor, from its first byte (positioned reads;
// the descriptor's offset is left alone). `name` goes into error texts.
Result<std::string> sha256Descriptor(int fd, const std::string& name);

}  // namespace lumora::file_transfer::staging
