#include "mediadevices/rtp/rtp_types.hpp"

namespace lumora::mediadevices::rtp {
namespace {

// Bytes of the one-byte-form extension block, padded to 32-bit words; 0
// without extensions.
std::size_t ExtensionBlockSize(const Header& h) {
  if (h.Extensions.empty()) return 0;
  std::size_t n = 0;
  for (const HeaderExtension& e : h.Extensions) n += 1 + e.Payload.size();
  return 4 + (n + 3) / 4 * 4;
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

void AppendHeader(const Packet& p, std::vector<std::uint8_t>& out) {
  const Header& h = p.header;
  const bool padding = h.Padding || p.PaddingSize > 0;
  const bool extension = !h.Extensions.empty();
  out.push_back(static_cast<std::uint8_t>(h.Version << 6 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0)));
  out.push_back(static_cast<std::uint8_t>((h.Marker ? 0x80 : 0) | (h.PayloadType & 0x7f)));
  Put16(out, h.SequenceNumber);
  Put32(out, h.Timestamp);
  Put32(out, h.SSRC);
  if (!extension) return;
  const std::size_t block = ExtensionBlockSize(h);
  Put16(out, 0xBEDE);
  Put16(out, static_cast<std::uint16_t>((block - 4) / 4));
  const std::size_t start = out.size();
  for (const HeaderExtension& e : h.Extensions) {
    out.push_back(static_cast<std::uint8_t>(e.ID << 4 | ((e.Payload.size() - 1) & 0x0f)));
    out.insert(out.end(), e.Payload.begin(), e.Payload.end());
  }
  out.resize(start + block - 4, 0);
}

}  // namespace

std::size_t Packet::MarshalSize() const {
  return kHeaderSize + ExtensionBlockSize(header) + Payload.size() + PaddingSize;
}

std::vector<std::uint8_t> Packet::MarshalHeader() const {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + ExtensionBlockSize(header));
  AppendHeader(*this, out);
  return out;
}

std::vector<std::uint8_t> Packet::Marshal() const {
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  AppendHeader(*this, out);
  out.insert(out.end(), Payload.begin(), Payload.end());
  if (PaddingSize > 0) {
    out.resize(out.size() + PaddingSize - 1, 0);
    out.push_back(PaddingSize);
  }
  return out;
}

}  // namespace lumora::mediadevices::rtp
