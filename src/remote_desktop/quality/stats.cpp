#include "remote_desktop/quality/stats.hpp"

#include <chrono>

namespace lumora::remote_desktop::quality {
namespace {

bool IsVideoKind(const std::string& kind) { return kind.empty() || kind == "video"; }

double SecondsBetween(foundation::clock::SteadyTime from, foundation::clock::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

constexpr double kMinSampleSeconds = 0.5;

}  // namespace

remoteDesktopMetrics remoteDesktopLinkMetrics(const StatsReport& report, foundation::clock::SteadyTime now,
                                              StatsMemory& memory) {
  remoteDesktopMetrics m;
  const foundation::clock::SteadyTime none{};

  std::uint64_t transportBytes = 0;
  std::string selected;
  for (const StatsEntry& e : report) {
    if (e.Type != kStatsTypeTransport) continue;
    if (e.BytesSent != 0) transportBytes = e.BytesSent;
    if (!e.SelectedCandidatePairID.empty()) {
      selected = e.SelectedCandidatePairID;
      break;
    }
  }
  if (!selected.empty()) {
    for (const StatsEntry& e : report) {
      if (e.ID != selected) continue;
      if (e.Type == kStatsTypeCandidatePair) {
        m.currentRoundTripTime = e.CurrentRoundTripTime;
        m.availableOutgoingBitrate = e.AvailableOutgoingBitrate;
      }
      break;
    }
  }

  for (const StatsEntry& e : report) {
    if (e.Type != kStatsTypeRemoteInboundRTP || !IsVideoKind(e.Kind)) continue;
    if (m.currentRoundTripTime == 0 && e.RoundTripTime > 0) m.currentRoundTripTime = e.RoundTripTime;
    break;
  }

  for (const StatsEntry& e : report) {
    if (e.Type != kStatsTypeOutboundRTP || !IsVideoKind(e.Kind)) continue;
    if (!e.QualityLimitationReason.empty()) m.qualityLimitationReason = e.QualityLimitationReason;
    if (e.BytesSent != 0) {
      if (memory.remoteDesktopStatsLastSSRC != 0 && memory.remoteDesktopStatsLastSSRC != e.SSRC) {
        // A new outbound stream: its counters start again.
        memory.remoteDesktopStatsLastTime = none;
        memory.remoteDesktopStatsLastBytes = 0;
        memory.remoteDesktopStatsLastFrames = 0;
      }
      if (memory.remoteDesktopStatsLastTime != none && e.BytesSent >= memory.remoteDesktopStatsLastBytes) {
        double dt = SecondsBetween(memory.remoteDesktopStatsLastTime, now);
        if (dt >= kMinSampleSeconds) {
          m.estimatedOutgoingBitrate =
              8.0 * static_cast<double>(e.BytesSent - memory.remoteDesktopStatsLastBytes) / dt;
        }
      }
      memory.remoteDesktopStatsLastBytes = e.BytesSent;
    }
    if (e.FramesEncoded != 0) {
      if (memory.remoteDesktopStatsLastTime != none &&
          e.FramesEncoded >= memory.remoteDesktopStatsLastFrames) {
        double dt = SecondsBetween(memory.remoteDesktopStatsLastTime, now);
        if (dt >= kMinSampleSeconds) {
          m.framesPerSecond = static_cast<double>(e.FramesEncoded - memory.remoteDesktopStatsLastFrames) / dt;
        }
      }
      memory.remoteDesktopStatsLastFrames = e.FramesEncoded;
    }
    memory.remoteDesktopStatsLastTime = now;
    memory.remoteDesktopStatsLastSSRC = e.SSRC;
    break;
  }

  if (m.estimatedOutgoingBitrate == 0 && transportBytes != 0) {
    if (memory.remoteDesktopStatsLastTransportBytes != 0 && memory.remoteDesktopStatsLastTime != none &&
        transportBytes >= memory.remoteDesktopStatsLastTransportBytes) {
      double dt = SecondsBetween(memory.remoteDesktopStatsLastTime, now);
      if (dt >= kMinSampleSeconds) {
        m.estimatedOutgoingBitrate =
            8.0 * static_cast<double>(transportBytes - memory.remoteDesktopStatsLastTransportBytes) / dt;
      }
    }
    memory.remoteDesktopStatsLastTransportBytes = transportBytes;
    if (memory.remoteDesktopStatsLastTime == none) memory.remoteDesktopStatsLastTime = now;
  }
  return m;
}

remoteDesktopQualityAssessment remoteDesktopAssessQuality(int width, int height, int level,
                                                          const remoteDesktopQualityProfile* profile,
                                                          const remoteDesktopMetrics& metrics) {
  remoteDesktopQualityAssessment a;
  a.effectiveBitrate = metrics.availableOutgoingBitrate > 0 ? metrics.availableOutgoingBitrate
                                                            : metrics.estimatedOutgoingBitrate;
  a.bitrateReliable = metrics.availableOutgoingBitrate > 0;
  a.expectedBitrate = remoteDesktopExpectedBitrate(width, height, level, profile);

  bool hasBitrate = a.bitrateReliable && a.effectiveBitrate > 0 && a.expectedBitrate > 0;
  bool bandwidthLimited = metrics.qualityLimitationReason == "bandwidth";

  a.poorLink = (hasBitrate && a.effectiveBitrate < 0.8 * a.expectedBitrate) || bandwidthLimited ||
               metrics.currentRoundTripTime > 0.45;
  if (level > 0 && level < 3) {
    int better = level - 1;
    double up = remoteDesktopExpectedBitrate(width, height, better, &QualityProfileForLevel(better));
    a.goodLink = !bandwidthLimited && hasBitrate && up > 0 && a.effectiveBitrate > 1.1 * up &&
                 metrics.currentRoundTripTime < 0.25;
  }
  return a;
}

std::optional<int> NextQualityLevel(const remoteDesktopQualityAssessment& assessment, int level,
                                    std::chrono::nanoseconds sinceChange, QualityCounters& counters) {
  if (assessment.poorLink) {
    ++counters.remoteDesktopQualityBad;
    counters.remoteDesktopQualityGood = 0;
    if (counters.remoteDesktopQualityBad >= kPoorAssessmentsToLower && sinceChange > kLowerHoldOff) {
      return level + 1;
    }
  } else if (assessment.goodLink) {
    ++counters.remoteDesktopQualityGood;
    counters.remoteDesktopQualityBad = 0;
    if (counters.remoteDesktopQualityGood >= kGoodAssessmentsToRaise && sinceChange > kRaiseHoldOff) {
      return level - 1;
    }
  } else {
    counters = QualityCounters{};
  }
  return std::nullopt;
}

}  // namespace lumora::remote_desktop::quality
