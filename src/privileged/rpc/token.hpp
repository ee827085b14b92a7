#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The process-wide token of the privileged RPC. A process keeps it only in
// its environment; a running server keeps the copy it captured at start.
namespace lumora::privileged::rpc {

// Environment variables.
inline constexpr std::string_view kEnvToken = "ZK_LUMORA_PRIVILEGED_RPC_TOKEN";
inline constexpr std::string_view kEnvTokenFile = "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE";
// The number of an inherited descriptor holding the token (an agent started
// by the service gets it this way instead of in its environment).
inline constexpr std::string_view kEnvTokenFd = "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD";

// Raw bytes of a fresh token (written as twice as many hexadecimal digits).
inline constexpr std::size_t kTokenBytes = 32;
// Largest token file, and largest token in it, in bytes.
inline constexpr std::size_t kTokenFileMax = 256;

// Error texts.
inline constexpr std::string_view kErrTokenSymlink = "refusing symlink privileged RPC token file: {}";
inline constexpr std::string_view kErrTokenDirectory = "privileged RPC token file is a directory: {}";
inline constexpr std::string_view kErrTokenNotRegular = "privileged RPC token file is not regular: {}";
inline constexpr std::string_view kErrTokenTooBroad =
    "privileged RPC token file permissions are too broad: {}";
inline constexpr std::string_view kErrTokenFileTooLarge = "privileged RPC token file is too large";
inline constexpr std::string_view kErrTokenFileEmpty = "privileged RPC token file is empty";
inline constexpr std::string_view kErrTokenFileTokenTooLong = "privileged RPC token file token is too long";
inline constexpr std::string_view kErrTokenFileTokenHasNul =
    "privileged RPC token file token contains a NUL byte";
inline constexpr std::string_view kErrTokenFileRequired = "privileged RPC token file is required";
inline constexpr std::string_view kErrTokenFileWrongOwner =
    "privileged RPC token file is owned by uid {}, not by {}: {}";
inline constexpr std::string_view kErrTokenFileNotAToken =
    "privileged RPC token file does not hold a 64-digit hexadecimal token";
inline constexpr std::string_view kErrTokenFdInvalid = "privileged RPC token descriptor is invalid: {}";
inline constexpr std::string_view kErrTokenFdNotRegular =
    "privileged RPC token descriptor is not a regular file";
inline constexpr std::string_view kErrTokenFdTooLarge = "privileged RPC token descriptor is too large";
inline constexpr std::string_view kErrTokenFdNotAToken =
    "privileged RPC token descriptor does not hold a 64-digit hexadecimal token";

// Variables through which pkexec and sudo name the user who started them.
inline constexpr std::string_view kEnvPkexecUid = "PKEXEC_UID";
inline constexpr std::string_view kEnvSudoUid = "SUDO_UID";

// The token variable, surrounding white space removed; empty when unset.
std::string CurrentAuthToken();

// The current token, or a new one (32 random bytes as 64 lower-case
// hexadecimal digits) stored in the variable. A token once set is reused.
Result<std::string> EnsureAuthToken();

// Moves the token from the file named by ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE
// (trimmed) into the token variable, then removes the file variable and
// deletes the file. No file variable: nothing happens. The entry itself is
// checked (a symbolic link, directory, non-regular file, a mode with any bit
// for group or others, or more than 256 bytes is refused and left on disk);
// the file is opened without following links and must still be that entry.
// The open file must belong to the expected owner: the effective user of this
// process or, in a root process started by pkexec or sudo, the user who
// started it (PKEXEC_UID, else SUDO_UID), who wrote the file before asking for
// elevation. Its content, trimmed, must be exactly 64 hexadecimal digits
// (the form EnsureAuthToken makes); anything else is refused.
// A token holding a NUL byte is refused too: the variable would keep only
// the part before it.
Status AdoptAuthTokenFromFile();

// Moves the token from the inherited descriptor named by
// ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FD (trimmed, a decimal number of 3 or more)
// into the token variable. No descriptor variable: nothing happens. Once
// named, the variable is removed and the descriptor closed whatever the
// outcome. The descriptor must be a regular file (a sealed memory file, as
// the service makes it) of at most 256 bytes read from its start, holding,
// trimmed, exactly 64 hexadecimal digits.
Status AdoptAuthTokenFromDescriptor();

// As AdoptAuthTokenFromFile, but fails with "privileged RPC token file is
// required" when there is no file variable or no token results.
Status AdoptRequiredAuthTokenFromFile();

}  // namespace lumora::privileged::rpc
