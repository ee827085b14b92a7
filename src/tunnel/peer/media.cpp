#include "tunnel/peer/media.hpp"

#include <utility>

namespace lumora::tunnel::peer {

bool TransferRTPContinuity(const std::shared_ptr<Track>& old_track, const std::shared_ptr<Track>& new_track) {
  if (!old_track || !new_track || old_track->Kind() != new_track->Kind()) return false;
  return new_track->ContinueRtpFrom(*old_track);
}

webrtc_stack::RtpCodec H264Codec() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          125};
}

CodecSelector CodecSelector::WithVideoEncoders(std::vector<std::shared_ptr<const EncoderBuilder>> builders) {
  CodecSelector s;
  s.video_ = std::move(builders);
  return s;
}

void CodecSelector::Populate(webrtc_stack::MediaEngine& engine) const {
  for (const auto& b : video_) engine.RegisterVideoCodec(b->RTPCodec());
  for (const auto& b : audio_) engine.RegisterAudioCodec(b->RTPCodec());
}

}  // namespace lumora::tunnel::peer
