#include "mediadevices/rtp/packetizer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace lumora::mediadevices::rtp {
namespace {

// A 64-bit counter whose low 16 bits are the sequence number and whose
// upper bits count the wraps.
class CountingSequencer final : public Sequencer {
 public:
  explicit CountingSequencer(std::uint16_t first) : next_(first) {}
  std::uint16_t NextSequenceNumber() override {
    return static_cast<std::uint16_t>(next_.fetch_add(1, std::memory_order_relaxed));
  }
  std::uint64_t RollOverCount() override {
    // The wraps done by the numbers handed out so far.
    const std::uint64_t n = next_.load(std::memory_order_relaxed);
    return n == 0 ? 0 : (n - 1) >> 16;
  }

 private:
  std::atomic<std::uint64_t> next_;
};

constexpr std::size_t kExtensionBlockHeaderSize = 4;
// One element of each: its one-byte header and three bytes.
constexpr std::size_t kAbsSendTimeElementSize = 1 + 3;
constexpr std::size_t kPlayoutDelayElementSize = 1 + 3;
constexpr std::uint8_t kPaddingPacketSize = 255;

bool ValidExtensionID(int id) { return id >= 1 && id <= 14; }

class BasicPacketizer final : public Packetizer {
 public:
  explicit BasicPacketizer(PacketizerOptions o) : o_(std::move(o)), timestamp_(o_.initial_timestamp) {}

  std::vector<Packet> Packetize(std::span<const std::uint8_t> payload, std::uint32_t samples) override {
    std::vector<Packet> packets;
    const std::size_t overhead = kHeaderSize + ExtensionOverhead();
    if (o_.payloader && o_.sequencer && !payload.empty() && o_.mtu > overhead) {
      auto payloads = o_.payloader->Payload(static_cast<std::uint16_t>(o_.mtu - overhead), payload);
      packets.reserve(payloads.size());
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        Packet p;
        p.header.Marker = i + 1 == payloads.size();
        p.header.PayloadType = o_.payload_type;
        p.header.SequenceNumber = o_.sequencer->NextSequenceNumber();
        p.header.Timestamp = timestamp_;
        p.header.SSRC = o_.ssrc;
        p.Payload = std::move(payloads[i]);
        if (playout_delay_id_ != 0) {
          p.header.Extensions.push_back({static_cast<std::uint8_t>(playout_delay_id_), playout_delay_});
        }
        packets.push_back(std::move(p));
      }
      if (abs_send_time_id_ != 0 && !packets.empty()) {
        // The absolute send time is the system's wall clock by definition.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::uint32_t t = AbsSendTime(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        packets.back().header.Extensions.push_back(
            {static_cast<std::uint8_t>(abs_send_time_id_),
             {static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 8),
              static_cast<std::uint8_t>(t)}});
      }
    }
    timestamp_ += samples;
    return packets;
  }

  std::vector<Packet> GeneratePadding(std::uint32_t samples) override {
    std::vector<Packet> packets;
    if (!o_.sequencer) return packets;
    packets.reserve(samples);
    for (std::uint32_t i = 0; i < samples; ++i) {
      Packet p;
      p.header.Padding = true;
      p.header.PayloadType = o_.payload_type;
      p.header.SequenceNumber = o_.sequencer->NextSequenceNumber();
      p.header.Timestamp = timestamp_;
      p.header.SSRC = o_.ssrc;
      p.PaddingSize = kPaddingPacketSize;
      packets.push_back(std::move(p));
    }
    return packets;
  }

  void EnableAbsSendTime(int id) override { abs_send_time_id_ = ValidExtensionID(id) ? id : 0; }

  void EnablePlayoutDelay(int id, std::uint32_t min_ms, std::uint32_t max_ms) override {
    playout_delay_id_ = ValidExtensionID(id) ? id : 0;
    playout_delay_ = PlayoutDelayPayload(min_ms, max_ms);
  }

  void SkipSamples(std::uint32_t samples) override { timestamp_ += samples; }

 private:
  // What the header extensions add to a packet, reserved in every packet:
  // the block's header and the elements, padded to 32-bit words.
  std::size_t ExtensionOverhead() const {
    const std::size_t elements = (abs_send_time_id_ != 0 ? kAbsSendTimeElementSize : 0) +
                                 (playout_delay_id_ != 0 ? kPlayoutDelayElementSize : 0);
    return elements == 0 ? 0 : kExtensionBlockHeaderSize + (elements + 3) / 4 * 4;
  }

  PacketizerOptions o_;
  std::uint32_t timestamp_;
  int abs_send_time_id_ = 0;
  int playout_delay_id_ = 0;
  std::vector<std::uint8_t> playout_delay_;
};

std::uint16_t RandomSequenceStart() {
  std::uint16_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // A seed from the system's clock, when the random source fails.
  return static_cast<std::uint16_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

std::shared_ptr<Sequencer> NewFixedSequencer(std::uint16_t first) {
  return std::make_shared<CountingSequencer>(first);
}

std::shared_ptr<Sequencer> NewRandomSequencer() { return NewFixedSequencer(RandomSequenceStart()); }

std::unique_ptr<Packetizer> NewPacketizer(PacketizerOptions options) {
  return std::make_unique<BasicPacketizer>(std::move(options));
}

std::vector<std::uint8_t> PlayoutDelayPayload(std::uint32_t min_ms, std::uint32_t max_ms) {
  const std::uint32_t lo = std::min(min_ms, kMaxPlayoutDelayMs) / 10;
  const std::uint32_t hi = std::min(max_ms, kMaxPlayoutDelayMs) / 10;
  return {static_cast<std::uint8_t>(lo >> 4), static_cast<std::uint8_t>((lo & 0x0f) << 4 | hi >> 8),
          static_cast<std::uint8_t>(hi)};
}

std::uint32_t AbsSendTime(std::uint64_t unix_nanos) {
  // NTP seconds count from 1900; 6.18 fixed point keeps 6 bits of seconds.
  constexpr std::uint64_t kNtpOffsetSeconds = 2208988800ULL;
  const std::uint64_t seconds = unix_nanos / 1000000000ULL + kNtpOffsetSeconds;
  const std::uint64_t frac = ((unix_nanos % 1000000000ULL) << 18) / 1000000000ULL;
  return static_cast<std::uint32_t>(((seconds & 0x3f) << 18) | frac) & 0xffffff;
}

}  // namespace lumora::mediadevices::rtp
