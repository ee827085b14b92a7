#include "mediadevices/rtp/h264_payloader.hpp"

#include <algorithm>

namespace lumora::mediadevices::rtp {
namespace {

constexpr std::uint8_t kFuAType = 28;
constexpr std::size_t kFuAHeaderSize = 2;

// The position of the next start code at or after `from` and its length,
// or {size, 0} when there is none. Every start code that begins at i, i + 1
// or i + 2 has a 0 or 1 at i + 2: a larger byte there moves the search on by
// three, so that most of a coded picture is looked at a third of the bytes.
std::pair<std::size_t, std::size_t> NextStartCode(std::span<const std::uint8_t> s, std::size_t from) {
  for (std::size_t i = from; i + 3 <= s.size(); ++i) {
    if (s[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (s[i] != 0 || s[i + 1] != 0) continue;
    if (s[i + 2] == 1) return {i, 3};
    if (s[i + 2] == 0 && i + 4 <= s.size() && s[i + 3] == 1) return {i, 4};
  }
  return {s.size(), 0};
}

std::span<const std::uint8_t> TrimTrailingZeros(std::span<const std::uint8_t> nal) {
  std::size_t n = nal.size();
  while (n > 0 && nal[n - 1] == 0) --n;
  return nal.first(n);
}

}  // namespace

std::vector<std::span<const std::uint8_t>> SplitAnnexB(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> nals;
  auto [pos, len] = NextStartCode(stream, 0);
  if (len == 0) {
    if (auto nal = TrimTrailingZeros(stream); !nal.empty()) nals.push_back(nal);
    return nals;
  }
  // Bytes before the first start code are not part of any unit.
  while (len != 0) {
    const std::size_t begin = pos + len;
    auto [next, next_len] = NextStartCode(stream, begin);
    if (auto nal = TrimTrailingZeros(stream.subspan(begin, next - begin)); !nal.empty()) nals.push_back(nal);
    pos = next;
    len = next_len;
  }
  return nals;
}

std::vector<std::vector<std::uint8_t>> H264Payloader::Payload(std::uint16_t mtu,
                                                              std::span<const std::uint8_t> payload) {
  std::vector<std::vector<std::uint8_t>> out;
  if (mtu <= kFuAHeaderSize) return out;
  for (std::span<const std::uint8_t> nal : SplitAnnexB(payload)) {
    if (nal.size() <= mtu) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // FU-A: the unit's header byte is replaced by the indicator (its F and
    // NRI bits with type 28) and the FU header (start, end and its type).
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | kFuAType);
    const std::uint8_t type = nal[0] & 0x1f;
    const std::size_t max_fragment = mtu - kFuAHeaderSize;
    std::span<const std::uint8_t> rest = nal.subspan(1);
    bool first = true;
    while (!rest.empty()) {
      const std::size_t n = std::min(max_fragment, rest.size());
      const bool last = n == rest.size();
      std::vector<std::uint8_t> fragment;
      fragment.reserve(kFuAHeaderSize + n);
      fragment.push_back(indicator);
      fragment.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      fragment.insert(fragment.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
      out.push_back(std::move(fragment));
      rest = rest.subspan(n);
      first = false;
    }
  }
  return out;
}

}  // namespace lumora::mediadevices::rtp
