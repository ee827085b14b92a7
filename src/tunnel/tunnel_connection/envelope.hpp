#pragma once

#include <string>
#include <string_view>

#include "tunnel/webrtc_connection/messages.hpp"

// The JSON envelope of every control message of a tunnel, in both
// directions, and the labels of the tunnel's data channels.
namespace lumora::tunnel::tunnel_connection {

// One control message {type, id, name, mode, signal, message}; every key is
// left out of the JSON form when empty. The WebRTC connection owns the type.
using Data = webrtc_connection::Data;
using webrtc_connection::ParseData;

inline constexpr std::string_view kChannelControl = "control";
inline constexpr std::string_view kChannelFile = "file";
inline constexpr std::string_view kChannelStatus = "status";
inline constexpr std::string_view kChannelCursor = "remote-desktop-cursor-v1";
inline constexpr std::string_view kChannelLocalAdminRecovery = "local-admin-recovery-v1";

// The JSON text of an envelope.
std::string DataJSON(const Data& d);

}  // namespace lumora::tunnel::tunnel_connection
