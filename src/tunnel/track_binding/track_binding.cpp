#include "tunnel/track_binding/track_binding.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/logger/logger.hpp"
#include "mediadevices/rtp/continuity.hpp"
#include "mediadevices/track/rtcp.hpp"

namespace lumora::tunnel::track_binding {

rtp::RTPCodecParameters ToCodecParameters(const webrtc_stack::RtpCodec& codec) {
  rtp::RTPCodecParameters p;
  p.MimeType = codec.mime_type;
  p.ClockRate = codec.clock_rate;
  p.Channels = codec.channels;
  p.SDPFmtpLine = codec.sdp_fmtp_line;
  p.PayloadType = codec.payload_type;
  return p;
}

// ---- the binding context ----

class SenderContext::Writer final : public mediadevices::track::TrackLocalWriter {
 public:
  explicit Writer(std::shared_ptr<webrtc_stack::RtpSender> sender) : sender_(std::move(sender)) {}
  Result<std::size_t> WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) override {
    rtp::Packet p;
    p.header = header;
    p.Payload.assign(payload.begin(), payload.end());
    const std::vector<std::uint8_t> bytes = p.Marshal();
    // The sender's source stamps each buffer with the running time.
    LUMORA_TRY(sender_->PushRtp(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return bytes.size();
  }

 private:
  std::shared_ptr<webrtc_stack::RtpSender> sender_;
};

class SenderContext::Rtcp final : public mediadevices::track::RTCPReader {
 public:
  Rtcp() : queue_(kRtcpQueueSize, foundation::bounded_queue::Overflow::kDropOldest) {}
  Result<mediadevices::track::RTCPRead> Read(std::span<std::uint8_t> buffer,
                                             const mediadevices::track::Attributes& /*attributes*/) override {
    std::optional<std::vector<std::uint8_t>> p = queue_.Pop();
    if (!p) return Fail(std::string(mediadevices::track::kErrEOF));
    const std::size_t n = std::min(p->size(), buffer.size());
    std::memcpy(buffer.data(), p->data(), n);
    return mediadevices::track::RTCPRead{n, {}};
  }
  void Push(std::vector<std::uint8_t> p) { (void)queue_.TryPush(std::move(p)); }
  void Close() { queue_.Close(); }

 private:
  foundation::bounded_queue::BoundedQueue<std::vector<std::uint8_t>> queue_;
};

SenderContext::SenderContext(std::shared_ptr<webrtc_stack::RtpSender> sender,
                             std::vector<rtp::RTPCodecParameters> codecs,
                             std::vector<rtp::RTPHeaderExtensionParameter> extensions)
    : id_(mediadevices::track::NewUUID()),
      codecs_(std::move(codecs)),
      extensions_(std::move(extensions)),
      ssrc_(sender->SSRC()),
      threads_(sender->Threads()),
      writer_(std::make_shared<Writer>(sender)),
      rtcp_(std::make_shared<Rtcp>()) {}

SenderContext::~SenderContext() { Close(); }

std::shared_ptr<mediadevices::track::TrackLocalWriter> SenderContext::WriteStream() const { return writer_; }
std::shared_ptr<mediadevices::track::RTCPReader> SenderContext::RTCPReader() const { return rtcp_; }

void SenderContext::OfferRtcp(std::string_view compound) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(compound.data()),
                                      compound.size());
  Result<std::vector<mediadevices::track::rtcp::Packet>> packets =
      mediadevices::track::rtcp::Unmarshal(bytes);
  if (!packets) {
    // The track reports what it cannot parse.
    rtcp_->Push(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return;
  }
  for (const mediadevices::track::rtcp::Packet& p : *packets) {
    if (std::find(p.destinations.begin(), p.destinations.end(), ssrc_) != p.destinations.end()) {
      rtcp_->Push(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      return;
    }
  }
}

void SenderContext::Close() { rtcp_->Close(); }

// ---- the track ----

BoundTrack::BoundTrack(std::shared_ptr<mediadevices::track::Track> track)
    : track_(std::move(track)), id_(track_->ID()) {}

BoundTrack::~BoundTrack() {
  std::lock_guard lock(mu_);
  UnbindLocked();
}

webrtc_stack::MediaKind BoundTrack::Kind() const {
  switch (track_->Kind()) {
    case rtp::RTPCodecType::kVideo:
      return webrtc_stack::MediaKind::kVideo;
    case rtp::RTPCodecType::kAudio:
      return webrtc_stack::MediaKind::kAudio;
    case rtp::RTPCodecType::kUnknown:
      break;
  }
  return webrtc_stack::MediaKind::kUnknown;
}

bool BoundTrack::Bound() const {
  std::lock_guard lock(mu_);
  return context_ != nullptr;
}

void BoundTrack::UnbindLocked() {
  if (sender_) {
    sender_->OnNegotiated({});
    (void)sender_->OnRtcp({});
  }
  if (context_) {
    (void)track_->Unbind(context_);
    context_->Close();
    context_.reset();
  }
  sender_.reset();
}

Status BoundTrack::SetSender(std::shared_ptr<webrtc_stack::RtpSender> sender) {
  {
    std::lock_guard lock(mu_);
    if (sender == sender_) return Ok();
    UnbindLocked();
    if (!sender) return Ok();
    if (sender->Kind() != Kind()) return Fail("the sender carries another kind of media than the track");
    // The device only sends; the other side's answer keeps it that way.
    LUMORA_TRY(sender->SetDirection(webrtc_stack::TransceiverDirection::kSendonly));
    sender_ = sender;
    sender->OnNegotiated([weak = weak_from_this(), s = std::weak_ptr<webrtc_stack::RtpSender>(sender)] {
      std::shared_ptr<BoundTrack> self = weak.lock();
      std::shared_ptr<webrtc_stack::RtpSender> current = s.lock();
      if (self && current) self->TryBind(current);
    });
  }
  // A sender that is already negotiated (a replacement) is bound at once.
  TryBind(sender);
  return Ok();
}

void BoundTrack::TryBind(const std::shared_ptr<webrtc_stack::RtpSender>& sender) {
  std::lock_guard lock(mu_);
  if (sender != sender_ || context_) return;
  webrtc_stack::RtpSender::Negotiation n = sender->Negotiated();
  if (!n.sending) return;
  std::vector<rtp::RTPCodecParameters> codecs;
  for (const webrtc_stack::RtpCodec& c : n.codecs) codecs.push_back(ToCodecParameters(c));
  std::vector<rtp::RTPHeaderExtensionParameter> extensions;
  for (const webrtc_stack::RtpHeaderExtension& e : n.header_extensions) extensions.push_back({e.uri, e.id});
  auto context = std::make_shared<SenderContext>(sender, std::move(codecs), std::move(extensions));
  if (Status hooked =
          sender->OnRtcp([weak = std::weak_ptr<SenderContext>(context)](std::string_view compound) {
            if (auto c = weak.lock()) c->OfferRtcp(compound);
          });
      !hooked) {
    foundation::logger::Error("track", id_, "receives no key-frame requests:", hooked.error().message());
  }
  Result<rtp::RTPCodecParameters> bound = track_->Bind(context);
  if (!bound) {
    (void)sender->OnRtcp({});
    foundation::logger::Error("track", id_, "could not be bound:", bound.error().message());
    return;
  }
  foundation::logger::Debugf("track {} bound: {} payload type {} ssrc {}", id_, bound->MimeType,
                             static_cast<int>(bound->PayloadType), context->SSRC());
  context_ = std::move(context);
}

bool BoundTrack::ContinueRtpFrom(const peer::Track& previous) {
  const auto* prev = dynamic_cast<const BoundTrack*>(&previous);
  if (prev == nullptr) return false;
  return mediadevices::rtp::TransferRTPContinuity(prev->track_, track_);
}

void BoundTrack::Close() {
  {
    std::lock_guard lock(mu_);
    UnbindLocked();
  }
  (void)track_->Close();
}

}  // namespace lumora::tunnel::track_binding
