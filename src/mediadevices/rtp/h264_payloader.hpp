#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mediadevices/rtp/packetizer.hpp"

namespace lumora::mediadevices::rtp {

// The H.264 payloader of packetisation mode 1 (RFC 6184): the frame is an
// Annex-B byte stream split at its start codes (00 00 01 or 00 00 00 01;
// a frame without one is taken as one NAL unit, and the zero bytes that
// trail a NAL unit belong to the stream, not the unit); a NAL unit that
// fits in `mtu` bytes is sent as one single-NAL-unit payload, a larger one
// in FU-A fragments of at most `mtu` bytes. Stateless.
class H264Payloader final : public Payloader {
 public:
  std::vector<std::vector<std::uint8_t>> Payload(std::uint16_t mtu,
                                                 std::span<const std::uint8_t> payload) override;
};

// The NAL units of an Annex-B byte stream, without start codes or trailing
// zero bytes; empty units are left out.
std::vector<std::span<const std::uint8_t>> SplitAnnexB(std::span<const std::uint8_t> stream);

}  // namespace lumora::mediadevices::rtp
