#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/result.hpp"
#include "mediadevices/track/track.hpp"
#include "tunnel/peer/media.hpp"
#include "tunnel/webrtc_stack/media.hpp"

// Binds a media track of the pipeline to the RTP sender the peer gives it.
// The WebRTC stack never calls back into a track, so the adapter builds the
// track's binding context itself: it binds the track once an answer has been
// applied that lets the sender send, with the payload types the answer kept,
// the header extensions it kept, the sender's SSRC, a write stream into the
// sender and the compound RTCP of
// the sender's RTP session (so that every picture-loss indication or
// full-intra request reaches the encoder), and unbinds it when the peer takes
// the sender away. Replacing a track needs nothing of the stack: the new
// track's packets go into the same sender.
namespace lumora::tunnel::track_binding {

namespace rtp = mediadevices::rtp;

// The RTCP packets kept for a binding that does not read them fast enough.
inline constexpr std::size_t kRtcpQueueSize = 64;

class SenderContext;

class BoundTrack final : public peer::Track, public std::enable_shared_from_this<BoundTrack> {
 public:
  explicit BoundTrack(std::shared_ptr<mediadevices::track::Track> track);
  ~BoundTrack() override;

  std::string ID() const override { return id_; }
  webrtc_stack::MediaKind Kind() const override;
  // Unbinds from the current sender (waiting for its writer), then makes
  // the sender send-only and binds as soon as its negotiation allows.
  Status SetSender(std::shared_ptr<webrtc_stack::RtpSender> sender) override;
  // Carries the RTP numbering of `previous` (a BoundTrack) over.
  bool ContinueRtpFrom(const peer::Track& previous) override;
  // Unbinds and closes the track.
  void Close() override;

  const std::shared_ptr<mediadevices::track::Track>& Media() const { return track_; }
  // True while the track is bound to a sender.
  bool Bound() const;

 private:
  void TryBind(const std::shared_ptr<webrtc_stack::RtpSender>& sender);
  void UnbindLocked();

  const std::shared_ptr<mediadevices::track::Track> track_;
  const std::string id_;
  mutable std::mutex mu_;                            // serialises binds and unbinds
  std::shared_ptr<webrtc_stack::RtpSender> sender_;  // guarded by mu_
  std::shared_ptr<SenderContext> context_;           // guarded by mu_; set while bound
};

// The binding context of one track on one sender.
class SenderContext final : public mediadevices::track::TrackLocalContext {
 public:
  SenderContext(std::shared_ptr<webrtc_stack::RtpSender> sender, std::vector<rtp::RTPCodecParameters> codecs,
                std::vector<rtp::RTPHeaderExtensionParameter> extensions = {});
  ~SenderContext() override;

  std::string ID() const override { return id_; }
  std::vector<rtp::RTPCodecParameters> CodecParameters() const override { return codecs_; }
  std::uint32_t SSRC() const override { return ssrc_; }
  std::vector<rtp::RTPHeaderExtensionParameter> HeaderExtensions() const override { return extensions_; }
  std::shared_ptr<mediadevices::track::TrackLocalWriter> WriteStream() const override;
  std::shared_ptr<mediadevices::track::RTCPReader> RTCPReader() const override;
  foundation::io_threads::ThreadJoiner& Threads() const override { return threads_; }

  // Hands one compound RTCP packet of the session to the binding when one
  // of its packets is about this sender's SSRC. Never blocks.
  void OfferRtcp(std::string_view compound);
  // Ends the RTCP stream (its reader then reads the end of stream).
  void Close();

 private:
  class Writer;
  class Rtcp;
  const std::string id_;
  const std::vector<rtp::RTPCodecParameters> codecs_;
  const std::vector<rtp::RTPHeaderExtensionParameter> extensions_;
  const std::uint32_t ssrc_;
  foundation::io_threads::ThreadJoiner& threads_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Rtcp> rtcp_;
};

// The pipeline's codec parameters of a codec the stack negotiated.
rtp::RTPCodecParameters ToCodecParameters(const webrtc_stack::RtpCodec& codec);

}  // namespace lumora::tunnel::track_binding
