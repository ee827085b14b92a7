#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

// The registry document "uploads.json": its records, their limits and
// rules, and its reading and writing.
namespace lumora::file_transfer::retention {

inline constexpr std::size_t kMaxUploadDirectories = 512;
inline constexpr std::size_t kMaxUploadFiles = 512;
inline constexpr std::size_t kMaxUploadRegistryBytes = 524288;
inline constexpr std::size_t kMaxUploadDirectoryPathBytes = 4096;

inline constexpr std::string_view kUploadStagingName = ".zk-lumora-upload";
inline constexpr std::string_view kUploadFilePrefix = "upload-";

inline constexpr std::string_view kErrRegistryInvalid = "invalid upload retention registry";
inline constexpr std::string_view kErrRegistryTrailing = "invalid upload registry trailing content";
inline constexpr std::string_view kErrRegistryCapacity = "upload retention registry capacity exceeded";
inline constexpr std::string_view kErrRegistryTooLarge = "upload retention registry too large";

// A calendar time in UTC to the nanosecond, over the whole range of RFC 3339
// (years 0000 to 9999), which the system clock's time point does not cover.
struct UploadTime {
  // Seconds since 1970-01-01T00:00:00Z (negative before).
  std::int64_t seconds = 0;
  // 0 to 999999999.
  std::int32_t nanos = 0;
  friend auto operator<=>(const UploadTime&, const UploadTime&) = default;
};

// The zero time, 0001-01-01T00:00:00Z, which a record never holds.
inline constexpr UploadTime kZeroUploadTime{-62135596800, 0};

UploadTime uploadTimeFrom(foundation::clock::WallTime t);
// The time `seconds` earlier.
UploadTime uploadTimeBefore(UploadTime t, std::int64_t seconds);
// RFC 3339 with up to nine fraction digits and "Z" or a numeric offset.
Result<UploadTime> parseUploadTime(std::string_view text);
// In UTC with the suffix "Z", the fraction without trailing zeros.
std::string formatUploadTime(UploadTime t);

// One staged file as recorded.
struct uploadRetainedFile {
  // The file's identity (uploadRetentionFileID) when it was recorded.
  std::string ID;
  UploadTime LastUsed;
  // A receiver holds the file.
  bool Active = false;
};

// One staging directory as recorded: its identity, its owner token and its
// staged files by name.
struct uploadRetainedDirectory {
  std::string ID;
  std::string Token;
  std::map<std::string, uploadRetainedFile> Files;
};

struct uploadRegistry {
  std::int64_t Schema = 1;
  // By the staging directory's absolute path.
  std::map<std::string, uploadRetainedDirectory> Directories;
};

// 64 lower-case hex digits (32 bytes).
bool validUploadToken(std::string_view token);
// "upload-" followed by a valid token.
bool validUploadName(std::string_view name);
// Begins with "/" and is in clean form: no empty, "." or ".." element, no
// trailing "/" (but for "/" itself) and no NUL byte.
bool cleanAbsolutePath(std::string_view path);
// A clean absolute path of at most 4096 bytes whose last element is
// ".zk-lumora-upload".
bool validUploadDirectoryKey(std::string_view path);

// Every rule of the document, the limits included.
bool validUploadRegistry(const uploadRegistry& registry);

// Reads a document: kErrRegistryTrailing when anything but white space
// follows it, kErrRegistryInvalid for every other fault.
Result<uploadRegistry> decodeUploadRegistry(std::string_view bytes);
// Compact JSON of a valid document: kErrRegistryCapacity when it breaks a
// rule, kErrRegistryTooLarge when it cannot be written or is longer than
// kMaxUploadRegistryBytes.
Result<std::string> encodeUploadRegistry(const uploadRegistry& registry);

}  // namespace lumora::file_transfer::retention
