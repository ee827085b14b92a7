#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "tunnel/peer/signal.hpp"

// The JSON envelope of every control message of a tunnel, in both
// directions, and the labels of the tunnel's data channels.
namespace lumora::tunnel_connection {

inline constexpr std::string_view kKeyType = "type";
inline constexpr std::string_view kKeyID = "id";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyMode = "mode";
inline constexpr std::string_view kKeySignal = "signal";
inline constexpr std::string_view kKeyMessage = "message";

inline constexpr std::string_view kChannelControl = "control";
inline constexpr std::string_view kChannelFile = "file";
inline constexpr std::string_view kChannelStatus = "status";
inline constexpr std::string_view kChannelCursor = "remote-desktop-cursor-v1";
inline constexpr std::string_view kChannelLocalAdminRecovery = "local-admin-recovery-v1";

// One control message. Every key is left out of the JSON form when empty;
// `message` is any JSON value (left out when null).
struct Data {
  std::string type;
  std::string id;
  std::string name;
  std::string mode;
  std::optional<peer::Signal> signal;
  nlohmann::json message;
};

void to_json(nlohmann::json& j, const Data& d);

// The envelope of one received message, or why it is none (not JSON, not
// an object, or a key of the wrong type).
Result<Data> ParseData(std::string_view bytes);
// The JSON text of an envelope.
std::string DataJSON(const Data& d);

}  // namespace lumora::tunnel_connection
