#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mediadevices/rtp/continuity.hpp"
#include "mediadevices/rtp/h264_payloader.hpp"
#include "mediadevices/rtp/packetizer.hpp"
#include "mediadevices/rtp/rtp_types.hpp"

namespace lumora::mediadevices::rtp {
namespace {

using rtp::RTPCodecType;
using Bytes = std::vector<std::uint8_t>;

// Tracks as the transfer sees them: a kind, and the carrier part or not.
struct FakeTrack {
  explicit FakeTrack(RTPCodecType k) : kind(k) {}
  virtual ~FakeTrack() = default;
  RTPCodecType Kind() const { return kind; }
  RTPCodecType kind;
};
struct CarrierTrack final : FakeTrack, RTPContinuityHolder {
  using FakeTrack::FakeTrack;
};
struct PlainTrack final : FakeTrack {
  using FakeTrack::FakeTrack;
};

constexpr std::uint16_t kMTU = 1200;
constexpr std::uint8_t kPT = 125;

std::unique_ptr<rtp::Packetizer> Bind(CarrierTrack& t, std::uint32_t ssrc) {
  return t.newRTPPacketizer(kMTU, kPT, ssrc, std::make_shared<rtp::H264Payloader>(), 90000);
}

// One small frame: one NAL unit, so one packet.
const Bytes kFrame = {0, 0, 0, 1, 0x41, 1, 2, 3};

TEST(RTPContinuity, ReplacementContinuesNumberingAcrossTheWrap) {
  auto a = std::make_shared<CarrierTrack>(RTPCodecType::kVideo);
  auto b = std::make_shared<CarrierTrack>(RTPCodecType::kVideo);
  auto pa = Bind(*a, 1111);
  // Send until A's last sequence number is 65535.
  rtp::Packet last;
  for (int i = 0; i <= 65536; ++i) {
    auto packets = pa->Packetize(kFrame, 3000);
    ASSERT_EQ(packets.size(), 1u);
    last = packets.back();
    if (last.header.SequenceNumber == 65535) break;
  }
  ASSERT_EQ(last.header.SequenceNumber, 65535);
  // The timestamp A's next frame would carry, moved close to the 32-bit wrap.
  auto entry = a->getRTPContinuityState()->Stream(1111);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->nextTimestamp, last.header.Timestamp + 3000);
  {
    std::lock_guard lock(entry->mu);
    entry->nextTimestamp = 4294967295u - 999;
  }

  ASSERT_TRUE(TransferRTPContinuity(a, b));
  EXPECT_EQ(a->getRTPContinuityState(), b->getRTPContinuityState());
  pa.reset();  // the old binding stops
  auto pb = Bind(*b, 1111);
  auto first = pb->Packetize(kFrame, 3000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header.SequenceNumber, 0);
  EXPECT_EQ(first[0].header.Timestamp, 4294967295u - 999);
  EXPECT_EQ(first[0].header.SSRC, 1111u);
  auto second = pb->Packetize(kFrame, 3000);
  EXPECT_EQ(second[0].header.SequenceNumber, 1);
  EXPECT_EQ(second[0].header.Timestamp, 2000u);  // wrapped
  EXPECT_EQ(entry->nextTimestamp, 5000u);
}

TEST(RTPContinuity, WithoutTransferTheReplacementStartsAfresh) {
  auto a = std::make_shared<CarrierTrack>(RTPCodecType::kVideo);
  auto b = std::make_shared<CarrierTrack>(RTPCodecType::kVideo);
  auto pa = Bind(*a, 1111);
  const auto la = pa->Packetize(kFrame, 3000).back().header;
  const auto fb = Bind(*b, 1111)->Packetize(kFrame, 3000).front().header;
  EXPECT_NE(a->getRTPContinuityState(), b->getRTPContinuityState());
  // Both continuing by chance has a probability of 2^-48.
  EXPECT_FALSE(fb.SequenceNumber == static_cast<std::uint16_t>(la.SequenceNumber + 1) &&
               fb.Timestamp == la.Timestamp + 3000);
}

TEST(RTPContinuity, EachSSRCIsNumberedOnItsOwn) {
  CarrierTrack t(RTPCodecType::kVideo);
  auto p1 = Bind(t, 1);
  auto p2 = Bind(t, 2);
  const auto a1 = p1->Packetize(kFrame, 3000)[0].header;
  const auto b1 = p2->Packetize(kFrame, 1000)[0].header;
  const auto a2 = p1->Packetize(kFrame, 3000)[0].header;
  const auto b2 = p2->Packetize(kFrame, 1000)[0].header;
  EXPECT_EQ(a2.SequenceNumber, static_cast<std::uint16_t>(a1.SequenceNumber + 1));
  EXPECT_EQ(b2.SequenceNumber, static_cast<std::uint16_t>(b1.SequenceNumber + 1));
  EXPECT_EQ(a2.Timestamp, a1.Timestamp + 3000);
  EXPECT_EQ(b2.Timestamp, b1.Timestamp + 1000);
  // A second binding of SSRC 1 on the same track continues it.
  auto p1b = Bind(t, 1);
  const auto a3 = p1b->Packetize(kFrame, 3000)[0].header;
  EXPECT_EQ(a3.SequenceNumber, static_cast<std::uint16_t>(a2.SequenceNumber + 1));
  EXPECT_EQ(a3.Timestamp, a2.Timestamp + 3000);
}

TEST(RTPContinuity, TransferIsRefusedAcrossKindsAndToNonCarriers) {
  auto video = std::make_shared<CarrierTrack>(RTPCodecType::kVideo);
  auto audio = std::make_shared<CarrierTrack>(RTPCodecType::kAudio);
  auto plain = std::make_shared<PlainTrack>(RTPCodecType::kVideo);
  const auto audio_state = audio->getRTPContinuityState();
  EXPECT_FALSE(TransferRTPContinuity<FakeTrack>(video, audio));
  EXPECT_EQ(audio->getRTPContinuityState(), audio_state);
  EXPECT_FALSE(TransferRTPContinuity<FakeTrack>(video, plain));
  EXPECT_FALSE(TransferRTPContinuity<FakeTrack>(plain, video));
  EXPECT_FALSE(TransferRTPContinuity<FakeTrack>(video, nullptr));
  EXPECT_FALSE(TransferRTPContinuity<FakeTrack>(nullptr, video));
  // A null state is ignored by the carrier.
  video->setRTPContinuityState(nullptr);
  EXPECT_NE(video->getRTPContinuityState(), nullptr);
}

TEST(RTPContinuity, SkipSamplesAdvancesPaddingDoesNot) {
  CarrierTrack t(RTPCodecType::kVideo);
  auto p = Bind(t, 7);
  const std::uint32_t ts = p->Packetize(kFrame, 100)[0].header.Timestamp;
  p->SkipSamples(50);
  auto padding = p->GeneratePadding(2);
  ASSERT_EQ(padding.size(), 2u);
  EXPECT_EQ(padding[0].header.Timestamp, ts + 150);
  EXPECT_TRUE(padding[0].header.Padding);
  EXPECT_EQ(padding[0].MarshalSize(), rtp::kHeaderSize + 255);
  EXPECT_EQ(padding[0].Marshal().back(), 255);
  EXPECT_EQ(t.getRTPContinuityState()->Stream(7)->nextTimestamp, ts + 150);
  EXPECT_EQ(p->Packetize(kFrame, 1)[0].header.Timestamp, ts + 150);
}

TEST(Sequencer, WrapsAndCountsRollOvers) {
  auto s = rtp::NewFixedSequencer(65534);
  EXPECT_EQ(s->NextSequenceNumber(), 65534);
  EXPECT_EQ(s->NextSequenceNumber(), 65535);
  EXPECT_EQ(s->RollOverCount(), 0u);
  EXPECT_EQ(s->NextSequenceNumber(), 0);
  EXPECT_EQ(s->RollOverCount(), 1u);
}

TEST(H264, SplitsAnnexBStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"three- and four-byte start codes",
       {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3},
       {{0x67, 1}, {0x68, 2}, {0x65, 3}}},
      {"trailing zero bytes belong to the stream",
       {0, 0, 0, 1, 0x41, 9, 0, 0, 0, 0, 0, 1, 0x41, 8, 0},
       {{0x41, 9}, {0x41, 8}}},
      {"bytes before the first start code are dropped", {7, 7, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
      {"empty units are left out", {0, 0, 1, 0, 0, 1, 0x41, 5, 0, 0, 1}, {{0x41, 5}}},
      {"no start code: one unit", {0x41, 1, 2}, {{0x41, 1, 2}}},
      {"emulation prevention is kept", {0, 0, 1, 0x41, 0, 0, 3, 1}, {{0x41, 0, 0, 3, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> got;
    for (auto nal : rtp::SplitAnnexB(c.stream)) got.emplace_back(nal.begin(), nal.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The units of an Annex B stream found a byte at a time: each start code
// (00 00 01 or 00 00 00 01, the first found from the left) ends the unit
// before it; trailing zero bytes are dropped, and so are empty units and
// bytes before the first start code.
std::vector<Bytes> SplitByteByByte(const Bytes& s) {
  std::vector<std::pair<std::size_t, std::size_t>> codes;  // position, length
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0) continue;
    std::size_t len = 0;
    if (s[i + 2] == 1) len = 3;
    if (s[i + 2] == 0 && i + 4 <= s.size() && s[i + 3] == 1) len = 4;
    if (len == 0) continue;
    codes.emplace_back(i, len);
    i += len - 1;
  }
  std::vector<Bytes> units;
  const auto add = [&units, &s](std::size_t begin, std::size_t end) {
    while (end > begin && s[end - 1] == 0) --end;
    if (end > begin)
      units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(begin),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
  };
  if (codes.empty()) {
    add(0, s.size());
    return units;
  }
  for (std::size_t k = 0; k < codes.size(); ++k) {
    add(codes[k].first + codes[k].second, k + 1 < codes.size() ? codes[k + 1].first : s.size());
  }
  return units;
}

TEST(H264, SplitsLikeAByteByByteSearch) {
  // Streams rich in zeros and ones, so that start codes of both lengths fall
  // at every offset, next to each other and at the ends.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int n = 0; n < 2000; ++n) {
    Bytes s(next() % 64);
    for (std::uint8_t& b : s) {
      const std::uint32_t r = next() % 8;
      b = r < 4 ? 0 : r < 6 ? 1 : static_cast<std::uint8_t>(next());
    }
    std::vector<Bytes> got;
    for (auto nal : rtp::SplitAnnexB(s)) got.emplace_back(nal.begin(), nal.end());
    ASSERT_EQ(got, SplitByteByByte(s)) << "stream " << n << " of " << s.size() << " bytes";
  }
}

// Reassembles the NAL units of a frame's payloads.
std::vector<Bytes> Depacketise(const std::vector<rtp::Packet>& packets) {
  std::vector<Bytes> nals;
  Bytes fu;
  for (const rtp::Packet& p : packets) {
    const Bytes& b = p.Payload;
    if ((b[0] & 0x1f) != 28) {
      nals.push_back(b);
      continue;
    }
    if (b[1] & 0x80) fu = {static_cast<std::uint8_t>((b[0] & 0xe0) | (b[1] & 0x1f))};
    fu.insert(fu.end(), b.begin() + 2, b.end());
    if (b[1] & 0x40) nals.push_back(fu);
  }
  return nals;
}

TEST(H264, PacketsStayWithinTheMTUAndCarryTheFrame) {
  const Bytes sps = {0x67, 0x42, 0xe0, 0x1f};
  const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
  Bytes idr(3000);
  idr[0] = 0x65;
  for (std::size_t i = 1; i < idr.size(); ++i) idr[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes fits(kMTU - rtp::kHeaderSize, 0x11);  // exactly one packet
  fits[0] = 0x41;
  Bytes over(kMTU - rtp::kHeaderSize + 1, 0x22);  // one byte too many: two fragments
  over[0] = 0x41;
  Bytes frame;
  for (const Bytes* nal : std::initializer_list<const Bytes*>{&sps, &pps, &idr, &fits, &over}) {
    frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), nal->begin(), nal->end());
  }
  auto p = rtp::NewPacketizer({.mtu = kMTU,
                               .payload_type = kPT,
                               .ssrc = 0x01020304,
                               .payloader = std::make_shared<rtp::H264Payloader>(),
                               .sequencer = rtp::NewFixedSequencer(65530),
                               .clock_rate = 90000,
                               .initial_timestamp = 1000});
  auto packets = p->Packetize(frame, 3000);
  // sps, pps, 3 idr fragments (2999 bytes after the header byte, 1186 a
  // fragment), fits, 2 over fragments.
  ASSERT_EQ(packets.size(), 8u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_LE(packets[i].MarshalSize(), kMTU);
    EXPECT_EQ(packets[i].header.Marker, i + 1 == packets.size()) << i;
    EXPECT_EQ(packets[i].header.SequenceNumber, static_cast<std::uint16_t>(65530 + i));
    EXPECT_EQ(packets[i].header.Timestamp, 1000u);
  }
  EXPECT_EQ(packets[5].MarshalSize(), kMTU);
  EXPECT_EQ(packets[2].Payload[0], 0x7c);  // FU-A indicator: NRI 3, type 28
  EXPECT_EQ(packets[2].Payload[1], 0x85);  // start, type 5
  EXPECT_EQ(packets[3].Payload[1], 0x05);
  EXPECT_EQ(packets[4].Payload[1], 0x45);  // end
  EXPECT_EQ(Depacketise(packets), (std::vector<Bytes>{sps, pps, idr, fits, over}));
  EXPECT_EQ(p->Packetize(kFrame, 3000)[0].header.Timestamp, 4000u);

  const Bytes wire = packets.back().Marshal();
  const Bytes want_header = {0x80, 0x80 | kPT, 0x00, 0x01, 0x00, 0x00, 0x03, 0xe8, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), want_header);
  EXPECT_EQ(packets.back().MarshalHeader(), want_header);
}

TEST(H264, AbsSendTimeKeepsPacketsWithinTheMTU) {
  Bytes nal(5000, 0x33);
  nal[0] = 0x41;
  Bytes frame = {0, 0, 1};
  frame.insert(frame.end(), nal.begin(), nal.end());
  auto p = rtp::NewPacketizer({.mtu = kMTU,
                               .payload_type = kPT,
                               .payloader = std::make_shared<rtp::H264Payloader>(),
                               .sequencer = rtp::NewFixedSequencer(0),
                               .clock_rate = 90000});
  p->EnableAbsSendTime(3);
  auto packets = p->Packetize(frame, 3000);
  ASSERT_FALSE(packets.empty());
  for (const auto& pk : packets) EXPECT_LE(pk.Marshal().size(), kMTU);
  ASSERT_EQ(packets.back().header.Extensions.size(), 1u);
  EXPECT_EQ(packets.back().header.Extensions[0].ID, 3);
  EXPECT_TRUE(packets.front().header.Extensions.empty());
  const Bytes wire = packets.back().Marshal();
  EXPECT_EQ(wire[0] & 0x10, 0x10);  // extension bit
  EXPECT_EQ(wire[12], 0xBE);
  EXPECT_EQ(wire[13], 0xDE);
  EXPECT_EQ(wire[16], 3 << 4 | 2);  // id 3, 3 bytes
  // 1.5 s past a whole NTP second: 6.18 fixed point, fraction 0.5.
  EXPECT_EQ(rtp::AbsSendTime(1500000000ULL) & 0x3ffff, 1u << 17);
}

TEST(H264, PlayoutDelayOnEveryPacketWithinTheMTU) {
  // The header, the extension block (its header, the element and, with the
  // send time, room for a second one) and the largest payload fill the MTU.
  for (const bool with_send_time : {false, true}) {
    SCOPED_TRACE(with_send_time ? "with the absolute send time" : "alone");
    const std::size_t block = with_send_time ? 4 + 8 : 4 + 4;
    Bytes fits(kMTU - rtp::kHeaderSize - block, 0x44);  // one packet
    fits[0] = 0x41;
    Bytes big(3000, 0x55);  // fragments
    big[0] = 0x41;
    Bytes frame;
    for (const Bytes* nal : {&fits, &big}) {
      frame.insert(frame.end(), {0, 0, 0, 1});
      frame.insert(frame.end(), nal->begin(), nal->end());
    }
    auto p = rtp::NewPacketizer({.mtu = kMTU,
                                 .payload_type = kPT,
                                 .payloader = std::make_shared<rtp::H264Payloader>(),
                                 .sequencer = rtp::NewFixedSequencer(0),
                                 .clock_rate = 90000});
    p->EnablePlayoutDelay(5, 0, 0);
    if (with_send_time) p->EnableAbsSendTime(3);
    auto packets = p->Packetize(frame, 3000);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].Payload, fits);
    // The send time goes on the last packet only; the others keep its room.
    EXPECT_EQ(packets[0].Marshal().size(), with_send_time ? kMTU - 4 : kMTU);
    for (const auto& pk : packets) {
      EXPECT_LE(pk.Marshal().size(), kMTU);
      ASSERT_FALSE(pk.header.Extensions.empty());
      EXPECT_EQ(pk.header.Extensions[0], (rtp::HeaderExtension{5, {0, 0, 0}}));
    }
    EXPECT_EQ(packets.back().header.Extensions.size(), with_send_time ? 2u : 1u);
    const Bytes wire = packets[1].Marshal();
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 20), (Bytes{0xBE, 0xDE, 0, 1, 5 << 4 | 2, 0, 0, 0}));
  }
  // An id outside the one-byte range turns it off again.
  auto p = rtp::NewPacketizer({.mtu = kMTU,
                               .payload_type = kPT,
                               .payloader = std::make_shared<rtp::H264Payloader>(),
                               .sequencer = rtp::NewFixedSequencer(0),
                               .clock_rate = 90000});
  p->EnablePlayoutDelay(5, 0, 0);
  p->EnablePlayoutDelay(15, 0, 0);
  EXPECT_TRUE(p->Packetize(kFrame, 3000)[0].header.Extensions.empty());
}

TEST(PlayoutDelay, TwelveBitsEachInStepsOfTenMilliseconds) {
  EXPECT_EQ(rtp::PlayoutDelayPayload(0, 0), (Bytes{0, 0, 0}));
  EXPECT_EQ(rtp::PlayoutDelayPayload(100, 200), (Bytes{0x00, 0xA0, 0x14}));  // 10 and 20 steps
  EXPECT_EQ(rtp::PlayoutDelayPayload(19, 29), (Bytes{0x00, 0x10, 0x02}));    // rounded down
  EXPECT_EQ(rtp::PlayoutDelayPayload(rtp::kMaxPlayoutDelayMs, 1u << 30), (Bytes{0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace lumora::mediadevices::rtp
