#pragma once

#include <string_view>

#include "file_transfer/commands/command_message.hpp"
#include "foundation/base/result.hpp"

// The checks a file-manager command passes before it runs. Each failure's
// text is the sentence the user is shown.
namespace lumora::file_transfer::commands {

inline constexpr std::size_t kMaxEntryNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4096;

inline constexpr std::string_view kErrEmptyCommand = "empty command";
inline constexpr std::string_view kErrEmptyEntryName = "empty entry name";
inline constexpr std::string_view kErrEntryNameTooLong = "entry name too long";
inline constexpr std::string_view kErrEntryNameInvalidCharacters = "entry name contains invalid characters";
inline constexpr std::string_view kErrInvalidEntryName = "invalid entry name";
inline constexpr std::string_view kErrEntryNameSeparators = "entry name contains invalid path separators";
inline constexpr std::string_view kErrEmptyPath = "empty path";
inline constexpr std::string_view kErrPathTooLong = "path too long";
inline constexpr std::string_view kErrPathInvalidCharacters = "path contains invalid characters";

// One name inside a directory, judged without its surrounding white space.
Status validateSegment(std::string_view name);
// One path, judged without its surrounding white space.
Status validatePath(std::string_view path);
// The fields that the command (its cmd without surrounding white space)
// reads; an empty or unknown command fails.
Status validateCommandMessage(const CommandMessage& message);

}  // namespace lumora::file_transfer::commands
