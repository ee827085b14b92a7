#include "file_transfer/commands/command_handler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "file_transfer/commands/duplicates.hpp"
#include "file_transfer/commands/file_ops.hpp"
#include "file_transfer/commands/paths.hpp"
#include "file_transfer/commands/validation.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::file_transfer::commands {
namespace {
using foundation::text::TrimSpace;
using foundation::utils::CleanPath;
using foundation::utils::DirName;
using foundation::utils::JoinPath;
using protocol::ControlMessage;

constexpr auto kChunkPause = std::chrono::milliseconds(2);
constexpr unsigned kNewDirectoryMode = 0755;

// Sentences of the commands.
constexpr std::string_view kTextNewFileCanceled = "New file creation canceled.";
constexpr std::string_view kTextNewFileFailed = "Failed to create a new file with this path: ";
constexpr std::string_view kTextNewFileCreated = "New file created.";
constexpr std::string_view kTextNewDirCanceled = "New directory creation canceled.";
constexpr std::string_view kTextNewDirFailed = "Failed to create a new directory with this path: ";
constexpr std::string_view kTextNewDirCreated = "New directory created.";
constexpr std::string_view kTextDeleteMissing = "This entry to delete does not exist: ";
constexpr std::string_view kTextDeleteFailed = "Failed to delete: ";
constexpr std::string_view kTextDeleted = " has been succesfully deleted.";
constexpr std::string_view kTextRenameCanceled = "Entry renaming canceled.";
constexpr std::string_view kTextRenameMissing = "The entry to rename does not exist.";
constexpr std::string_view kTextRenameFailed = "Nothing was renamed.";
constexpr std::string_view kTextRenamed = "Remote entry succesfully renamed.";
constexpr std::string_view kTextMoveCanceled = "Entry moving canceled.";
constexpr std::string_view kTextMoveMissing = "The entry to move does not exist.";
constexpr std::string_view kTextMoveIntoItself = "Cannot move into a subdirectory of itself.";
constexpr std::string_view kTextSame = "Source and destination are the same.";
constexpr std::string_view kTextMoveFailed = "Nothing was moved.";
constexpr std::string_view kTextMoved = "Remote entry succesfully moved.";
constexpr std::string_view kTextCopyCanceled = "Entry copy canceled.";
constexpr std::string_view kTextCopyMissing = "The entry to copy does not exist.";
constexpr std::string_view kTextCopyIntoItself = "Cannot copy into a subdirectory of itself.";
constexpr std::string_view kTextCopyFailed = "Failed to copy.";
constexpr std::string_view kTextCopied = "The copy was succesful.";

std::string Text(std::string_view a, std::string_view b = {}) {
  std::string out(a);
  out += b;
  return out;
}

// Whether something is at `path` for the conflict rule: links followed,
// and any failure other than "does not exist" counts as taken.
bool TargetTaken(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

TransferAction ActionOfAnswer(std::string_view cmd) {
  if (cmd.empty()) return TransferAction::kNone;
  if (cmd == "skip") return TransferAction::kSkip;
  if (cmd == "override") return TransferAction::kOverride;
  if (cmd == "duplicate") return TransferAction::kDuplicate;
  return TransferAction::kUnrecognised;
}

CommandHandler::CommandHandler(ControlSend send, std::shared_ptr<TransferEngine> transfers)
    : connection(std::move(send)), manager(std::move(transfers)) {
  handlers.emplace(kCmdOpen, &CommandHandler::onDirRequest);
  handlers.emplace(kCmdNewFile, &CommandHandler::onCreateFile);
  handlers.emplace(kCmdNewDirectory, &CommandHandler::onCreateDir);
  handlers.emplace(kCmdDelete, &CommandHandler::onDelRequest);
  handlers.emplace(kCmdRename, &CommandHandler::onRenRequest);
  handlers.emplace(kCmdMove, &CommandHandler::onMovRequest);
  handlers.emplace(kCmdCopy, &CommandHandler::onCopRequest);
  handlers.emplace(kCmdDownload, &CommandHandler::onDowRequest);
  if (manager) {
    cwd = resolveHomeDir();
    manager->SetBaseDir(cwd);
  }
}

std::shared_ptr<CommandHandler> NewCommandHandler(ControlSend connection,
                                                  std::shared_ptr<TransferEngine> manager) {
  return std::make_shared<CommandHandler>(std::move(connection), std::move(manager));
}

Status CommandHandler::Handle(const CommandMessage& message) {
  if (pendingCmd) {
    // The message answers the pending command, whatever else it holds.
    PendingCommand pending = std::move(*pendingCmd);
    pendingCmd.reset();
    (this->*pending.Handler)(pending.CmdData, ActionOfAnswer(message.Cmd));
    return Ok();
  }
  if (Status valid = validateCommandMessage(message); !valid) {
    sendLog(valid.error().message());
    return valid;
  }
  const auto it = handlers.find(message.Cmd);
  if (it == handlers.end()) {
    return Fail("no handler registered for command " + foundation::text::QuoteText(message.Cmd));
  }
  (this->*it->second)(message, TransferAction::kNone);
  return Ok();
}

std::optional<std::string> CommandHandler::applyConflictRule(const CommandMessage& message,
                                                             TransferAction action, const std::string& target,
                                                             const ConflictCase& conflict) {
  // An answer other than "", "skip", "override" and "duplicate" cancels:
  // it never touches an existing target.
  if (action == TransferAction::kSkip || action == TransferAction::kUnrecognised) {
    sendLog(conflict.cancel_text);
    return std::nullopt;
  }
  if (action == TransferAction::kNone && TargetTaken(target)) {
    pendingCmd = PendingCommand{conflict.self, message};
    ControlMessage reply;
    reply.Op = protocol::kOpConflict;
    reply.Path = cwd;
    reply.Entry = message.Entry;
    sendControl(reply);
    return std::nullopt;
  }
  if (action == TransferAction::kDuplicate) {
    Result<std::string> duplicate = createEntryDuplicate(conflict.duplicate_of, conflict.duplicate_dir);
    if (!duplicate) {
      foundation::logger::Error("file manager duplicate name error", duplicate.error());
      sendLog(conflict.duplicate_failure);
      return std::nullopt;
    }
    return *std::move(duplicate);
  }
  return target;
}

std::string CommandHandler::resolveSourceBase(std::string_view path) const {
  if (path.empty()) return cwd;
  if (path.front() == '/') return CleanPath(path);
  Result<std::string> abs = AbsolutePath(JoinPath({cwd, path}));
  return abs ? *abs : cwd;
}

void CommandHandler::onDirRequest(const CommandMessage& message, TransferAction) {
  std::string dir;
  if (!message.Entry.empty()) {
    dir = JoinPath({cwd, message.Entry});
  } else if (message.Path.starts_with('/')) {
    dir = CleanPath(message.Path);
  } else if (!message.Path.empty()) {
    Result<std::string> abs = AbsolutePath(JoinPath({cwd, message.Path}));
    if (!abs) {
      sendLog(kTextFailedResolvePath);
      return;
    }
    dir = *std::move(abs);
  } else {
    dir = resolveHomeDir();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    sendLog(errno == ENOENT || errno == ENOTDIR ? kTextOpenMissing : kTextPermissionDenied);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    sendLog(kTextOpenNotDirectory);
    return;
  }
  Result<Listing> listing = listDir(dir);
  if (!listing) {
    sendLog(kTextPermissionDenied);
    return;
  }
  cwd = dir;
  if (manager) manager->SetBaseDir(cwd);
  sendListResult(message.RequestID, cwd, *listing);
}

void CommandHandler::onCreateFile(const CommandMessage& message, TransferAction action) {
  const std::string target = JoinPath({cwd, message.Entry});
  const std::optional<std::string> path =
      applyConflictRule(message, action, target,
                        {&CommandHandler::onCreateFile, kTextNewFileCanceled, target, DirName(target),
                         Text(kTextNewFileFailed)});
  if (!path) return;
  // Only an explicit "override" opens an existing name (never through a
  // link); otherwise the name must still be free.
  const CreateMode mode =
      action == TransferAction::kOverride ? CreateMode::kTruncate : CreateMode::kExclusive;
  if (Status made = CreateEmptyFile(*path, mode); !made) {
    foundation::logger::Error("file manager new file error", made.error());
    sendLog(Text(kTextNewFileFailed, *path));
    return;
  }
  sendLog(kTextNewFileCreated);
  refreshListing();
}

void CommandHandler::onCreateDir(const CommandMessage& message, TransferAction action) {
  const std::string target = JoinPath({cwd, message.Entry});
  const std::optional<std::string> path = applyConflictRule(
      message, action, target,
      {&CommandHandler::onCreateDir, kTextNewDirCanceled, target, DirName(target), Text(kTextNewDirFailed)});
  if (!path) return;
  if (Status made = MakeDirectories(*path, kNewDirectoryMode); !made) {
    foundation::logger::Error("file manager new directory error", made.error());
    sendLog(Text(kTextNewDirFailed, *path));
    return;
  }
  sendLog(kTextNewDirCreated);
  refreshListing();
}

void CommandHandler::onDelRequest(const CommandMessage& message, TransferAction) {
  const std::string path = JoinPath({cwd, message.Entry});
  // The entry itself is examined, so that a dangling link can be removed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    sendLog(Text(kTextDeleteMissing, path));
    return;
  }
  if (Status removed = RemoveTree(path); !removed) {
    foundation::logger::Error("file manager delete error", removed.error());
    sendLog(Text(kTextDeleteFailed, path));
    return;
  }
  sendLog(Text(path, kTextDeleted));
  refreshListing();
}

void CommandHandler::onRenRequest(const CommandMessage& message, TransferAction action) {
  const std::string from = JoinPath({cwd, TrimSpace(message.Entry)});
  const std::string to = JoinPath({cwd, TrimSpace(message.Input)});
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    sendLog(kTextRenameMissing);
    return;
  }
  const std::optional<std::string> target = applyConflictRule(
      message, action, to,
      {&CommandHandler::onRenRequest, kTextRenameCanceled, to, DirName(to), Text(kTextRenameFailed)});
  if (!target) return;
  if (std::rename(from.c_str(), target->c_str()) != 0) {
    foundation::logger::Error("file manager rename error", Error::FromErrno(errno).message());
    sendLog(kTextRenameFailed);
    return;
  }
  sendLog(kTextRenamed);
  refreshListing();
}

void CommandHandler::onMovRequest(const CommandMessage& message, TransferAction action) {
  const std::string_view name = TrimSpace(message.Entry);
  const std::string_view destination = TrimSpace(message.Input);
  const std::string source = JoinPath({resolveSourceBase(message.Path), name});
  const std::string dest_dir =
      destination.starts_with('/') ? std::string(destination) : JoinPath({cwd, destination});
  const std::string target = JoinPath({dest_dir, LastElement(name)});
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    sendLog(kTextMoveMissing);
    return;
  }
  if (S_ISDIR(st.st_mode) && pathIsInside(source, target)) {
    sendLog(kTextMoveIntoItself);
    return;
  }
  if (CleanPath(target) == CleanPath(source)) {
    sendLog(kTextSame);
    return;
  }
  const std::optional<std::string> to = applyConflictRule(
      message, action, target,
      {&CommandHandler::onMovRequest, kTextMoveCanceled, source, dest_dir, Text(kTextMoveFailed)});
  if (!to) return;
  if (std::rename(source.c_str(), to->c_str()) != 0) {
    foundation::logger::Error("file manager move error", Error::FromErrno(errno).message());
    sendLog(kTextMoveFailed);
    return;
  }
  sendLog(kTextMoved);
  refreshListing();
}

void CommandHandler::onCopRequest(const CommandMessage& message, TransferAction action) {
  const std::string source = JoinPath({resolveSourceBase(message.Path), message.Entry});
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    sendLog(kTextCopyMissing);
    return;
  }
  const std::string element = LastElement(source);
  const std::string target = message.Input.starts_with('/') ? JoinPath({message.Input, element})
                                                            : JoinPath({cwd, message.Input, element});
  if (pathIsInside(source, target)) {
    sendLog(kTextCopyIntoItself);
    return;
  }
  const std::optional<std::string> to = applyConflictRule(
      message, action, target,
      {&CommandHandler::onCopRequest, kTextCopyCanceled, source, DirName(target), Text(kTextCopyFailed)});
  if (!to) return;
  if (CleanPath(*to) == CleanPath(source)) {
    sendLog(kTextSame);
    return;
  }
  const Status copied = CopyTree(source, *to, [this](const std::string& text) { sendLog(text); });
  if (!copied) {
    foundation::logger::Error("file manager copy error", copied.error());
    sendLog(kTextCopyFailed);
    return;
  }
  sendLog(kTextCopied);
  refreshListing();
}

void CommandHandler::onDowRequest(const CommandMessage& message, TransferAction) {
  if (!manager) return;
  ControlMessage request;
  request.Op = protocol::kOpDownloadRequest;
  request.Path = message.Path;
  request.Entry = message.Entry;
  manager->HandleControl(request);
}

void CommandHandler::sendListResult(const std::string& id, const std::string& path, const Listing& listing) {
  for (int i = 0; i < listing.failed; ++i) sendLog(kTextFailedEntry);
  const std::vector<DirEntry>& entries = listing.entries;
  ControlMessage reply;
  reply.RequestID = id;
  reply.Path = path;
  if (entries.size() <= kListChunkEntries) {
    reply.Op = protocol::kOpListResult;
    reply.Entries = entries;
    sendControl(reply);
    return;
  }
  // Zero values are left out: the first part has no "chunkIndex".
  const std::size_t total = (entries.size() + kListChunkEntries - 1) / kListChunkEntries;
  reply.Op = protocol::kOpListResultChunk;
  reply.ChunkTotal = static_cast<std::int64_t>(total);
  for (std::size_t i = 0; i < total; ++i) {
    const auto begin = entries.begin() + static_cast<std::ptrdiff_t>(i * kListChunkEntries);
    const auto end =
        entries.begin() + static_cast<std::ptrdiff_t>(std::min((i + 1) * kListChunkEntries, entries.size()));
    reply.Entries.assign(begin, end);
    reply.ChunkIndex = static_cast<std::int64_t>(i);
    sendControl(reply);
    std::this_thread::sleep_for(kChunkPause);
  }
}

void CommandHandler::refreshListing() {
  Result<Listing> listing = listDir(cwd);
  if (!listing) {
    sendLog(kTextPermissionDenied);
    return;
  }
  sendListResult("", cwd, *listing);
}

void CommandHandler::sendControl(const ControlMessage& message) {
  if (!connection) return;
  if (Status sent = connection(protocol::Envelope(message)); !sent) {
    foundation::logger::Error(protocol::kLogSendControlError, message.Op, sent.error());
  }
}

void CommandHandler::sendLog(std::string_view text) { sendControl(protocol::LogMessage(std::string(text))); }

}  // namespace lumora::file_transfer::commands
