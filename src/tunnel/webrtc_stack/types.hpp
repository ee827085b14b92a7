#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// The records and enumerations of the WebRTC stack, with the standard names
// of their values. Nothing here depends on the stack's own headers.
namespace lumora::tunnel::webrtc_stack {

// The largest message this side can receive whole. The stack's receiver
// hands out a message larger than about 64 KiB in fragments, without a mark of
// where the message ends, so this is what every local description
// advertises ("a=max-message-size"). The stack applies the smaller of the
// local and the remote value to its own sends as well.
inline constexpr std::size_t kMaxMessageSize = 65536;

enum class SdpType { kUnknown, kOffer, kPranswer, kAnswer, kRollback };
// "offer", "pranswer", "answer", "rollback"; "unknown" for anything else.
std::string_view ToString(SdpType type);
// The type of one of the four names; kUnknown for any other text.
SdpType SdpTypeFromString(std::string_view name);

struct SessionDescription {
  SdpType type = SdpType::kUnknown;
  std::string sdp;
};

// One ICE candidate in the standard candidate-initialisation form.
struct IceCandidateInit {
  std::string candidate;  // the candidate line, "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

enum class IceConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
enum class IceGatheringState { kNew, kGathering, kComplete };
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed
};
enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

std::string_view ToString(IceConnectionState state);  // "new", "checking", ...
std::string_view ToString(IceGatheringState state);   // "new", "gathering", "complete"
std::string_view ToString(PeerConnectionState state);
std::string_view ToString(SignalingState state);  // "stable", "have-local-offer", ...
std::string_view ToString(DataChannelState state);

enum class MediaKind { kUnknown, kAudio, kVideo };
// "audio", "video"; "unknown" for anything else.
std::string_view ToString(MediaKind kind);
// The kind of "audio" or "video"; kUnknown for any other text.
MediaKind MediaKindFromString(std::string_view name);

enum class TransceiverDirection { kSendrecv, kSendonly, kRecvonly, kInactive };

enum class IceCredentialType { kPassword, kOauth };
enum class IceTransportPolicy { kAll, kRelay };
// kDefault is the policy this stack works best with: every m-line bundled.
enum class BundlePolicy { kDefault, kBalanced, kMaxCompat, kMaxBundle };
enum class RtcpMuxPolicy { kRequire, kNegotiate };
enum class SdpSemantics { kUnifiedPlan, kPlanB, kUnifiedPlanWithFallback };

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:...".
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a secret: never logged
  IceCredentialType credential_type = IceCredentialType::kPassword;
};

// The peer-connection configuration. The stack runs one STUN server (the
// first STUN URL) and any number of TURN servers. It always multiplexes
// RTCP, has no peer identity, makes its own certificate and uses unified
// plan; a configuration that asks for anything else is refused.
struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::kAll;
  BundlePolicy bundle_policy = BundlePolicy::kDefault;
  RtcpMuxPolicy rtcp_mux_policy = RtcpMuxPolicy::kRequire;
  std::string peer_identity;              // must stay empty
  std::vector<std::string> certificates;  // PEM; must stay empty
  std::uint8_t ice_candidate_pool_size = 0;
  SdpSemantics sdp_semantics = SdpSemantics::kUnifiedPlan;
  // An application m-line is offered only once a data channel exists.
  bool always_negotiate_data_channels = false;
};

// Data-channel options; an absent value takes the stack's default.
struct DataChannelInit {
  std::optional<bool> ordered;
  std::optional<std::uint16_t> max_packet_life_time;  // ms
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::string> protocol;
  std::optional<bool> negotiated;
  std::optional<std::uint16_t> id;
};

struct OfferOptions {
  bool voice_activity_detection = false;
  bool ice_restart = false;
};

struct AnswerOptions {
  bool voice_activity_detection = false;
};

struct RtpTransceiverInit {
  TransceiverDirection direction = TransceiverDirection::kSendrecv;
};

// One RTP codec as it is offered.
struct RtpCodec {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;  // "a=b;c=d"
  std::uint8_t payload_type = 0;
};

// One RTP header extension: its URI and the id (1..14, the one-byte form)
// its elements carry.
struct RtpHeaderExtension {
  std::string uri;
  int id = 0;

  friend bool operator==(const RtpHeaderExtension&, const RtpHeaderExtension&) = default;
};

// The codecs offered by a peer connection, per kind, in order of preference,
// and the header extensions offered with the video codecs.
struct MediaEngine {
  std::vector<RtpCodec> video_codecs;
  std::vector<RtpCodec> audio_codecs;
  std::vector<RtpHeaderExtension> video_header_extensions;

  void RegisterVideoCodec(RtpCodec codec) { video_codecs.push_back(std::move(codec)); }
  void RegisterAudioCodec(RtpCodec codec) { audio_codecs.push_back(std::move(codec)); }
  // Offers the extension on every video media line, under the next id.
  void RegisterVideoHeaderExtension(std::string uri) {
    const int id = static_cast<int>(video_header_extensions.size()) + 1;
    video_header_extensions.push_back({std::move(uri), id});
  }
};

// The statistics report: one record per statistics object, by its id; each
// record is its fields in text form ("type" among them).
using StatsReport = std::map<std::string, std::map<std::string, std::string>>;

// How long a blocking call waits for the stack before it gives up.
inline constexpr std::chrono::seconds kOperationTimeout{10};

}  // namespace lumora::tunnel::webrtc_stack
