#include "remote_desktop/session/tunnel_session_host.hpp"
#include "mediadevices/openh264/openh264.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace lumora::remote_desktop::session {
namespace {

TEST(ToQualityStatsTest, ReadsTheStacksAndTheStandardNames) {
  const tunnel::webrtc_stack::StatsReport report = {
      {"transport_1",
       {{"type", "transport"}, {"bytes-sent", "1000"}, {"selected-candidate-pair-id", "\"pair_1\""}}},
      {"pair_1",
       {{"type", "GST_WEBRTC_STATS_CANDIDATE_PAIR"},
        {"current-round-trip-time", "0.25"},
        {"available-outgoing-bitrate", "2500000"}}},
      {"out_1",
       {{"type", "outbound-rtp"},
        {"kind", "video"},
        {"bytesSent", "12345678901"},
        {"ssrc", "4000000000"},
        {"framesEncoded", "90"},
        {"qualityLimitationReason", "bandwidth"}}},
      {"rin_1", {{"type", "remote_inbound_rtp"}, {"kind", "video"}, {"round-trip-time", "0.1"}}},
      {"odd", {{"type", "outbound-rtp"}, {"bytes-sent", "not a number"}, {"ssrc", "-4"}}},
  };
  quality::StatsReport got = ToQualityStats(report);
  ASSERT_EQ(got.size(), 5u);
  const auto& [odd, out, pair, rin, transport] = std::tie(got[0], got[1], got[2], got[3], got[4]);
  EXPECT_EQ(transport.ID, "transport_1");
  EXPECT_EQ(transport.Type, "transport");
  EXPECT_EQ(transport.BytesSent, 1000u);
  EXPECT_EQ(transport.SelectedCandidatePairID, "pair_1");
  EXPECT_EQ(pair.Type, "candidate-pair");
  EXPECT_DOUBLE_EQ(pair.CurrentRoundTripTime, 0.25);
  EXPECT_DOUBLE_EQ(pair.AvailableOutgoingBitrate, 2500000);
  EXPECT_EQ(out.Kind, "video");
  EXPECT_EQ(out.BytesSent, 12345678901u);
  EXPECT_EQ(out.SSRC, 4000000000u);
  EXPECT_EQ(out.FramesEncoded, 90u);
  EXPECT_EQ(out.QualityLimitationReason, "bandwidth");
  EXPECT_EQ(rin.Type, "remote-inbound-rtp");
  EXPECT_DOUBLE_EQ(rin.RoundTripTime, 0.1);
  EXPECT_EQ(odd.BytesSent, 0u);
  EXPECT_EQ(odd.SSRC, 0u);
}

TEST(OpenH264EncoderBuilderTest, CarriesEveryParameter) {
  quality::H264EncoderParams p = quality::remoteDesktopEncoderParams(1234567);
  auto builder = std::dynamic_pointer_cast<mediadevices::openh264::Params>(OpenH264EncoderBuilder(p));
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->BitRate, 1234567);
  EXPECT_EQ(builder->UsageType, mediadevices::openh264::CameraVideoRealTime);
  EXPECT_EQ(builder->RCMode, mediadevices::openh264::RCBitrateMode);
  EXPECT_FALSE(builder->EnableFrameSkip);
  EXPECT_EQ(builder->SliceMode, mediadevices::openh264::SMSingleSlice);
  EXPECT_EQ(builder->SliceSizeConstraint, p.SliceSizeConstraint);
  EXPECT_EQ(builder->IntraPeriod, 30u);
  EXPECT_EQ(builder->RTPCodec().MimeType, "video/H264");
}

}  // namespace
}  // namespace lumora::remote_desktop::session
