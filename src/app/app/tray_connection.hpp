#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// One native session of this runtime as the tray lists it: a brokered
// WebRTC tunnel, a direct browser session over the runtime's own
// signalling, or a VPN connection in either direction.
namespace lumora::app {

inline constexpr std::string_view kTrayDirectionIncoming = "incoming";
inline constexpr std::string_view kTrayDirectionOutgoing = "outgoing";
inline constexpr std::string_view kTrayKindWebrtc = "webrtc";
inline constexpr std::string_view kTrayKindWebrtcLocal = "webrtc-local";
inline constexpr std::string_view kTrayKindVpn = "vpn";
inline constexpr std::string_view kTrayStateConnecting = "Connecting";
inline constexpr std::string_view kTrayStateConnected = "Connected";

struct TrayConnection {
  // A cloud connection id (above 0), or a negative id for a direct session.
  std::int64_t ID = 0;
  std::string Direction;  // kTrayDirection*
  std::string Kind;       // kTrayKind*
  std::string Peer;       // display name of the other side
  std::string State;      // kTrayState*
  // With Kind, Direction and ID it names one session: a later session that
  // reuses the id has another start. The epoch means "not set".
  std::chrono::system_clock::time_point StartedAt{};

  friend bool operator==(const TrayConnection&, const TrayConnection&) = default;
};

// What disconnecting one listed session did: whether something stopped,
// and the error of the attempt (both can be set).
struct TrayDisconnectResult {
  bool stopped = false;
  Status err;
};

}  // namespace lumora::app
