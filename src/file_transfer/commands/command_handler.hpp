#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_transfer/commands/command_message.hpp"
#include "file_transfer/commands/listing.hpp"
#include "file_transfer/gate/gate.hpp"
#include "file_transfer/protocol/control_message.hpp"
#include "file_transfer/protocol/routing.hpp"
#include "foundation/base/result.hpp"

// The device side of the browser's remote file manager for one tunnel: a
// current working directory, its listing, and the commands that create,
// delete, rename, move, copy and download entries. Every outcome goes back
// to the browser as a file-transfer message on "control".
//
// Thread contract: Handle is called from the tunnel's dispatch of
// "control", one message at a time; the handler keeps no lock and nothing
// else touches it. A long copy or delete, and the short pauses between the
// parts of a large listing, hold up that tunnel's later control messages.
namespace lumora::file_transfer::commands {

// The tunnel's send of one JSON envelope on "control".
using protocol::ControlSend;

// What the handler uses of the tunnel's file-transfer manager: its base
// directory, and HandleControl for the "download" command.
using gate::TransferEngine;

// Sentences of the listing and of "open".
inline constexpr std::string_view kTextFailedEntry = "Failed to retrieve an entry.";
inline constexpr std::string_view kTextPermissionDenied = "Permission denied.";
inline constexpr std::string_view kTextFailedResolvePath = "Failed to resolve path.";
inline constexpr std::string_view kTextOpenMissing = "The path you want to open does not exist.";
inline constexpr std::string_view kTextOpenNotDirectory = "The path you want to open is not a directory.";

// Entries per listing message.
inline constexpr std::size_t kListChunkEntries = 100;

class CommandHandler final : public gate::CommandHandler {
 public:
  // Starts in the home directory (resolveHomeDir) and gives it to the
  // manager as its base directory, when there is a manager.
  CommandHandler(ControlSend connection, std::shared_ptr<TransferEngine> manager);

  // Runs one command, or takes it as the answer to the pending one. The
  // result is the validation failure or an unknown command; everything the
  // user sees is sent as replies.
  Status Handle(const CommandMessage& message) override;

  const std::string& WorkingDirectory() const { return cwd; }
  bool HasPendingCommand() const { return pendingCmd.has_value(); }

 private:
  using HandlerFn = void (CommandHandler::*)(const CommandMessage&, TransferAction);

  // A command waiting for the user's conflict answer.
  struct PendingCommand {
    HandlerFn Handler = nullptr;
    CommandMessage CmdData;
  };

  // What a command does at a possibly taken target.
  struct ConflictCase {
    HandlerFn self = nullptr;
    std::string_view cancel_text;
    // The duplicate name is made for this entry in this directory.
    std::string duplicate_of;
    std::string duplicate_dir;
    // Sent when no duplicate name can be made.
    std::string duplicate_failure;
  };

  void onDirRequest(const CommandMessage& message, TransferAction action);
  void onCreateFile(const CommandMessage& message, TransferAction action);
  void onCreateDir(const CommandMessage& message, TransferAction action);
  void onDelRequest(const CommandMessage& message, TransferAction action);
  void onRenRequest(const CommandMessage& message, TransferAction action);
  void onMovRequest(const CommandMessage& message, TransferAction action);
  void onCopRequest(const CommandMessage& message, TransferAction action);
  void onDowRequest(const CommandMessage& message, TransferAction action);

  // The target to go on with, or nothing when the command stops here
  // (cancelled, held as a conflict, or no duplicate name).
  std::optional<std::string> applyConflictRule(const CommandMessage& message, TransferAction action,
                                               const std::string& target, const ConflictCase& conflict);
  std::string resolveSourceBase(std::string_view path) const;

  void sendListResult(const std::string& id, const std::string& path, const Listing& listing);
  void refreshListing();
  // Replies go on "control" through the connection, never on "status".
  void sendControl(const protocol::ControlMessage& message);
  void sendLog(std::string_view text);

  std::string cwd;
  std::map<std::string, HandlerFn, std::less<>> handlers;
  ControlSend connection;
  std::shared_ptr<TransferEngine> manager;
  std::optional<PendingCommand> pendingCmd;
};

// A new handler with the eight commands registered; never fails. It
// serves as the gate's gate::CommandHandlerFactory.
std::shared_ptr<CommandHandler> NewCommandHandler(ControlSend connection,
                                                  std::shared_ptr<TransferEngine> manager);

}  // namespace lumora::file_transfer::commands
