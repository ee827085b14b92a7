#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/result.hpp"

namespace lumora::update::selfupdate {

// The verification failures of a downloaded artifact; the update results
// recognise them by these exact texts.
inline constexpr std::string_view kErrHashMismatch = "new file hash mismatch after patch";
inline constexpr std::string_view kErrSignatureMismatch = "new file signature mismatch after patch";
inline constexpr std::string_view kErrIllegalFilepath = "{} is an illegal filepath";
inline constexpr std::string_view kErrPublicKeyPEM = "update public key PEM is invalid";
inline constexpr std::string_view kErrPublicKeyNotRSA =
    "update public key is {}, an RSA public key is required";
inline constexpr std::string_view kErrPublicKeyTooSmall = "update public key is too small: {} bits";
inline constexpr std::string_view kErrUpdateAndRecovery = "update and recovery errors: \"{}\" \"{}\"";

// The smallest accepted modulus of the update key.
inline constexpr int kMinPublicKeyBits = 2048;

// True when the SHA-256 digest of `data` equals `digest` (raw bytes, same
// length).
bool verifySha(std::string_view data, std::string_view digest);

// True when `signature` is an RSASSA-PKCS1-v1_5 signature with SHA-256 over
// `data` by the RSA key in `public_key_pem`. An empty or unreadable key
// verifies nothing.
bool verifySignature(std::string_view public_key_pem, std::string_view data, std::string_view signature);

// Checks that `pem` holds, in its first PEM block, an RSA public key in the
// X.509 public-key encoding with a modulus of at least 2048 bits, and returns
// that block's PEM text.
Result<std::string> ParseUpdatePublicKey(std::string_view pem);

// Unpacks the zip archive held in `data` into `destination`, entry by entry
// in archive order. An entry whose cleaned path does not lie strictly inside
// the destination ends the unpacking with "<path> is an illegal filepath";
// entries unpacked before a failure stay. File entries get their archived
// permission bits (0777 at most).
Status Unzip(std::string_view data, const std::filesystem::path& destination);

// Swaps a running executable: `source` is written to "." + name + ".new"
// beside `target` (mode 0755), the target is renamed to "." + name + ".old",
// the new file renamed into place and the old one removed. The first status
// is the swap's; the second that of undoing a failed final rename (the old
// executable renamed back).
std::pair<Status, Status> ReplaceInExecution(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// Replaces the running process image with the executable at `executable`,
// with the process's own arguments and environment. When that fails the
// error goes to the standard error and the process exits with status 1.
[[noreturn]] void Restart(const std::filesystem::path& executable);
// The same with `arguments` (program name first) in place of the process's
// own; the program name is the executable's path when `arguments` is empty.
// Only the standard input, output and error reach the new program.
[[noreturn]] void Restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

namespace detail {
// ReplaceInExecution with its renames done by `rename` (a rename(2) alike:
// 0 or -1 with errno), so that tests can make one of them fail.
using RenameFn = std::function<int(const char* from, const char* to)>;
std::pair<Status, Status> ReplaceInExecution(const std::filesystem::path& source,
                                             const std::filesystem::path& target, const RenameFn& rename);
}  // namespace detail

// What CopyTree does with one source entry.
enum class CopyChoice { kCopy, kSkip };

struct CopyRules {
  // Source paths left out with everything below them (compared exactly).
  std::function<bool(const std::filesystem::path& source)> skip;
  // For a symbolic link: kCopy recreates it as a link with the same target
  // text, kSkip leaves it out. Unset: every link is recreated.
  std::function<CopyChoice(const std::filesystem::path& link, const std::filesystem::path& link_target)> link;
};

// Copies the tree `source` into `destination` (made when missing): merges
// into directories that exist, replaces files (a new file is written beside
// the old one and renamed over it, so a running program's mapped files and
// links at the destination are never written through), keeps permission
// bits and recreates links as links. The first error ends the copy.
Status CopyTree(const std::filesystem::path& source, const std::filesystem::path& destination,
                const CopyRules& rules = {});

// True when the link at `link` with target text `link_target`, taken
// relative to the link's directory, names a place strictly inside
// `directory` (lexically).
bool LinkPointsInside(const std::filesystem::path& link, const std::filesystem::path& link_target,
                      const std::filesystem::path& directory);

}  // namespace lumora::update::selfupdate
