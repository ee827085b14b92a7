#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The RTP vocabulary of the media pipeline: packets, codec parameters and
// the kinds of media. The peer connection maps these onto its WebRTC stack.
namespace lumora::mediadevices::rtp {

// The kind of media a codec or a track carries.
enum class RTPCodecType { kUnknown, kAudio, kVideo };

// One RTCP feedback mechanism of a codec ("nack", "pli"; "ccm" with "fir").
struct RTCPFeedback {
  std::string Type;
  std::string Parameter;

  friend bool operator==(const RTCPFeedback&, const RTCPFeedback&) = default;
};

// What a codec is, as the session description gives it.
struct RTPCodecCapability {
  std::string MimeType;  // "video/H264"
  std::uint32_t ClockRate = 0;
  std::uint16_t Channels = 0;
  std::string SDPFmtpLine;  // "a=b;c=d"
  std::vector<::lumora::mediadevices::rtp::RTCPFeedback> RTCPFeedback;

  friend bool operator==(const RTPCodecCapability&, const RTPCodecCapability&) = default;
};

// A codec with the payload type it is sent under.
struct RTPCodecParameters : RTPCodecCapability {
  std::uint8_t PayloadType = 0;

  friend bool operator==(const RTPCodecParameters&, const RTPCodecParameters&) = default;
};

// A header extension negotiated for a stream: what it is and the id its
// elements carry.
struct RTPHeaderExtensionParameter {
  std::string URI;
  int ID = 0;

  friend bool operator==(const RTPHeaderExtensionParameter&, const RTPHeaderExtensionParameter&) = default;
};

// One header extension element (RFC 8285 one-byte form).
struct HeaderExtension {
  std::uint8_t ID = 0;                // 1..14
  std::vector<std::uint8_t> Payload;  // 1..16 bytes

  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

// The fixed RTP header (RFC 3550) and its one-byte header extensions.
struct Header {
  std::uint8_t Version = 2;
  bool Padding = false;
  bool Marker = false;
  std::uint8_t PayloadType = 0;
  std::uint16_t SequenceNumber = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
  std::vector<HeaderExtension> Extensions;

  friend bool operator==(const Header&, const Header&) = default;
};

// The size of the fixed header without contributing sources.
inline constexpr std::size_t kHeaderSize = 12;

struct Packet {
  Header header;
  std::vector<std::uint8_t> Payload;
  // Bytes of padding after the payload, the last of which holds the count;
  // 0 means none (header.Padding is set when it is not 0).
  std::uint8_t PaddingSize = 0;

  // The packet's size on the wire.
  std::size_t MarshalSize() const;
  // The packet on the wire.
  std::vector<std::uint8_t> Marshal() const;
  // The header alone, as written before the payload.
  std::vector<std::uint8_t> MarshalHeader() const;
};

}  // namespace lumora::mediadevices::rtp
