#pragma once

#include <string>
#include <string_view>

// One file-manager command as the file-transfer gate hands it over, and the
// names of the commands.
namespace lumora::file_transfer::commands {

// Every field is text; each is left out of the JSON form when empty.
struct CommandMessage {
  std::string RequestID;  // "id"
  std::string Cmd;        // "cmd"
  std::string Entry;      // "entry"
  std::string Path;       // "path"
  std::string Input;      // "input"
};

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
