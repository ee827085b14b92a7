#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "file_transfer/gate/gate.hpp"
#include "file_transfer/manager/manager.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

// The file-transfer part of a tunnel: the tunnel's transfer engine, made
// with the tunnel and kept for its life, and the gate in front of it in the
// tunnel's dispatch of "control". The "file" and "status" channels that the
// tunnel accepts (the user holds a file-transfer right) go to the engine.
namespace lumora::file_transfer::feature {

class FileTransferPart final : public tunnel::tunnel_connection::FileTransferHandler {
 public:
  // `rights` holds the tunnel's user rights (the two rights forms only);
  // `send` is the tunnel's send on "control".
  FileTransferPart(tunnel::tunnel_connection::Config rights, protocol::ControlSend send,
                   gate::CommandHandlerFactory commands, foundation::io_threads::BlockingPool& pool,
                   foundation::io_threads::ThreadJoiner* threads = nullptr);
  // The tunnel's end: its downloads stop.
  ~FileTransferPart() override;

  void HandleControl(const tunnel::tunnel_connection::Data& envelope, std::string_view raw) override;
  void AttachChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) override;
  void ChannelClosed(std::string_view label) override;

  const std::shared_ptr<manager::Manager>& TransferManager() const { return manager_; }
  gate::Gate& FileTransferGate() { return *gate_; }

 private:
  tunnel::tunnel_connection::Config rights_;
  std::shared_ptr<manager::Manager> manager_;
  std::unique_ptr<gate::Gate> gate_;
};

// The tunnel's `Features::FileTransfer` slot. `commands` makes each
// tunnel's file manager (empty: tunnels have none, and commands are
// dropped). The tunnels' file-system work runs on `pool`, their running
// downloads on threads of `threads`; both outlive every tunnel.
std::function<std::shared_ptr<tunnel::tunnel_connection::FileTransferHandler>(
    tunnel::tunnel_connection::TunnelConnection&)>
Factory(gate::CommandHandlerFactory commands, foundation::io_threads::BlockingPool& pool,
        foundation::io_threads::ThreadJoiner* threads = nullptr);

}  // namespace lumora::file_transfer::feature
