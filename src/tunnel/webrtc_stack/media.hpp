#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// The media side of a peer connection, as narrow as the media pipeline needs
// it: a sender is one RTP source feeding one transceiver, and replacing a
// track means another source pushes into the same sender.
namespace lumora::webrtc_stack {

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

}  // namespace lumora::webrtc_stack
