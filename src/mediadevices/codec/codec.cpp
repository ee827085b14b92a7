#include "mediadevices/codec/codec.hpp"

namespace lumora::mediadevices::codec {

std::vector<std::vector<std::uint8_t>> RTPCodec::Payload(std::uint16_t mtu,
                                                         std::span<const std::uint8_t> payload) const {
  if (!Payloader) return {};
  return Payloader->Payload(mtu, payload);
}

}  // namespace lumora::mediadevices::codec
