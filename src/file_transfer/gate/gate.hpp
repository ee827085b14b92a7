#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "file_transfer/protocol/control_message.hpp"
#include "file_transfer/protocol/routing.hpp"
#include "foundation/base/result.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"

struct stat;

namespace lumora::tunnel::tunnel_connection {
struct Config;
}  // namespace lumora::tunnel::tunnel_connection

// The file-transfer gate of a tunnel: takes the file-transfer messages out
// of the tunnel's "control" traffic, checks the user's read and write rights
// for each operation and each file-manager command, creates the tunnel's
// file-manager command handler on first use and hands every admitted
// operation to the transfer engine or to the command handler. It also takes
// the two older message types "start-file-transfer" and "command".
//
// Threads: runs in the tunnel's dispatch of "control", one message at a
// time; it keeps no lock of its own and the command handler is made and
// used only there.
namespace lumora::file_transfer::gate {

// Envelope types.
inline constexpr std::string_view kTypeStartFileTransfer = "start-file-transfer";
inline constexpr std::string_view kTypeLegacyCommand = "command";
// Every type manageFileTransfer acts on.
inline constexpr std::array<std::string_view, 3> kGateTypes = {protocol::kTypeFileTransfer,
                                                               kTypeStartFileTransfer, kTypeLegacyCommand};

// The file-manager commands whose rights the gate knows.
inline constexpr std::string_view kCmdOpen = "open";
inline constexpr std::string_view kCmdDownload = "download";
inline constexpr std::string_view kCmdNewFile = "new file";
inline constexpr std::string_view kCmdNewDirectory = "new directory";
inline constexpr std::string_view kCmdDelete = "delete";
inline constexpr std::string_view kCmdRename = "rename";
inline constexpr std::string_view kCmdMove = "move";
inline constexpr std::string_view kCmdCopy = "copy";

// The "log" text of a refusal.
inline constexpr std::string_view kPermissionDenied = "file transfer permission denied";

// What the command handler and the gate use of the tunnel's transfer
// engine.
class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  // The directory that relative transfer paths resolve against.
  virtual void SetBaseDir(std::string path) = 0;
  virtual std::string getBaseDir() const = 0;
  // One admitted operation of the browser, in the caller's thread.
  virtual void HandleControl(const protocol::ControlMessage& message) = 0;
};

// The file manager of one tunnel, as the gate drives it.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // One admitted command; everything the user sees goes out as replies, the
  // result is not used by the gate.
  virtual Status Handle(const protocol::CommandMessage& message) = 0;
};

// Makes a tunnel's command handler over the tunnel's send on "control" and
// its transfer engine; it sets the engine's base directory to its starting
// directory. Never fails.
using CommandHandlerFactory = std::function<std::shared_ptr<CommandHandler>(
    protocol::ControlSend send, std::shared_ptr<TransferEngine> manager)>;

// The three rights, computed afresh from the tunnel's configuration (null:
// no tunnel or no configuration, which allows everything).
bool fileTransferReadAllowed(const tunnel::tunnel_connection::Config* config);
bool fileTransferWriteAllowed(const tunnel::tunnel_connection::Config* config);
bool fileTransferAnyAllowed(const tunnel::tunnel_connection::Config* config);

// The right a file-manager command needs, by the exact text of its "cmd":
// "open" and "download" read; "new file", "new directory", "delete",
// "rename", "move", "copy" and the answers to a pending conflict ("skip",
// "override", "duplicate" and the empty text) write; anything else is
// refused.
bool fileTransferCommandAllowed(std::string_view cmd, bool read, bool write);

// The older form of a command: the text members "cmd", "entry", "path" and
// "input" of an object (missing or not text: empty); anything other than an
// object gives an empty command.
protocol::CommandMessage parseLegacyCommand(const nlohmann::json& message);

// What the gate needs of its tunnel.
struct GateTunnel {
  // The tunnel's configuration while it exists; null otherwise.
  std::function<const tunnel::tunnel_connection::Config*()> config;
  // The tunnel's send on "control".
  protocol::ControlSend send;
};

class Gate {
 public:
  // `commands` may be empty: the tunnel then has no file manager, and
  // commands are dropped.
  Gate(GateTunnel tunnel, std::shared_ptr<TransferEngine> manager, CommandHandlerFactory commands);

  // manageFileTransfer: one decoded envelope of "control"; acts only on the
  // types "file-transfer", "start-file-transfer" and "command".
  void manageFileTransfer(const tunnel::tunnel_connection::Data& envelope);

  // The per-operation check and hand-over of a message already past the
  // first check; `message` is the envelope's "message".
  void handleFileTransferControl(const nlohmann::json& message);
  void handleFileTransferControl(const protocol::ControlMessage& message);

  // The command handler, once made.
  const std::shared_ptr<CommandHandler>& commandHandler() const { return handler_; }

 private:
  bool readAllowed() const;
  bool writeAllowed() const;
  bool anyAllowed() const;
  void ensureCommandHandler();
  void sendPermissionDenied();

  GateTunnel tunnel_;
  std::shared_ptr<TransferEngine> manager_;
  CommandHandlerFactory commands_;
  std::shared_ptr<CommandHandler> handler_;
  bool handler_made_ = false;
};

// Owner and group names of listing entries: id 0 is "root", any other id
// the name in the system's user or group database, else the id in decimal.
std::string resolveUserName(uid_t uid);
std::string resolveGroupName(gid_t gid);

// One listing's name caches; each id is looked up at most once per listing.
using OwnerCache = std::map<uid_t, std::string>;
using GroupCache = std::map<gid_t, std::string>;

// The owner and group names of an entry from its status record (null: no
// record, two empty names).
std::pair<std::string, std::string> resolveEntryOwnerGroup(const struct stat* info, OwnerCache& owners,
                                                           GroupCache& groups);

}  // namespace lumora::file_transfer::gate
