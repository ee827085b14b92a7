#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "file_transfer/protocol/control_message.hpp"
#include "foundation/base/result.hpp"

namespace lumora::tunnel::webrtc_stack {
class DataChannel;
}  // namespace lumora::tunnel::webrtc_stack

// Where the device's file-transfer operations go: the status operations
// ("log", "transfer.progress", "transfer.complete", "transfer.error") on the
// browser's "status" channel while it is open, everything else, and every
// status operation that cannot go there, on "control".
namespace lumora::file_transfer::protocol {

// The log line of a failed send, followed by the op and the error text.
inline constexpr std::string_view kLogSendControlError = "file-transfer sendControl error";

// The tunnel's send on "control" (the envelope as one JSON message).
using ControlSend = std::function<Status(const nlohmann::ordered_json& envelope)>;

// A status operation, which prefers the "status" channel.
bool IsStatusOp(std::string_view op);

// Sends `message` in the file-transfer envelope. A status operation goes as
// one text message on `status` when that channel is given and open; when
// the text cannot be encoded it falls through silently, when the send fails
// the failure is logged and it falls through. Everything else, and a fall
// through, goes to `control`, whose failure is logged; nothing is retried
// and nothing is reported to the caller.
void sendControl(const ControlMessage& message,
                 const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& status,
                 const ControlSend& control);

}  // namespace lumora::file_transfer::protocol
