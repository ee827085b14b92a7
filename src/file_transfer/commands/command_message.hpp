#pragma once

#include <string>
#include <string_view>

#include "file_transfer/protocol/control_message.hpp"

// One file-manager command as the file-transfer gate hands it over, and the
// names of the commands.
namespace lumora::file_transfer::commands {

// {"id", "cmd", "entry", "path", "input"}, all text.
using protocol::CommandMessage;

inline constexpr std::string_view kCmdOpen = "open";
inline constexpr std::string_view kCmdNewFile = "new file";
inline constexpr std::string_view kCmdNewDirectory = "new directory";
inline constexpr std::string_view kCmdDelete = "delete";
inline constexpr std::string_view kCmdRename = "rename";
inline constexpr std::string_view kCmdMove = "move";
inline constexpr std::string_view kCmdCopy = "copy";
inline constexpr std::string_view kCmdDownload = "download";

// The answer given to a command that found its target taken. kNone is a
// first attempt (or the empty answer, which asks again); kUnrecognised is
// any other answer than "", "skip", "override" and "duplicate".
enum class TransferAction { kNone, kSkip, kOverride, kDuplicate, kUnrecognised };

// The action of an answer's cmd, taken as received.
TransferAction ActionOfAnswer(std::string_view cmd);

}  // namespace lumora::file_transfer::commands
