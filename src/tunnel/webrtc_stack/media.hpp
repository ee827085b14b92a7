#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// The media side of a peer connection, as narrow as the media pipeline needs
// it: a sender is one RTP source feeding one transceiver, and replacing a
// track means another source pushes into the same sender.
namespace lumora::tunnel::webrtc_stack {

namespace detail {
struct SenderState;
struct TransceiverState;
struct RemoteTrackState;
}  // namespace detail

// The sending side of one transceiver: RTP packets pushed here leave on it.
class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<detail::SenderState> state);
  ~RtpSender();
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

  MediaKind Kind() const;
  // The identifiers the sender was made with.
  const std::string& TrackID() const;
  const std::string& StreamID() const;
  // The media id of the sender's transceiver, once negotiated.
  std::optional<std::string> Mid() const;

  // Queues one RTP packet of a codec this sender offers (its payload type
  // among the engine's codecs of the kind). Refused once the sender was
  // removed from its connection or the connection closed.
  Status PushRtp(std::string_view packet);

  // ---- what a media track bound to this sender needs (sender_binding.cpp) ----

  // The SSRC of this sender's stream, drawn once at the first call. From then
  // on the caps of the sender's source carry it, so the packets pushed must
  // carry it too.
  std::uint32_t SSRC();

  struct Negotiation {
    // The last negotiation lets this sender send.
    bool sending = false;
    // The sender's codecs whose payload types both the local and the remote
    // description of its media line kept, in the engine's order.
    std::vector<RtpCodec> codecs;
    // The engine's header extensions of the sender's kind that both
    // descriptions of its media line name, with the id of the remote one
    // (the id the receiver reads), in the engine's order.
    std::vector<RtpHeaderExtension> header_extensions;
  };
  // The state of the last completed negotiation.
  Negotiation Negotiated() const;
  // Runs on the connection's event executor each time an answer has been
  // applied; an empty function stops that.
  void OnNegotiated(std::function<void()> handler);
  // Sets the direction of the sender's transceiver (for a later offer).
  Status SetDirection(TransceiverDirection direction);
  // Receives every compound RTCP packet that arrives in the RTP session of
  // this sender's media line (bundled lines share one), before the session
  // handles it. Runs on a stack thread: it must copy and return at once.
  // Fails before the media line was negotiated. An empty function stops it.
  Status OnRtcp(std::function<void(std::string_view)> handler);
  // Where a track bound to this sender runs its writer and RTCP reader: the
  // media loop's joiner, which outlives the sender.
  foundation::io_threads::ThreadJoiner& Threads() const;

 private:
  friend class PeerConnection;
  std::shared_ptr<detail::SenderState> state_;
};

// One transceiver: a media line with its direction.
class RtpTransceiver {
 public:
  explicit RtpTransceiver(std::shared_ptr<detail::TransceiverState> state);
  ~RtpTransceiver();
  RtpTransceiver(const RtpTransceiver&) = delete;
  RtpTransceiver& operator=(const RtpTransceiver&) = delete;

  MediaKind Kind() const;
  // The media id, once negotiated.
  std::optional<std::string> Mid() const;
  TransceiverDirection Direction() const;

 private:
  std::shared_ptr<detail::TransceiverState> state_;
};

// The other side's media track, as it arrives on one transceiver. The
// packet handler runs on the connection's event executor.
class RemoteTrack {
 public:
  explicit RemoteTrack(std::shared_ptr<detail::RemoteTrackState> state);
  ~RemoteTrack();
  RemoteTrack(const RemoteTrack&) = delete;
  RemoteTrack& operator=(const RemoteTrack&) = delete;

  MediaKind Kind() const;
  const std::string& ID() const;
  // Receives every RTP packet of the track; an empty function stops that.
  void OnRtp(std::function<void(std::string)> handler);
  // Asks the sender for a key frame: the RTP session sends a full intra
  // request or a picture loss indication (sender_binding.cpp).
  Status RequestKeyFrame();

 private:
  std::shared_ptr<detail::RemoteTrackState> state_;
};

// The receiving side of one transceiver.
class RtpReceiver {
 public:
  RtpReceiver(MediaKind kind, std::shared_ptr<RemoteTrack> track) : kind_(kind), track_(std::move(track)) {}
  MediaKind Kind() const { return kind_; }
  // The track received on it; null until media arrived.
  const std::shared_ptr<RemoteTrack>& Track() const { return track_; }

 private:
  MediaKind kind_;
  std::shared_ptr<RemoteTrack> track_;
};

}  // namespace lumora::tunnel::webrtc_stack
