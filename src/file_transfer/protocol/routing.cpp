#include "file_transfer/protocol/routing.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::protocol {

bool IsStatusOp(std::string_view op) {
  return op == kOpLog || op == kOpTransferProgress || op == kOpTransferComplete || op == kOpTransferError;
}

void sendControl(const ControlMessage& message,
                 const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& status,
                 const ControlSend& control) {
  const nlohmann::ordered_json envelope = Envelope(message);
  if (IsStatusOp(message.Op) && status &&
      status->ReadyState() == tunnel::webrtc_stack::DataChannelState::kOpen) {
    std::string text;
    bool encoded = true;
    try {
      text = envelope.dump();
    } catch (const nlohmann::json::exception&) {
      encoded = false;
    }
    if (encoded) {
      Status sent = status->SendText(text);
      if (sent) return;
      foundation::logger::Error(kLogSendControlError, message.Op, sent.error().message());
    }
  }
  if (!control) return;
  if (Status sent = control(envelope); !sent)
    foundation::logger::Error(kLogSendControlError, message.Op, sent.error().message());
}

}  // namespace lumora::file_transfer::protocol
