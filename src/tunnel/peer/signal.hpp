#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/types.hpp"

namespace lumora::tunnel::peer {

// The JSON keys and type texts of a negotiation payload.
inline constexpr std::string_view kSignalType = "type";
inline constexpr std::string_view kSignalRenegotiate = "renegotiate";
inline constexpr std::string_view kSignalTransceiverRequest = "transceiverRequest";
inline constexpr std::string_view kSignalCandidate = "candidate";
inline constexpr std::string_view kSignalSdp = "sdp";
inline constexpr std::string_view kCandidateLine = "candidate";
inline constexpr std::string_view kCandidateSdpMid = "sdpMid";
inline constexpr std::string_view kCandidateSdpMLineIndex = "sdpMLineIndex";
inline constexpr std::string_view kCandidateUsernameFragment = "usernameFragment";
inline constexpr std::string_view kTransceiverKind = "kind";

inline constexpr std::string_view kTypeCandidate = "candidate";
inline constexpr std::string_view kTypeRenegotiate = "renegotiate";
inline constexpr std::string_view kTypeTransceiverRequest = "transceiverRequest";

// One negotiation payload. Every key is left out of its JSON form when
// empty (an empty text, false, an empty map, no candidate).
struct Signal {
  std::string type;
  bool renegotiate = false;
  std::map<std::string, std::string> transceiverRequest;
  std::optional<webrtc_stack::IceCandidateInit> candidate;
  std::string sdp;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// JSON forms (nlohmann's conversion functions). from_json takes the keys it
// knows and ignores the rest; a key of the wrong type fails.
void to_json(nlohmann::json& j, const Signal& s);
void from_json(const nlohmann::json& j, Signal& s);

// The payload of a JSON text, or why it is none.
Result<Signal> ParseSignal(std::string_view json_text);
// The JSON text of a payload.
std::string SignalJSON(const Signal& s);

}  // namespace lumora::tunnel::peer
