#include "file_transfer/gate/gate.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "tunnel/capabilities/capabilities.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::file_transfer::gate {
namespace {

namespace caps = tunnel::capabilities;
using protocol::ControlMessage;

// A buffer size for the reentrant user and group lookups.
std::size_t LookupBufferSize(int name) {
  const long size = ::sysconf(name);
  return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

}  // namespace

bool fileTransferReadAllowed(const tunnel::tunnel_connection::Config* config) {
  return caps::fileTransferReadAllowed(config);
}
bool fileTransferWriteAllowed(const tunnel::tunnel_connection::Config* config) {
  return caps::fileTransferWriteAllowed(config);
}
bool fileTransferAnyAllowed(const tunnel::tunnel_connection::Config* config) {
  return caps::fileTransferAnyAllowed(config);
}

bool fileTransferCommandAllowed(std::string_view cmd, bool read, bool write) {
  if (cmd == kCmdOpen || cmd == kCmdDownload) return read;
  if (cmd == kCmdNewFile || cmd == kCmdNewDirectory || cmd == kCmdDelete || cmd == kCmdRename ||
      cmd == kCmdMove || cmd == kCmdCopy)
    return write;
  if (cmd == protocol::kActionSkip || cmd == protocol::kActionOverride || cmd == protocol::kActionDuplicate ||
      cmd.empty())
    return write;
  return false;
}

protocol::CommandMessage parseLegacyCommand(const nlohmann::json& message) {
  protocol::CommandMessage c;
  if (!message.is_object()) return c;
  auto text = [&message](const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.Cmd = text("cmd");
  c.Entry = text("entry");
  c.Path = text("path");
  c.Input = text("input");
  return c;
}

Gate::Gate(GateTunnel tunnel, std::shared_ptr<TransferEngine> manager, CommandHandlerFactory commands)
    : tunnel_(std::move(tunnel)), manager_(std::move(manager)), commands_(std::move(commands)) {}

bool Gate::readAllowed() const {
  return fileTransferReadAllowed(tunnel_.config ? tunnel_.config() : nullptr);
}
bool Gate::writeAllowed() const {
  return fileTransferWriteAllowed(tunnel_.config ? tunnel_.config() : nullptr);
}
bool Gate::anyAllowed() const { return readAllowed() || writeAllowed(); }

void Gate::sendPermissionDenied() {
  // Always on "control", never on "status".
  if (!tunnel_.send) return;
  if (Status sent = tunnel_.send(protocol::Envelope(protocol::LogMessage(std::string(kPermissionDenied))));
      !sent)
    foundation::logger::Error(protocol::kLogSendControlError, protocol::kOpLog, sent.error().message());
}

void Gate::ensureCommandHandler() {
  if (handler_made_) return;
  handler_made_ = true;
  if (commands_) handler_ = commands_(tunnel_.send, manager_);
}

void Gate::manageFileTransfer(const tunnel::tunnel_connection::Data& envelope) {
  if (envelope.type == protocol::kTypeFileTransfer) {
    if (!anyAllowed()) {
      sendPermissionDenied();
      return;
    }
    ensureCommandHandler();
    handleFileTransferControl(envelope.message);
  } else if (envelope.type == kTypeStartFileTransfer) {
    if (!readAllowed()) {
      sendPermissionDenied();
      return;
    }
    ensureCommandHandler();
    ControlMessage open;
    open.Op = protocol::kOpCommand;
    open.Cmd = kCmdOpen;
    handleFileTransferControl(open);
  } else if (envelope.type == kTypeLegacyCommand) {
    if (!anyAllowed()) {
      sendPermissionDenied();
      return;
    }
    ensureCommandHandler();
    const protocol::CommandMessage legacy = parseLegacyCommand(envelope.message);
    if (legacy.Cmd.empty()) return;
    ControlMessage m;
    m.Op = protocol::kOpCommand;
    m.Cmd = legacy.Cmd;
    m.Entry = legacy.Entry;
    m.Path = legacy.Path;
    m.Input = legacy.Input;
    handleFileTransferControl(m);
  }
}

void Gate::handleFileTransferControl(const nlohmann::json& message) {
  if (!message.is_object()) return;
  Result<ControlMessage> parsed = protocol::ParseControlMessage(message);
  if (!parsed) {
    foundation::logger::Debug("file-transfer message dropped:", parsed.error().message());
    return;
  }
  handleFileTransferControl(*parsed);
}

void Gate::handleFileTransferControl(const ControlMessage& message) {
  const std::string& op = message.Op;
  if (op == protocol::kOpCommand) {
    if (!fileTransferCommandAllowed(message.Cmd, readAllowed(), writeAllowed())) {
      sendPermissionDenied();
      return;
    }
    if (!handler_) return;
    (void)handler_->Handle({message.RequestID, message.Cmd, message.Entry, message.Path, message.Input});
  } else if (op == protocol::kOpUploadRequest || op == protocol::kOpUploadResolve ||
             op == protocol::kOpUploadResumeResolve || op == protocol::kOpUploadCancel) {
    if (!writeAllowed()) {
      sendPermissionDenied();
      return;
    }
    if (manager_) manager_->HandleControl(message);
  } else if (op == protocol::kOpDownloadRequest) {
    if (!readAllowed()) {
      sendPermissionDenied();
      return;
    }
    if (manager_) manager_->HandleControl(message);
  } else if (op == protocol::kOpCapabilitiesRequest || op == protocol::kOpQueuePause ||
             op == protocol::kOpQueueResume || op == protocol::kOpTransferPause ||
             op == protocol::kOpTransferResume || op == protocol::kOpTransferCancel) {
    if (manager_) manager_->HandleControl(message);
  }
  // Any other op is dropped without a reply.
}

std::string resolveUserName(uid_t uid) {
  if (uid == 0) return "root";
  std::vector<char> buffer(LookupBufferSize(_SC_GETPW_R_SIZE_MAX));
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc == 0 && found != nullptr && found->pw_name != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string resolveGroupName(gid_t gid) {
  if (gid == 0) return "root";
  std::vector<char> buffer(LookupBufferSize(_SC_GETGR_R_SIZE_MAX));
  struct group entry {};
  struct group* found = nullptr;
  int rc = 0;
  while ((rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc == 0 && found != nullptr && found->gr_name != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::pair<std::string, std::string> resolveEntryOwnerGroup(const struct stat* info, OwnerCache& owners,
                                                           GroupCache& groups) {
  if (info == nullptr) return {};
  auto owner = owners.find(info->st_uid);
  if (owner == owners.end()) owner = owners.emplace(info->st_uid, resolveUserName(info->st_uid)).first;
  auto group = groups.find(info->st_gid);
  if (group == groups.end()) group = groups.emplace(info->st_gid, resolveGroupName(info->st_gid)).first;
  return {owner->second, group->second};
}

}  // namespace lumora::file_transfer::gate
