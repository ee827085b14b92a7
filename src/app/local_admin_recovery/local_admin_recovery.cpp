#include "app/local_admin_recovery/local_admin_recovery.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::app::local_admin_recovery {

namespace {

namespace tc = tunnel::tunnel_connection;
namespace webrtc_stack = tunnel::webrtc_stack;

class Handler final : public tc::RecoveryHandler {
 public:
  explicit Handler(std::weak_ptr<tc::TunnelConnection> tunnel) : tunnel_(std::move(tunnel)) {}

  void AttachChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel) override {
    if (!channel) return;
    // The handler of a channel must not keep the channel alive: the channel
    // owns it.
    std::weak_ptr<webrtc_stack::DataChannel> weak = channel;
    channel->OnMessage([tunnel = tunnel_, weak](webrtc_stack::DataChannelMessage message) {
      const std::shared_ptr<tc::TunnelConnection> t = tunnel.lock();
      if (!t) return;
      // Once per tunnel, whichever channel the message came in on; a second
      // message waits for the first to be answered, then goes unanswered.
      t->RunLocalAdminRecoveryOnce([&] {
        const Response response =
            processLocalAdminRecoveryRequest(message.data, t->Config().ResetLocalAdminPassword);
        if (const std::shared_ptr<webrtc_stack::DataChannel> c = weak.lock()) {
          sendLocalAdminRecoveryResponse(*c, response);
        }
      });
    });
  }

 private:
  const std::weak_ptr<tc::TunnelConnection> tunnel_;
};

}  // namespace

void sendLocalAdminRecoveryResponse(tunnel::webrtc_stack::DataChannel& channel, const Response& response) {
  if (Status st = channel.SendText(EncodeResponse(response)); !st) {
    foundation::logger::Error(kLogResponseFailed, st.error().message());
  }
}

void InstallLocalAdminRecovery(tunnel::tunnel_connection::Features& features) {
  features.LocalAdminRecovery = [](tc::TunnelConnection& tunnel) -> std::shared_ptr<tc::RecoveryHandler> {
    return std::make_shared<Handler>(tunnel.weak_from_this());
  };
}

}  // namespace lumora::app::local_admin_recovery
