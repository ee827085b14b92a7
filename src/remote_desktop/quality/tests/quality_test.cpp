#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop/quality/encoder.hpp"
#include "remote_desktop/quality/profile.hpp"
#include "remote_desktop/quality/stats.hpp"

namespace lumora::remote_desktop::quality {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const remoteDesktopQualityProfile* Level(int level) { return &QualityProfileForLevel(level); }

TEST(QualityProfileTest, TargetSizes) {
  constexpr remoteDesktopQualityProfile kMin{"min", 0.5, 8, 801, 300, 0};
  constexpr remoteDesktopQualityProfile kNoScale{"noscale", 0, 8, 0, 0, 0};
  struct Case {
    int width, height;
    const remoteDesktopQualityProfile* profile;
    Size want;
  } cases[] = {
      {1920, 1080, Level(0), {1920, 1080}},
      {1920, 1080, Level(1), {1440, 810}},
      {1920, 1080, Level(2), {960, 540}},
      {1366, 768, Level(1), {1024, 576}},  // 1024.5 rounds to 1025, made even
      {1366, 768, Level(2), {682, 384}},
      {3, 3, Level(1), {2, 2}},  // 2.25 -> 2
      {1, 1, Level(2), {0, 0}},  // 0.5 rounds to 1, made even
      {1920, 1080, nullptr, {1920, 1080}},
      {0, 1080, Level(2), {0, 1080}},
      {1000, 200, &kMin, {800, 200}},  // raised to 801, made even, kept within the height
      {1921, 1081, &kNoScale, {1920, 1080}},
      {600, 1000, &kMin, {600, 500}},  // the minimum width is capped by the source width
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remoteDesktopTargetSize(c.width, c.height, c.profile), c.want)
        << c.width << "x" << c.height << " " << (c.profile ? c.profile->Name : "none");
  }
}

TEST(QualityProfileTest, LevelsAndModes) {
  EXPECT_EQ(QualityProfileForLevel(-3).Name, "high");
  EXPECT_EQ(QualityProfileForLevel(7).Name, "low");
  EXPECT_EQ(QualityLevelOfMode("medium"), 1);
  EXPECT_EQ(QualityLevelOfMode("auto"), std::nullopt);
  EXPECT_EQ(QualityBitrateFloor(9), 650000);
  EXPECT_EQ(QualityBitrateFactor(-1), 0.06);
}

TEST(QualityProfileTest, ExpectedAndEncoderBitrates) {
  constexpr remoteDesktopQualityProfile kStill{"still", 1, 0, 0, 0, 0};
  constexpr remoteDesktopQualityProfile kHuge{"huge", 1, 1e9f, 0, 0, 0};
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(1920, 1080, 0, Level(0)), 20.0 * 1920 * 1080 * 0.35);
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(1920, 1080, 1, Level(1)), 12.0 * 1440 * 810 * 0.16);
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(1920, 1080, 2, Level(2)), 650000);  // the floor
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(640, 480, 0, Level(0)), 8000000);   // the floor
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(1920, 1080, 0, &kStill), 0);
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(1, 1, 2, Level(2)), 0);  // empty target
  EXPECT_DOUBLE_EQ(remoteDesktopExpectedBitrate(1920, 1080, 0, nullptr), 0);

  EXPECT_EQ(remoteDesktopEncoderTargetBitrate(1920, 1080, Level(0), 0), 14515200);
  EXPECT_EQ(remoteDesktopEncoderTargetBitrate(1920, 1080, Level(1), 1), 2239488);
  EXPECT_EQ(remoteDesktopEncoderTargetBitrate(1920, 1080, Level(2), 2), 650000);
  EXPECT_EQ(remoteDesktopEncoderTargetBitrate(1920, 1080, nullptr, 0), 0);
  EXPECT_EQ(remoteDesktopEncoderTargetBitrate(0, 0, Level(0), 0), 0);
  EXPECT_EQ(remoteDesktopEncoderTargetBitrate(4000, 4000, &kHuge, 0), 2147483647);
}

TEST(QualityEncoderTest, Params) {
  H264EncoderParams p = remoteDesktopEncoderParams(2239488);
  EXPECT_EQ(p.BitRate, 2239488);
  EXPECT_EQ(p.KeyFrameInterval, 0);
  EXPECT_EQ(p.UsageType, 0);
  EXPECT_EQ(p.RCMode, 1);
  EXPECT_FALSE(p.EnableFrameSkip);
  EXPECT_EQ(p.MaxNalSize, 0u);
  EXPECT_EQ(p.IntraPeriod, 30u);
  EXPECT_EQ(p.MultipleThreadIdc, 0);
  EXPECT_EQ(p.SliceMode, 0u);
  EXPECT_EQ(p.SliceNum, 1u);
  EXPECT_EQ(p.SliceSizeConstraint, 0u);

  mediadevices::prop::Media media;
  media.Width = 640;
  EXPECT_EQ(effectiveRemoteDesktopEncoderProperty(media, 12).FrameRate, 12);
  media.FrameRate = 30;
  EXPECT_EQ(effectiveRemoteDesktopEncoderProperty(media, 12).FrameRate, 30);

  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(850)), "850ns");
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(12500)), "12.5ms");
  EXPECT_EQ(FormatDuration(milliseconds(1250)), "1.25s");
}

// Statistics of one sample: the selected pair's figures and the video's
// outbound counters.
StatsReport Sample(std::uint64_t bytes, std::uint32_t frames, std::uint32_t ssrc = 1, double avail = 0,
                   double rtt = 0) {
  StatsEntry transport{
      .ID = "T1", .Type = "transport", .BytesSent = bytes + 100, .SelectedCandidatePairID = "CP1"};
  StatsEntry pair{
      .ID = "CP1", .Type = "candidate-pair", .CurrentRoundTripTime = rtt, .AvailableOutgoingBitrate = avail};
  StatsEntry out{.ID = "OT1",
                 .Type = "outbound-rtp",
                 .BytesSent = bytes,
                 .Kind = "video",
                 .SSRC = ssrc,
                 .FramesEncoded = frames};
  return {transport, pair, out};
}

TEST(QualityMetricsTest, SelectedPairAndRoundTripFallback) {
  StatsMemory memory;
  foundation::clock::SteadyTime now = foundation::clock::SteadyTime{} + std::chrono::hours(1);
  // The transport walk stops at the first entry that names a pair; the
  // transport bytes are the last non-zero ones walked.
  StatsReport report = {
      {.ID = "T0", .Type = "transport", .BytesSent = 500},
      {.ID = "T1", .Type = "transport", .BytesSent = 0, .SelectedCandidatePairID = "CP1"},
      {.ID = "T2", .Type = "transport", .BytesSent = 9, .SelectedCandidatePairID = "CP2"},
      {.ID = "CP1", .Type = "candidate-pair", .CurrentRoundTripTime = 0.12, .AvailableOutgoingBitrate = 3e6},
      {.ID = "CP2", .Type = "candidate-pair", .CurrentRoundTripTime = 0.9, .AvailableOutgoingBitrate = 1},
  };
  remoteDesktopMetrics m = remoteDesktopLinkMetrics(report, now, memory);
  EXPECT_DOUBLE_EQ(m.currentRoundTripTime, 0.12);
  EXPECT_DOUBLE_EQ(m.availableOutgoingBitrate, 3e6);
  EXPECT_EQ(memory.remoteDesktopStatsLastTransportBytes, 500u);
  EXPECT_EQ(memory.remoteDesktopStatsLastTime, now);

  // Without a pair round-trip time the first video remote-inbound entry
  // gives it; an audio entry is skipped.
  StatsReport inbound = {
      {.ID = "RA", .Type = "remote-inbound-rtp", .Kind = "audio", .RoundTripTime = 0.7},
      {.ID = "RV", .Type = "remote-inbound-rtp", .Kind = "video", .RoundTripTime = 0.3},
      {.ID = "RV2", .Type = "remote-inbound-rtp", .Kind = "", .RoundTripTime = 0.9},
  };
  EXPECT_DOUBLE_EQ(remoteDesktopLinkMetrics(inbound, now, memory).currentRoundTripTime, 0.3);
}

TEST(QualityMetricsTest, EstimatesFromOutboundCounters) {
  StatsMemory memory;
  foundation::clock::SteadyTime t0 = foundation::clock::SteadyTime{} + std::chrono::hours(1);

  remoteDesktopMetrics first = remoteDesktopLinkMetrics(Sample(10000, 100), t0, memory);
  EXPECT_EQ(first.estimatedOutgoingBitrate, 0);
  EXPECT_EQ(first.framesPerSecond, 0);

  remoteDesktopMetrics second = remoteDesktopLinkMetrics(Sample(135000, 112), t0 + seconds(1), memory);
  EXPECT_DOUBLE_EQ(second.estimatedOutgoingBitrate, 1e6);
  EXPECT_DOUBLE_EQ(second.framesPerSecond, 12);

  // Less than 0.5 s later: no estimate, but the sample is remembered.
  remoteDesktopMetrics quick = remoteDesktopLinkMetrics(Sample(200000, 120), t0 + milliseconds(1400), memory);
  EXPECT_EQ(quick.estimatedOutgoingBitrate, 0);
  EXPECT_EQ(memory.remoteDesktopStatsLastBytes, 200000u);

  // A restarted stream (new SSRC) gives no estimate on its first sample.
  remoteDesktopMetrics restarted = remoteDesktopLinkMetrics(Sample(5000, 10, 2), t0 + seconds(3), memory);
  EXPECT_EQ(restarted.estimatedOutgoingBitrate, 0);
  EXPECT_EQ(restarted.framesPerSecond, 0);
  EXPECT_EQ(memory.remoteDesktopStatsLastSSRC, 2u);
  remoteDesktopMetrics next = remoteDesktopLinkMetrics(Sample(30000, 20, 2), t0 + seconds(5), memory);
  EXPECT_DOUBLE_EQ(next.estimatedOutgoingBitrate, 100000);
  EXPECT_DOUBLE_EQ(next.framesPerSecond, 5);
}

TEST(QualityMetricsTest, TransportFallbackAndLimitationReason) {
  StatsMemory memory;
  foundation::clock::SteadyTime t0 = foundation::clock::SteadyTime{} + std::chrono::hours(1);
  StatsReport a = {{.ID = "T", .Type = "transport", .BytesSent = 1000}};
  StatsReport b = {{.ID = "T", .Type = "transport", .BytesSent = 126000},
                   {.ID = "O", .Type = "outbound-rtp", .BytesSent = 5, .Kind = "audio"}};
  EXPECT_EQ(remoteDesktopLinkMetrics(a, t0, memory).estimatedOutgoingBitrate, 0);
  EXPECT_DOUBLE_EQ(remoteDesktopLinkMetrics(b, t0 + seconds(1), memory).estimatedOutgoingBitrate, 1e6);

  StatsReport limited = {
      {.ID = "O", .Type = "outbound-rtp", .Kind = "video", .QualityLimitationReason = "bandwidth"}};
  EXPECT_EQ(remoteDesktopLinkMetrics(limited, t0 + seconds(2), memory).qualityLimitationReason, "bandwidth");
}

TEST(QualityAssessmentTest, Thresholds) {
  const double expected1 = 12.0 * 1440 * 810 * 0.16;  // level 1 on 1920 x 1080
  const double up1 = 20.0 * 1920 * 1080 * 0.35;       // level 0
  const double up2 = expected1;                       // level 1, from level 2
  struct Case {
    const char* name;
    int level;
    remoteDesktopMetrics metrics;
    bool reliable, poor, good;
  } cases[] = {
      {"at 80 % is not poor", 1, {.availableOutgoingBitrate = 0.8 * expected1}, true, false, false},
      {"below 80 % is poor", 1, {.availableOutgoingBitrate = 0.8 * expected1 - 1}, true, true, false},
      {"estimate alone never poor", 1, {.estimatedOutgoingBitrate = 5e5}, false, false, false},
      {"estimate alone never good", 1, {.estimatedOutgoingBitrate = 5e7}, false, false, false},
      {"bandwidth limited",
       1,
       {.availableOutgoingBitrate = 5e7, .qualityLimitationReason = "bandwidth"},
       true,
       true,
       false},
      {"rtt 0.45 not poor", 1, {.currentRoundTripTime = 0.45}, false, false, false},
      {"rtt above 0.45 poor", 1, {.currentRoundTripTime = 0.451}, false, true, false},
      {"good above 110 % of the better level",
       1,
       {.currentRoundTripTime = 0.1, .availableOutgoingBitrate = 1.1 * up1 + 1},
       true,
       false,
       true},
      {"at 110 % not good",
       1,
       {.currentRoundTripTime = 0.1, .availableOutgoingBitrate = 1.1 * up1},
       true,
       false,
       false},
      {"rtt 0.25 not good",
       1,
       {.currentRoundTripTime = 0.25, .availableOutgoingBitrate = 1e9},
       true,
       false,
       false},
      {"level 2 good",
       2,
       {.currentRoundTripTime = 0.2, .availableOutgoingBitrate = 1.1 * up2 + 1},
       true,
       false,
       true},
      {"level 0 never good",
       0,
       {.currentRoundTripTime = 0.01, .availableOutgoingBitrate = 1e9},
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    remoteDesktopQualityAssessment a =
        remoteDesktopAssessQuality(1920, 1080, c.level, &QualityProfileForLevel(c.level), c.metrics);
    EXPECT_EQ(a.bitrateReliable, c.reliable) << c.name;
    EXPECT_EQ(a.poorLink, c.poor) << c.name;
    EXPECT_EQ(a.goodLink, c.good) << c.name;
  }
  remoteDesktopQualityAssessment est =
      remoteDesktopAssessQuality(1920, 1080, 1, Level(1), {.estimatedOutgoingBitrate = 5e6});
  EXPECT_DOUBLE_EQ(est.effectiveBitrate, 5e6);
  EXPECT_DOUBLE_EQ(est.expectedBitrate, expected1);
}

TEST(QualityAssessmentTest, NextLevelNeedsRepeatsAndHoldOff) {
  const remoteDesktopQualityAssessment poor{.poorLink = true};
  const remoteDesktopQualityAssessment good{.goodLink = true};
  const remoteDesktopQualityAssessment neither{};
  struct Step {
    remoteDesktopQualityAssessment a;
    std::chrono::milliseconds since;
    std::optional<int> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two poor after the hold-off", {{poor, seconds(4), {}}, {poor, seconds(7), 2}}},
      {"two poor at exactly 6 s",
       {{poor, seconds(3), {}}, {poor, seconds(6), {}}, {poor, milliseconds(6001), 2}}},
      {"three good after 12 s",
       {{good, seconds(9), {}}, {good, seconds(12), {}}, {good, milliseconds(12001), 0}}},
      {"a good one breaks the poor run",
       {{poor, seconds(20), {}}, {good, seconds(20), {}}, {poor, seconds(20), {}}}},
      {"neither clears the counts",
       {{good, seconds(20), {}},
        {good, seconds(20), {}},
        {neither, seconds(20), {}},
        {good, seconds(20), {}}}},
  };
  for (const Case& c : cases) {
    QualityCounters counters;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(NextQualityLevel(c.steps[i].a, 1, c.steps[i].since, counters), c.steps[i].want)
          << c.name << " step " << i;
    }
  }
  QualityCounters counters{.remoteDesktopQualityGood = 2, .remoteDesktopQualityBad = 0};
  EXPECT_EQ(NextQualityLevel(neither, 1, seconds(1), counters), std::nullopt);
  EXPECT_EQ(counters.remoteDesktopQualityGood, 0);
}

}  // namespace
}  // namespace lumora::remote_desktop::quality
