#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// The part of RTCP (RFC 3550, RFC 4585, RFC 5104) a sending track reads: the
// packets of a compound packet with the SSRCs they are about, and which of
// them ask for a key frame.
namespace lumora::mediadevices::track::rtcp {

inline constexpr std::uint8_t kTypeSenderReport = 200;
inline constexpr std::uint8_t kTypeReceiverReport = 201;
inline constexpr std::uint8_t kTypeTransportFeedback = 205;
inline constexpr std::uint8_t kTypePayloadFeedback = 206;
inline constexpr std::uint8_t kFormatPLI = 1;
inline constexpr std::uint8_t kFormatFIR = 4;

enum class Kind { kOther, kPictureLossIndication, kFullIntraRequest };

struct Packet {
  std::uint8_t type = 0;
  std::uint8_t count = 0;  // the header's count or feedback format
  rtcp::Kind kind = rtcp::Kind::kOther;
  // The media SSRCs the packet is about (report blocks, feedback targets,
  // the FIR entries).
  std::vector<std::uint32_t> destinations;
};

inline constexpr std::string_view kErrPacketTooShort = "packet too short";
inline constexpr std::string_view kErrBadVersion = "invalid packet version";
inline constexpr std::string_view kErrBadLength = "packet length does not match";
inline constexpr std::string_view kErrBadPadding = "invalid padding";

// The packets of one compound packet, in order. Fails when any header is
// malformed or the lengths do not add up to the whole buffer.
Result<std::vector<Packet>> Unmarshal(std::span<const std::uint8_t> data);

// Builders of the feedback packets (used by receivers and tests).
std::vector<std::uint8_t> MarshalPLI(std::uint32_t sender, std::uint32_t media);
// One FIR with one entry for `media` and the sequence number `seq`.
std::vector<std::uint8_t> MarshalFIR(std::uint32_t sender, std::uint32_t media, std::uint8_t seq);
// A receiver report without report blocks.
std::vector<std::uint8_t> MarshalReceiverReport(std::uint32_t sender);

}  // namespace lumora::mediadevices::track::rtcp
