#include "file_transfer/commands/validation.hpp"

#include <string>

#include "foundation/text/text.hpp"

namespace lumora::file_transfer::commands {
namespace {
using foundation::text::TrimSpace;
}  // namespace

Status validateSegment(std::string_view name) {
  const std::string_view n = TrimSpace(name);
  if (n.empty()) return Fail(std::string(kErrEmptyEntryName));
  if (n.size() > kMaxEntryNameBytes) return Fail(std::string(kErrEntryNameTooLong));
  if (n.find('\0') != std::string_view::npos) return Fail(std::string(kErrEntryNameInvalidCharacters));
  if (n == "." || n == "..") return Fail(std::string(kErrInvalidEntryName));
  if (n.find_first_of("/\\") != std::string_view::npos) return Fail(std::string(kErrEntryNameSeparators));
  return Ok();
}

Status validatePath(std::string_view path) {
  const std::string_view p = TrimSpace(path);
  if (p.empty()) return Fail(std::string(kErrEmptyPath));
  if (p.size() > kMaxPathBytes) return Fail(std::string(kErrPathTooLong));
  if (p.find('\0') != std::string_view::npos) return Fail(std::string(kErrPathInvalidCharacters));
  return Ok();
}

Status validateCommandMessage(const CommandMessage& message) {
  const std::string_view cmd = TrimSpace(message.Cmd);
  if (cmd.empty()) return Fail(std::string(kErrEmptyCommand));
  if (cmd == kCmdOpen) {
    if (!message.Path.empty()) return validatePath(message.Path);
    if (message.Entry.empty() || message.Entry == "..") return Ok();
    return validateSegment(message.Entry);
  }
  if (cmd == kCmdNewFile || cmd == kCmdNewDirectory || cmd == kCmdDelete || cmd == kCmdDownload) {
    return validateSegment(message.Entry);
  }
  if (cmd == kCmdRename) {
    LUMORA_TRY(validateSegment(message.Entry));
    return validateSegment(message.Input);
  }
  if (cmd == kCmdMove || cmd == kCmdCopy) {
    LUMORA_TRY(validateSegment(message.Entry));
    if (!message.Path.empty()) LUMORA_TRY(validatePath(message.Path));
    return validatePath(message.Input);
  }
  return Fail("unsupported command " + foundation::text::QuoteText(cmd));
}

}  // namespace lumora::file_transfer::commands
