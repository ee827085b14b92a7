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

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

Response Invalid() {
  return Response{.requestId = "", .ok = false, .code = std::string(kCodeInvalidRequest)};
}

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

std::string EncodeResponse(const Response& response) {
  nlohmann::ordered_json j;
  if (!response.requestId.empty()) j["requestId"] = response.requestId;
  j["ok"] = response.ok;
  j["code"] = response.code;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response processLocalAdminRecoveryRequest(std::string_view payload, const ResetHook& reset) {
  const nlohmann::json request = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return Invalid();
  std::string requestId;
  std::string newPassword;
  // Members of another kind make the request malformed; absent ones are empty.
  if (auto it = request.find("requestId"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return Invalid();
    requestId = it->get<std::string>();
  }
  if (auto it = request.find("newPassword"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return Invalid();
    newPassword = it->get<std::string>();
  }
  if (Blank(requestId) || !reset) return Invalid();
  if (Status st = reset(newPassword); !st) {
    return Response{.requestId = requestId, .ok = false, .code = std::string(kCodePasswordPolicy)};
  }
  return Response{.requestId = requestId, .ok = true, .code = std::string(kCodeOk)};
}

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
