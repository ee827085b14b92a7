#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mediadevices/rtp/rtp_types.hpp"

namespace lumora::mediadevices::rtp {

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

// The 24-bit absolute send time (6.18 fixed-point seconds of the NTP time)
// of a time in nanoseconds since the Unix epoch.
std::uint32_t AbsSendTime(std::uint64_t unix_nanos);

}  // namespace lumora::mediadevices::rtp
