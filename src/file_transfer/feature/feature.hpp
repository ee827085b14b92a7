#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "file_transfer/gate/gate.hpp"
#include "file_transfer/manager/manager.hpp"
#include "foundation/io_threads/serial_queue.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

// The file-transfer part of a tunnel: the tunnel's transfer engine, made
// with the tunnel and kept for its life, and the gate in front of it. The
// tunnel's dispatch of "control" hands each message to the part's serial
// queue on the blocking pool, where the gate, the file manager and the
// engine handle it, one at a time and in order (so the replies keep the
// order of the requests, and no file-system work holds up "control"). The
// "file" and "status" channels that the tunnel accepts (the user holds a
// file-transfer right) go to the engine.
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

  // The gate's types: "file-transfer", "start-file-transfer" and "command".
  void RegisterControlTypes(tunnel::tunnel_connection::ControlRoutes& routes) override;
  void HandleControl(const tunnel::tunnel_connection::Data& envelope, std::string_view raw) override;
  void AttachChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) override;
  void ChannelClosed(std::string_view label) override;

  const std::shared_ptr<manager::Manager>& TransferManager() const { return manager_; }
  gate::Gate& FileTransferGate() { return *gate_; }
  // Blocks until the messages handed over so far have been handled (tests).
  void Drain();

 private:
  // Shared with the gate and the queued work, which may outlive the part.
  std::shared_ptr<const tunnel::tunnel_connection::Config> rights_;
  std::shared_ptr<manager::Manager> manager_;
  std::shared_ptr<gate::Gate> gate_;
  std::shared_ptr<foundation::io_threads::SerialQueue> queue_;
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
