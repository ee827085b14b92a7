#include "mediadevices/track/rtcp.hpp"

#include <string>

namespace lumora::mediadevices::track::rtcp {

namespace {

std::uint32_t Be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Header(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type, std::uint16_t words) {
  out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(words >> 8));
  out.push_back(static_cast<std::uint8_t>(words));
}

// The report blocks of a sender or receiver report, from `at` on.
void ReportBlocks(std::span<const std::uint8_t> body, std::size_t at, std::uint8_t count, Packet& p) {
  for (std::uint8_t i = 0; i < count && at + 24 <= body.size(); ++i, at += 24) {
    p.destinations.push_back(Be32(body, at));
  }
}

}  // namespace

Result<std::vector<Packet>> Unmarshal(std::span<const std::uint8_t> data) {
  std::vector<Packet> packets;
  if (data.empty()) return Fail(std::string(kErrPacketTooShort));
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return Fail(std::string(kErrPacketTooShort));
    const std::uint8_t first = data[at];
    if ((first >> 6) != 2) return Fail(std::string(kErrBadVersion));
    const bool padding = (first & 0x20) != 0;
    const std::size_t length = (static_cast<std::size_t>(Be32(data, at) & 0xffff) + 1) * 4;
    if (length > data.size() - at) return Fail(std::string(kErrBadLength));
    std::span<const std::uint8_t> body = data.subspan(at, length);
    if (padding) {
      // Only the last packet of a compound packet may be padded.
      const std::uint8_t pad = body[length - 1];
      if (at + length != data.size() || pad == 0 || pad > length - 4)
        return Fail(std::string(kErrBadPadding));
      body = body.first(length - pad);
    }
    Packet p;
    p.count = first & 0x1f;
    p.type = data[at + 1];
    switch (p.type) {
      case kTypeSenderReport:
        if (body.size() < 28) return Fail(std::string(kErrPacketTooShort));
        ReportBlocks(body, 28, p.count, p);
        break;
      case kTypeReceiverReport:
        if (body.size() < 8) return Fail(std::string(kErrPacketTooShort));
        ReportBlocks(body, 8, p.count, p);
        break;
      case kTypeTransportFeedback:
      case kTypePayloadFeedback:
        if (body.size() < 12) return Fail(std::string(kErrPacketTooShort));
        if (p.type == kTypePayloadFeedback && p.count == kFormatFIR) {
          p.kind = Kind::kFullIntraRequest;
          // The entries name the SSRCs that are asked for a key frame.
          for (std::size_t e = 12; e + 8 <= body.size(); e += 8) p.destinations.push_back(Be32(body, e));
        } else {
          if (p.type == kTypePayloadFeedback && p.count == kFormatPLI) p.kind = Kind::kPictureLossIndication;
          p.destinations.push_back(Be32(body, 8));
        }
        break;
      default:
        break;
    }
    packets.push_back(std::move(p));
    at += length;
  }
  return packets;
}

std::vector<std::uint8_t> MarshalPLI(std::uint32_t sender, std::uint32_t media) {
  std::vector<std::uint8_t> out;
  Header(out, kFormatPLI, kTypePayloadFeedback, 2);
  Put32(out, sender);
  Put32(out, media);
  return out;
}

std::vector<std::uint8_t> MarshalFIR(std::uint32_t sender, std::uint32_t media, std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  Header(out, kFormatFIR, kTypePayloadFeedback, 4);
  Put32(out, sender);
  Put32(out, 0);  // the media source field of a FIR is not used
  Put32(out, media);
  out.push_back(seq);
  out.insert(out.end(), 3, 0);
  return out;
}

std::vector<std::uint8_t> MarshalReceiverReport(std::uint32_t sender) {
  std::vector<std::uint8_t> out;
  Header(out, 0, kTypeReceiverReport, 1);
  Put32(out, sender);
  return out;
}

}  // namespace lumora::mediadevices::track::rtcp
