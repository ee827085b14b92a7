#include "tunnel/webrtc_stack/media.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tunnel/webrtc_stack/detail/state.hpp"

namespace lumora::tunnel::webrtc_stack {

constexpr std::string_view kSenderGone = "the sender was removed from its peer connection";
constexpr std::string_view kNotRtp = "not an RTP packet";
constexpr std::string_view kUnknownPayload = "the RTP payload type is not offered by this sender";

RtpSender::RtpSender(std::shared_ptr<detail::SenderState> state) : state_(std::move(state)) {}
RtpSender::~RtpSender() = default;

MediaKind RtpSender::Kind() const { return state_->kind; }
const std::string& RtpSender::TrackID() const { return state_->track_id; }
const std::string& RtpSender::StreamID() const { return state_->stream_id; }

namespace {

std::optional<std::string> MidOf(const std::weak_ptr<detail::ConnectionState>& connection,
                                 GstWebRTCRTPTransceiver* transceiver) {
  std::optional<std::string> mid;
  std::shared_ptr<detail::ConnectionState> conn = connection.lock();
  if (!conn || transceiver == nullptr) return mid;
  conn->loop->Run([&] {
    gchar* raw = nullptr;
    g_object_get(transceiver, "mid", &raw, nullptr);
    detail::GString owner(raw);
    if (raw != nullptr) mid = raw;
  });
  return mid;
}

// The packet with the connection's next transport-wide sequence number,
// which the estimator records as sent now; the packet as it is when the
// negotiation kept no such extension. On the loop thread, which numbers the
// packets of every sender of the connection in the order they leave.
std::string NumberForTransport(detail::SenderState& st, const std::string& packet) {
  const int id = st.transport_cc_id;
  if (id == 0 || !st.estimator) return packet;
  const std::uint16_t seq = st.estimator->NextSequenceNumber();
  std::optional<std::string> numbered = detail::WithTransportSequenceNumber(packet, id, seq);
  if (!numbered) return packet;
  const auto* b = reinterpret_cast<const std::uint8_t*>(numbered->data());
  const std::uint32_t timestamp =
      (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (b[6] << 8) | b[7];
  const std::uint32_t ssrc = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) | (b[10] << 8) | b[11];
  st.estimator->OnPacketSent(seq, numbered->size(), ssrc, timestamp, detail::SendSideEstimator::Clock::now());
  return *std::move(numbered);
}

}  // namespace

std::optional<std::string> RtpSender::Mid() const {
  return MidOf(state_->connection, state_->transceiver.get());
}

Status RtpSender::PushRtp(std::string_view packet) {
  if (state_->removed) return Fail(std::string(kSenderGone));
  if (packet.size() < 12 || (static_cast<unsigned char>(packet[0]) >> 6) != 2)
    return Fail(std::string(kNotRtp));
  const int payload_type = static_cast<unsigned char>(packet[1]) & 0x7f;
  const RtpCodec* codec = nullptr;
  for (const RtpCodec& c : state_->codecs) {
    if (c.payload_type == payload_type) codec = &c;
  }
  if (codec == nullptr) return Fail(std::string(kUnknownPayload));
  std::shared_ptr<detail::ConnectionState> conn = state_->connection.lock();
  if (!conn) return Fail(std::string(kSenderGone));
  const bool queued = conn->loop->Invoke([st = state_, codec = *codec, data = std::string(packet)] {
    if (st->removed || !st->appsrc) return;
    if (st->payload_type != codec.payload_type) {
      detail::CapsPtr caps(gst_caps_new_empty());
      GstStructure* structure = detail::CodecStructure(codec);
      if (const std::uint32_t ssrc = st->ssrc; ssrc != 0)
        gst_structure_set(structure, "ssrc", G_TYPE_UINT, ssrc, nullptr);
      gst_caps_append_structure(caps.get(), structure);
      g_object_set(st->appsrc.get(), "caps", caps.get(), nullptr);
      st->payload_type = codec.payload_type;
    }
    const std::string stamped = NumberForTransport(*st, data);
    GstBuffer* buffer = gst_buffer_new_memdup(stamped.data(), stamped.size());
    // The source takes the buffer; a full source drops its oldest packets.
    gst_app_src_push_buffer(GST_APP_SRC(st->appsrc.get()), buffer);
  });
  if (!queued) return Fail(std::string(kSenderGone));
  return Ok();
}

RtpTransceiver::RtpTransceiver(std::shared_ptr<detail::TransceiverState> state) : state_(std::move(state)) {}
RtpTransceiver::~RtpTransceiver() = default;

MediaKind RtpTransceiver::Kind() const { return state_->kind; }

std::optional<std::string> RtpTransceiver::Mid() const {
  return MidOf(state_->connection, state_->transceiver.get());
}

TransceiverDirection RtpTransceiver::Direction() const {
  GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (std::shared_ptr<detail::ConnectionState> conn = state_->connection.lock()) {
    conn->loop->Run([&] { g_object_get(state_->transceiver.get(), "direction", &direction, nullptr); });
  }
  switch (direction) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
      return TransceiverDirection::kSendonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
      return TransceiverDirection::kRecvonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
      return TransceiverDirection::kInactive;
    default:
      return TransceiverDirection::kSendrecv;
  }
}

RemoteTrack::RemoteTrack(std::shared_ptr<detail::RemoteTrackState> state) : state_(std::move(state)) {}
RemoteTrack::~RemoteTrack() = default;

MediaKind RemoteTrack::Kind() const { return state_->kind; }
const std::string& RemoteTrack::ID() const { return state_->id; }

void RemoteTrack::OnRtp(std::function<void(std::string)> handler) {
  std::function<void(std::string)> old;
  std::lock_guard lock(state_->mu);
  state_->has_handler = static_cast<bool>(handler);
  old.swap(state_->on_rtp);
  state_->on_rtp = std::move(handler);
}

}  // namespace lumora::tunnel::webrtc_stack
