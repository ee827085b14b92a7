#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "mediadevices/codec/codec.hpp"
#include "mediadevices/frames/release.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/rtp/rtp_types.hpp"

// Media tracks: the unit the media pipeline hands to the WebRTC stack. A
// track is one capture source whose frames are fanned out through a
// broadcaster and, for every peer connection that sends it, encoded by an
// encoder of that binding's own and packetised into RTP.
namespace lumora::mediadevices::track {

enum class MediaDeviceType : int { VideoInput = 1, AudioInput = 2, AudioOutput = 3 };

// A capture source: every capture driver is one.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Close() = 0;
  virtual std::string ID() = 0;
};

// A source that is also a video reader.
class VideoSource : public Source, public frames::video::Reader {};

// One encoded frame and the RTP clock ticks it advances the stream.
struct EncodedBuffer {
  std::vector<std::uint8_t> Data;
  std::uint32_t Samples = 0;
};

struct EncodedReadResult {
  EncodedBuffer buffer;
  frames::ReleaseFunc release;
  Status err;
};

class EncodedReadCloser {
 public:
  virtual ~EncodedReadCloser() = default;
  virtual Status Close() = 0;
  virtual std::shared_ptr<codec::EncoderController> Controller() = 0;
  virtual EncodedReadResult Read() = 0;
};

struct RTPReadResult {
  std::vector<rtp::Packet> packets;
  frames::ReleaseFunc release;
  Status err;
};

class RTPReadCloser {
 public:
  virtual ~RTPReadCloser() = default;
  virtual Status Close() = 0;
  virtual std::shared_ptr<codec::EncoderController> Controller() = 0;
  virtual RTPReadResult Read() = 0;
  // The header extensions the receiver of the packets understands, given
  // before the first Read: the reader writes those it has a use for into
  // its packets. None by default.
  virtual void UseHeaderExtensions(const std::vector<rtp::RTPHeaderExtensionParameter>& /*extensions*/) {}
};

// The encoded frames as one byte stream; frame boundaries are not marked.
class EncodedIOReadCloser {
 public:
  virtual ~EncodedIOReadCloser() = default;
  virtual Status Close() = 0;
  virtual std::shared_ptr<codec::EncoderController> Controller() = 0;
  // Copies as many bytes as fit into `destination` and returns their count.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> destination) = 0;
};

// ---- the binding context, given by the WebRTC stack ----

// What the end of a stream reads as (an RTCP reader that was closed).
inline constexpr std::string_view kErrEOF = "EOF";

// Attributes that travel with an RTCP read.
using Attributes = std::map<std::string, std::string>;

// Where a binding writes its RTP packets.
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  // Writes one packet; the count of bytes written.
  virtual Result<std::size_t> WriteRTP(const rtp::Header& header, std::span<const std::uint8_t> payload) = 0;
};

struct RTCPRead {
  std::size_t count = 0;
  Attributes attributes;
};

// The RTCP a binding receives: each read gives one compound packet. Reads
// block until one arrives; once the reader is closed they fail with kErrEOF.
class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  virtual Result<RTCPRead> Read(std::span<std::uint8_t> buffer, const Attributes& attributes) = 0;
};

// One peer connection that starts or stops sending a track.
class TrackLocalContext {
 public:
  virtual ~TrackLocalContext() = default;
  virtual std::string ID() const = 0;
  // The codecs negotiated for this sender, in order of preference.
  virtual std::vector<rtp::RTPCodecParameters> CodecParameters() const = 0;
  virtual std::uint32_t SSRC() const = 0;
  // The RTP header extensions negotiated for this sender; none by default.
  virtual std::vector<rtp::RTPHeaderExtensionParameter> HeaderExtensions() const { return {}; }
  virtual std::shared_ptr<TrackLocalWriter> WriteStream() const = 0;
  virtual std::shared_ptr<mediadevices::track::RTCPReader> RTCPReader() const = 0;
  // Where the binding's writer and RTCP reader run: threads that outlive
  // the unbind (the RTCP read ends only when this context is closed) and
  // may end the track on their own, so the context's owner joins them.
  virtual foundation::io_threads::ThreadJoiner& Threads() const = 0;
};

// ---- tracks ----

// The largest RTP packet a binding produces, and the RTCP read buffer.
inline constexpr std::uint16_t rtpOutboundMTU = 1200;
inline constexpr std::size_t rtcpInboundMTU = 1500;

class Track {
 public:
  virtual ~Track() = default;
  // Called when a peer connection starts sending the track: builds an
  // encoder for the first offered codec that can be served, starts the
  // binding's writer (and, when the encoder can force key frames, its RTCP
  // reader) and returns that codec.
  virtual Result<rtp::RTPCodecParameters> Bind(const std::shared_ptr<TrackLocalContext>& context) = 0;
  // The source's Close; does not unbind.
  virtual Status Close() = 0;
  // The controller of the encoder of the latest successful bind, or null.
  virtual std::shared_ptr<codec::EncoderController> EncoderController() = 0;
  virtual std::string ID() = 0;
  virtual rtp::RTPCodecType Kind() const = 0;
  virtual Result<std::shared_ptr<EncodedIOReadCloser>> NewEncodedIOReader(const std::string& codecName) = 0;
  virtual Result<std::shared_ptr<EncodedReadCloser>> NewEncodedReader(const std::string& codecName) = 0;
  virtual Result<std::shared_ptr<RTPReadCloser>> NewRTPReader(const std::string& codecName,
                                                              std::uint32_t ssrc, std::uint16_t mtu) = 0;
  // Sets the handler that runs, once in the life of the track, with the
  // error that ended it; at once when the track has already ended.
  virtual void OnEnded(std::function<void(const Error&)> handler) = 0;
  // Always empty.
  virtual std::string RID() = 0;
  // A fresh random UUID on every call.
  virtual std::string StreamID() = 0;
  // Called when the peer connection stops sending the track: stops the
  // binding's writer and waits for it (up to one encoded frame). Must not be
  // called from that writer. Always succeeds.
  virtual Status Unbind(const std::shared_ptr<TrackLocalContext>& context) = 0;
};

// A random (version 4) UUID in its 36-character text form.
std::string NewUUID();

}  // namespace lumora::mediadevices::track
