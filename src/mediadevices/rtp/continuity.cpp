#include "mediadevices/rtp/continuity.hpp"

#include <sys/random.h>

#include <chrono>
#include <utility>

namespace lumora::mediadevices::rtp {

std::unique_ptr<rtp::Packetizer> rtpContinuityState::newPacketizer(std::uint16_t mtu,
                                                                   std::uint8_t payloadType,
                                                                   std::uint32_t ssrc,
                                                                   std::shared_ptr<rtp::Payloader> payloader,
                                                                   std::uint32_t clockRate) {
  std::shared_ptr<rtpStreamContinuity> entry;
  {
    std::lock_guard lock(mu);
    auto& slot = streams[ssrc];
    if (!slot) {
      slot = std::make_shared<rtpStreamContinuity>();
      slot->sequencer = rtp::NewRandomSequencer();
      slot->nextTimestamp = randomRTPTimestamp();
    }
    entry = slot;
  }
  std::unique_ptr<rtp::Packetizer> inner;
  {
    std::lock_guard lock(entry->mu);
    inner = rtp::NewPacketizer({.mtu = mtu,
                                .payload_type = payloadType,
                                .ssrc = ssrc,
                                .payloader = std::move(payloader),
                                .sequencer = entry->sequencer,
                                .clock_rate = clockRate,
                                .initial_timestamp = entry->nextTimestamp});
  }
  return std::make_unique<continuityPacketizer>(std::move(inner), std::move(entry));
}

std::shared_ptr<rtpStreamContinuity> rtpContinuityState::Stream(std::uint32_t ssrc) {
  std::lock_guard lock(mu);
  auto it = streams.find(ssrc);
  return it == streams.end() ? nullptr : it->second;
}

std::shared_ptr<rtpContinuityState> newRTPContinuityState() { return std::make_shared<rtpContinuityState>(); }

continuityPacketizer::continuityPacketizer(std::unique_ptr<rtp::Packetizer> inner_packetizer,
                                           std::shared_ptr<rtpStreamContinuity> entry)
    : inner(std::move(inner_packetizer)), stream(std::move(entry)) {}

std::vector<rtp::Packet> continuityPacketizer::Packetize(std::span<const std::uint8_t> payload,
                                                         std::uint32_t samples) {
  std::lock_guard lock(stream->mu);
  std::vector<rtp::Packet> packets = inner->Packetize(payload, samples);
  stream->nextTimestamp += samples;
  return packets;
}

std::vector<rtp::Packet> continuityPacketizer::GeneratePadding(std::uint32_t samples) {
  std::lock_guard lock(stream->mu);
  return inner->GeneratePadding(samples);
}

void continuityPacketizer::EnableAbsSendTime(int id) {
  std::lock_guard lock(stream->mu);
  inner->EnableAbsSendTime(id);
}

void continuityPacketizer::EnablePlayoutDelay(int id, std::uint32_t min_ms, std::uint32_t max_ms) {
  std::lock_guard lock(stream->mu);
  inner->EnablePlayoutDelay(id, min_ms, max_ms);
}

void continuityPacketizer::SkipSamples(std::uint32_t samples) {
  std::lock_guard lock(stream->mu);
  inner->SkipSamples(samples);
  stream->nextTimestamp += samples;
}

RTPContinuityHolder::RTPContinuityHolder() : rtpContinuity(newRTPContinuityState()) {}

std::shared_ptr<rtpContinuityState> RTPContinuityHolder::getRTPContinuityState() {
  std::shared_lock lock(rtpContinuityMu);
  return rtpContinuity;
}

void RTPContinuityHolder::setRTPContinuityState(std::shared_ptr<rtpContinuityState> state) {
  if (!state) return;
  std::unique_lock lock(rtpContinuityMu);
  rtpContinuity = std::move(state);
}

std::unique_ptr<rtp::Packetizer> RTPContinuityHolder::newRTPPacketizer(
    std::uint16_t mtu, std::uint8_t payloadType, std::uint32_t ssrc,
    std::shared_ptr<rtp::Payloader> payloader, std::uint32_t clockRate) {
  std::shared_ptr<rtpContinuityState> state;
  {
    std::unique_lock lock(rtpContinuityMu);
    if (!rtpContinuity) rtpContinuity = newRTPContinuityState();
    state = rtpContinuity;
  }
  return state->newPacketizer(mtu, payloadType, ssrc, std::move(payloader), clockRate);
}

std::uint32_t randomRTPTimestamp() {
  unsigned char b[4];
  if (::getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  }
  // A seed from the system's clock, when the random source fails.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace lumora::mediadevices::rtp
