#include "file_transfer/feature/feature.hpp"

#include <utility>

#include "foundation/logger/logger.hpp"
#include "tunnel/tunnel_connection/envelope.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::feature {

namespace tc = tunnel::tunnel_connection;

FileTransferPart::FileTransferPart(tc::Config rights, protocol::ControlSend send,
                                   gate::CommandHandlerFactory commands,
                                   foundation::io_threads::BlockingPool& pool,
                                   foundation::io_threads::ThreadJoiner* threads)
    : rights_(std::make_shared<const tc::Config>(std::move(rights))),
      manager_(std::make_shared<manager::Manager>(send, pool, threads)),
      queue_(foundation::io_threads::SerialQueue::Create(pool)) {
  gate::GateTunnel tunnel;
  tunnel.config = [rights = rights_]() -> const tc::Config* { return rights.get(); };
  tunnel.send = std::move(send);
  gate_ = std::make_shared<gate::Gate>(std::move(tunnel), manager_, std::move(commands));
}

FileTransferPart::~FileTransferPart() { manager_->stopDownloads(); }

void FileTransferPart::RegisterControlTypes(tc::ControlRoutes& routes) {
  for (std::string_view type : gate::kGateTypes) routes.Add(type, *this);
}

void FileTransferPart::HandleControl(const tc::Data& envelope, std::string_view) {
  if (!queue_->Post([gate = gate_, envelope] { gate->manageFileTransfer(envelope); }))
    foundation::logger::Error("file-transfer message dropped: the blocking pool is full");
}

void FileTransferPart::Drain() {
  queue_->Drain();
  manager_->Drain();
}

void FileTransferPart::AttachChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) {
  if (!channel) return;
  if (channel->Label() == tc::kChannelFile) {
    manager_->AttachFileChannel(channel);
  } else if (channel->Label() == tc::kChannelStatus) {
    manager_->AttachStatusChannel(channel);
  }
}

void FileTransferPart::ChannelClosed(std::string_view label) {
  if (label == tc::kChannelFile) manager_->abortUploadsOnClose();
}

std::function<std::shared_ptr<tc::FileTransferHandler>(tc::TunnelConnection&)> Factory(
    gate::CommandHandlerFactory commands, foundation::io_threads::BlockingPool& pool,
    foundation::io_threads::ThreadJoiner* threads) {
  return [commands = std::move(commands), &pool,
          threads](tc::TunnelConnection& tunnel) -> std::shared_ptr<tc::FileTransferHandler> {
    // The rights are fixed when the tunnel is made; the part keeps its own
    // copy so that a check never finds the tunnel gone (which would allow
    // everything).
    tc::Config rights;
    rights.UserCapabilities = tunnel.Config().UserCapabilities;
    rights.UserPermissionCodes = tunnel.Config().UserPermissionCodes;
    const std::weak_ptr<tc::TunnelConnection> weak = tunnel.weak_from_this();
    protocol::ControlSend send = [weak](const nlohmann::ordered_json& envelope) -> Status {
      std::shared_ptr<tc::TunnelConnection> t = weak.lock();
      if (!t) return Ok();
      return t->Send(envelope);
    };
    return std::make_shared<FileTransferPart>(std::move(rights), std::move(send), commands, pool, threads);
  };
}

}  // namespace lumora::file_transfer::feature
