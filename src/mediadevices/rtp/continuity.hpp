#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "mediadevices/rtp/packetizer.hpp"

// RTP numbering that continues across the replacement of a track: every
// track carries a per-SSRC continuity state, the packetisers of its
// bindings number from it, and TransferRTPContinuity hands the state of the
// current track to its replacement, so that the replacement's packets on the
// same SSRC continue the sequence numbers and timestamps.
namespace lumora::mediadevices::rtp {

// The numbering of one SSRC.
struct rtpStreamContinuity {
  std::mutex mu;                              // held across every packetiser call on this SSRC
  std::shared_ptr<rtp::Sequencer> sequencer;  // guarded by mu
  std::uint32_t nextTimestamp = 0;            // guarded by mu: the RTP timestamp of the next frame
};

// The numbering of every SSRC a track (and, after a transfer, its
// replacement) has sent on. Entries are made by the first packetiser of an
// SSRC and never removed.
class rtpContinuityState {
 public:
  // A packetiser for one binding (see continuityPacketizer). A new SSRC
  // starts at a random sequence number and a random timestamp; a known one
  // continues where its last packetiser stopped.
  std::unique_ptr<rtp::Packetizer> newPacketizer(std::uint16_t mtu, std::uint8_t payloadType,
                                                 std::uint32_t ssrc,
                                                 std::shared_ptr<rtp::Payloader> payloader,
                                                 std::uint32_t clockRate);

  // The entry of an SSRC, or null when none was made.
  std::shared_ptr<rtpStreamContinuity> Stream(std::uint32_t ssrc);

 private:
  std::mutex mu;  // guards streams
  std::map<std::uint32_t, std::shared_ptr<rtpStreamContinuity>> streams;
};

// An empty state.
std::shared_ptr<rtpContinuityState> newRTPContinuityState();

// A packetiser that numbers from one SSRC's entry: each operation runs
// entirely under the entry's lock, so an old and a new binding of one SSRC
// never number packets at the same time. Packetize and SkipSamples advance
// the entry's next timestamp by their samples (modulo 2^32).
class continuityPacketizer final : public rtp::Packetizer {
 public:
  continuityPacketizer(std::unique_ptr<rtp::Packetizer> inner, std::shared_ptr<rtpStreamContinuity> stream);

  std::vector<rtp::Packet> Packetize(std::span<const std::uint8_t> payload, std::uint32_t samples) override;
  std::vector<rtp::Packet> GeneratePadding(std::uint32_t samples) override;
  void EnableAbsSendTime(int id) override;
  void EnablePlayoutDelay(int id, std::uint32_t min_ms, std::uint32_t max_ms) override;
  void SkipSamples(std::uint32_t samples) override;

 private:
  std::unique_ptr<rtp::Packetizer> inner;
  std::shared_ptr<rtpStreamContinuity> stream;
};

// What a track offers for the transfer of its numbering.
class rtpContinuityCarrier {
 public:
  virtual ~rtpContinuityCarrier() = default;
  // The track's state, or null.
  virtual std::shared_ptr<rtpContinuityState> getRTPContinuityState() = 0;
  // Makes `state` the track's state; a null state is ignored.
  virtual void setRTPContinuityState(std::shared_ptr<rtpContinuityState> state) = 0;
};

// The carrier part of a track: the reference to its state under its own
// read/write lock (which guards only the reference). Starts with a new,
// empty state.
class RTPContinuityHolder : public rtpContinuityCarrier {
 public:
  RTPContinuityHolder();

  std::shared_ptr<rtpContinuityState> getRTPContinuityState() override;
  void setRTPContinuityState(std::shared_ptr<rtpContinuityState> state) override;

  // A packetiser from the track's state, creating and storing an empty
  // state first when the track has none.
  std::unique_ptr<rtp::Packetizer> newRTPPacketizer(std::uint16_t mtu, std::uint8_t payloadType,
                                                    std::uint32_t ssrc,
                                                    std::shared_ptr<rtp::Payloader> payloader,
                                                    std::uint32_t clockRate);

 private:
  std::shared_mutex rtpContinuityMu;
  std::shared_ptr<rtpContinuityState> rtpContinuity;  // guarded by rtpContinuityMu
};

// Gives the replacement track the current track's state, so that both share
// one. False, and nothing changed, when either track is missing, their
// kinds differ, either is not an rtpContinuityCarrier or the current track
// has no state. `Track` is any polymorphic type with Kind().
template <typename Track>
bool TransferRTPContinuity(Track* current, Track* replacement) {
  if (current == nullptr || replacement == nullptr || current->Kind() != replacement->Kind()) return false;
  auto* from = dynamic_cast<rtpContinuityCarrier*>(current);
  auto* to = dynamic_cast<rtpContinuityCarrier*>(replacement);
  if (from == nullptr || to == nullptr) return false;
  std::shared_ptr<rtpContinuityState> state = from->getRTPContinuityState();
  if (!state) return false;
  to->setRTPContinuityState(std::move(state));
  return true;
}

template <typename Track>
bool TransferRTPContinuity(const std::shared_ptr<Track>& current, const std::shared_ptr<Track>& replacement) {
  return TransferRTPContinuity(current.get(), replacement.get());
}

// Four bytes of the cryptographic random source as a big-endian number;
// when the source fails, the low 32 bits of the current time in nanoseconds
// since the Unix epoch.
std::uint32_t randomRTPTimestamp();

}  // namespace lumora::mediadevices::rtp
