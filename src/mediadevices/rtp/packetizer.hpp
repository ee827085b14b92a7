#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mediadevices/rtp/rtp_types.hpp"

namespace lumora::mediadevices::rtp {

// The header extension that tells the receiver how long it may hold a frame
// before showing it: a smallest and a largest delay, 12 bits each, in steps
// of 10 ms.
inline constexpr std::string_view kPlayoutDelayURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The largest delay the extension can carry.
inline constexpr std::uint32_t kMaxPlayoutDelayMs = 4095 * 10;

// Hands out 16-bit sequence numbers in order, wrapping after 65535. Safe for
// use by several tasks at once.
class Sequencer {
 public:
  virtual ~Sequencer() = default;
  virtual std::uint16_t NextSequenceNumber() = 0;
  // How many times the numbers have wrapped from 65535 to 0.
  virtual std::uint64_t RollOverCount() = 0;
};

// A sequencer whose first number is `first`.
std::shared_ptr<Sequencer> NewFixedSequencer(std::uint16_t first);
// A sequencer whose first number is random.
std::shared_ptr<Sequencer> NewRandomSequencer();

// Cuts one encoded frame into RTP payloads of at most `mtu` bytes each.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual std::vector<std::vector<std::uint8_t>> Payload(std::uint16_t mtu,
                                                         std::span<const std::uint8_t> payload) = 0;
};

// Turns encoded frames into RTP packets of one stream.
class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // The packets of one frame, numbered in order, all with the current
  // timestamp and the marker on the last; then the timestamp advances by
  // `samples`.
  virtual std::vector<Packet> Packetize(std::span<const std::uint8_t> payload, std::uint32_t samples) = 0;
  // `samples` padding-only packets (255 bytes of padding each) with the
  // current timestamp; the timestamp does not advance.
  virtual std::vector<Packet> GeneratePadding(std::uint32_t samples) = 0;
  // Adds the absolute send time header extension, under `id`, to the last
  // packet of every later frame.
  virtual void EnableAbsSendTime(int id) = 0;
  // Adds the playout-delay header extension (kPlayoutDelayURI), under `id`,
  // to every packet of every later frame: the receiver is to hold a frame
  // at least `min_ms` and at most `max_ms` (each rounded down to 10 ms, up
  // to kMaxPlayoutDelayMs) before showing it. An id outside 1..14 turns the
  // extension off.
  virtual void EnablePlayoutDelay(int id, std::uint32_t min_ms, std::uint32_t max_ms) = 0;
  // Advances the timestamp by `samples` without sending anything.
  virtual void SkipSamples(std::uint32_t samples) = 0;
};

// Options of NewPacketizer.
struct PacketizerOptions {
  std::uint16_t mtu = 1200;  // the largest packet, header included
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  std::shared_ptr<Payloader> payloader;
  std::shared_ptr<Sequencer> sequencer;  // shared, never copied
  std::uint32_t clock_rate = 0;
  std::uint32_t initial_timestamp = 0;
};

// A packetiser whose packets never exceed `mtu` bytes on the wire. Used by
// one task at a time.
std::unique_ptr<Packetizer> NewPacketizer(PacketizerOptions options);

// The three bytes of the playout-delay extension for these delays (see
// EnablePlayoutDelay).
std::vector<std::uint8_t> PlayoutDelayPayload(std::uint32_t min_ms, std::uint32_t max_ms);

// The 24-bit absolute send time (6.18 fixed-point seconds of the NTP time)
// of a time in nanoseconds since the Unix epoch.
std::uint32_t AbsSendTime(std::uint64_t unix_nanos);

}  // namespace lumora::mediadevices::rtp
