#pragma once

// Transport-wide congestion control on the sending side: the transport-wide
// sequence number that every RTP packet of a connection carries in a header
// extension, the receiver's feedback about those packets (RTCP transport
// feedback), and the estimate of the bit rate the link carries that the
// connection reports as its candidate pair's available outgoing bit rate.
// Pure code without the stack's headers. Private to webrtc_stack.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::tunnel::webrtc_stack::detail {

// The header extension that carries the transport-wide sequence number.
inline constexpr std::string_view kTransportCcExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The identifier the offers give it when no other extension holds it.
inline constexpr int kTransportCcExtensionId = 3;

// The packet with the transport-wide sequence number `seq` under extension
// `id` (1..14): added to its one-byte or two-byte extension block, or in a
// new one-byte block when it has none; an element with that id already
// there gets the number. None when the bytes are not an RTP packet or carry
// an extension block of another kind.
std::optional<std::string> WithTransportSequenceNumber(std::string_view packet, int id, std::uint16_t seq);

// One transport feedback packet (RTCP RTPFB, FMT 15).
struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  // The 24-bit reference time, in units of 64 ms, as sent.
  std::uint32_t reference_time = 0;
  std::uint8_t feedback_count = 0;
  struct Status {
    std::uint16_t sequence = 0;
    bool received = false;
    // Arrival time of a received packet on the receiver's clock, relative
    // to the reference time, in microseconds (250 us steps).
    std::int64_t arrival_us = 0;
  };
  // One per packet the feedback covers, from the base sequence number on.
  std::vector<Status> packets;
};

// The transport feedback packets of one compound RTCP packet, in order;
// the other packets are skipped, and so is a feedback packet that does not
// parse. Stops at the first packet whose length does not fit.
std::vector<TransportFeedback> ParseTransportFeedback(std::span<const std::uint8_t> compound);

// The estimate of what the link between this side and the receiver carries,
// made from the transport feedback about the packets this side sent.
//
// Video leaves in bursts: every packet of a frame is sent at once. Where the
// link is slower than the sender, it spreads a burst out, and the receiver
// sees the packets arrive at the link's rate; where it is faster, they
// arrive about as closely as they left. So each frame of at least three
// received packets gives one sample: the bytes after its first received
// packet over the time from the first to the last arrival (at least the
// time they took to leave, and at least one step of the feedback clock).
// A sample of a frame the link did not spread out is a lower bound of what
// the link carries, which is all the estimate needs: it tells a good link
// from a poor one by what the link carries, not by what the sender had to
// send. The link's rate is the upper quartile of the samples of the last
// two seconds (a busy receiver or sender spreads frames out too, which only
// ever lowers a sample); with fewer than three samples (a still or nearly
// still screen sends few packets and small frames) the last rate stands.
//
// The estimate is that rate less the share of packets lost in the last two
// seconds; when more than a tenth is lost, it is at most what arrived in
// that time, less half the lost share (the link drops what it is given).
// Loss counts only with at least twenty packets the feedback reported on; a
// packet that no feedback covers a second after it left is given up (its
// frame is looked at without it) but not counted, so that feedback that
// stops (a receiver that is busy, or still setting up) says nothing about
// the link. An estimate below 10 kbit/s is given as 10 kbit/s, so that it
// never reads as "none".
//
// Thread-safe: packets, feedback and estimates may come from different
// threads.
class SendSideEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes a packet takes on the wire beyond its RTP bytes: the SRTP
  // authentication tag and the UDP and IPv4 headers.
  static constexpr std::size_t kPacketOverhead = 10 + 8 + 20;

  // The first packet sent gets `first_sequence`.
  explicit SendSideEstimator(std::uint16_t first_sequence = 0)
      : first_(first_sequence), next_(first_sequence) {}

  // The number the next packet sent gets.
  std::uint16_t NextSequenceNumber() const;
  // The packet numbered `seq` (NextSequenceNumber(); any other number is
  // ignored) left at `now` with `size` RTP bytes, in the frame of `ssrc`
  // with RTP timestamp `rtp_timestamp`.
  void OnPacketSent(std::uint16_t seq, std::size_t size, std::uint32_t ssrc, std::uint32_t rtp_timestamp,
                    Clock::time_point now);
  // Takes in the transport feedback of one compound RTCP packet received
  // at `now`. The same feedback given twice changes nothing.
  void OnRtcp(std::span<const std::uint8_t> compound, Clock::time_point now);
  void OnFeedback(const TransportFeedback& feedback, Clock::time_point now);

  // Bits per second; 0 while no rate is known.
  double Estimate(Clock::time_point now);

 private:
  // kUnknown: given up on, without feedback.
  enum class Fate : std::uint8_t { kPending, kReceived, kLost, kUnknown };
  struct Sent {
    std::uint32_t size = 0;  // on the wire
    std::uint32_t ssrc = 0;
    std::uint32_t rtp_timestamp = 0;
    Clock::time_point sent_at;
    Fate fate = Fate::kPending;
    std::int64_t arrival_us = 0;  // on the receiver's clock, for kReceived
    Clock::time_point known_at;   // when its fate became known
  };
  struct Sample {
    Clock::time_point at;
    double bits_per_second = 0;
  };
  struct Outcome {
    Clock::time_point at;
    bool received = false;
    std::uint32_t size = 0;
  };

  void Settle(Sent& packet, Fate fate, std::int64_t arrival_us, Clock::time_point now);
  void ExpireLocked(Clock::time_point now);
  void SampleFramesLocked(Clock::time_point now);
  void PruneLocked(Clock::time_point now);
  // The link's rate from the samples of the window, when there are enough.
  void UpdateRateLocked();

  mutable std::mutex mu_;
  // The packets sent, by number: `sent_[i]` is number `first_ + i`, counted
  // without wrapping.
  std::deque<Sent> sent_;              // guarded by mu_
  std::int64_t first_ = 0;             // guarded by mu_
  std::int64_t next_ = 0;              // guarded by mu_
  std::int64_t frames_from_ = 0;       // guarded by mu_: the first packet not yet looked at as a frame
  std::int64_t expire_from_ = 0;       // guarded by mu_: the first packet that may be due to be given up
  std::optional<std::int64_t> epoch_;  // guarded by mu_: the last reference time, counted without wrapping
  std::deque<Sample> samples_;         // guarded by mu_
  std::deque<Outcome> outcomes_;       // guarded by mu_
  double rate_ = 0;                    // guarded by mu_: the link's rate last found
};

}  // namespace lumora::tunnel::webrtc_stack::detail
