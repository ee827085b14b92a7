#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock/clock.hpp"
#include "remote_desktop/quality/profile.hpp"

// The link metrics of a remote-desktop peer, read from its WebRTC
// statistics, and their assessment.
namespace lumora::remote_desktop::quality {

// The statistics entry types the metrics read (the standard type names).
inline constexpr std::string_view kStatsTypeTransport = "transport";
inline constexpr std::string_view kStatsTypeCandidatePair = "candidate-pair";
inline constexpr std::string_view kStatsTypeRemoteInboundRTP = "remote-inbound-rtp";
inline constexpr std::string_view kStatsTypeOutboundRTP = "outbound-rtp";

// One entry of a peer connection's statistics report, with the standard
// members the metrics read; a member the stack does not report stays zero
// or empty.
struct StatsEntry {
  std::string ID;
  std::string Type;
  // transport, outbound-rtp: bytesSent.
  std::uint64_t BytesSent = 0;
  // transport: selectedCandidatePairId.
  std::string SelectedCandidatePairID;
  // candidate-pair: currentRoundTripTime (seconds), availableOutgoingBitrate
  // (bits per second).
  double CurrentRoundTripTime = 0;
  double AvailableOutgoingBitrate = 0;
  // remote-inbound-rtp, outbound-rtp: kind ("video", "audio").
  std::string Kind;
  // remote-inbound-rtp: roundTripTime (seconds).
  double RoundTripTime = 0;
  // outbound-rtp: ssrc, framesEncoded, qualityLimitationReason.
  std::uint32_t SSRC = 0;
  std::uint32_t FramesEncoded = 0;
  std::string QualityLimitationReason;
};

// A statistics report: its entries in the order they are walked (the order
// of a report carries no meaning).
using StatsReport = std::vector<StatsEntry>;

// What the metrics remember from one report to the next (the tunnel's
// statistics memory). A zero time means none is remembered.
struct StatsMemory {
  foundation::clock::SteadyTime remoteDesktopStatsLastTime{};
  std::uint64_t remoteDesktopStatsLastBytes = 0;
  std::uint32_t remoteDesktopStatsLastFrames = 0;
  std::uint32_t remoteDesktopStatsLastSSRC = 0;
  std::uint64_t remoteDesktopStatsLastTransportBytes = 0;

  // resetRemoteDesktopStats: no time, all counters 0.
  void Reset() { *this = StatsMemory{}; }
};

struct remoteDesktopMetrics {
  double currentRoundTripTime = 0;      // seconds
  double availableOutgoingBitrate = 0;  // bits per second, from the stack
  double estimatedOutgoingBitrate = 0;  // bits per second, from byte counts
  double framesPerSecond = 0;
  std::string qualityLimitationReason;
};

struct remoteDesktopQualityAssessment {
  double effectiveBitrate = 0;
  double expectedBitrate = 0;
  bool bitrateReliable = false;
  bool poorLink = false;
  bool goodLink = false;
};

// The link metrics of one report read at `now`, updating `memory`: round-
// trip time and available bit rate from the selected candidate pair (else
// the round-trip time of the video's remote-inbound entry), the quality
// limitation reason, and bit rate and frame rate estimated from the byte
// and frame counts of the video's outbound entry since the last report at
// least 0.5 s earlier (else from the transport's byte count).
remoteDesktopMetrics remoteDesktopLinkMetrics(const StatsReport& report, foundation::clock::SteadyTime now,
                                              StatsMemory& memory);

// The link is poor when a reliable bit rate is below 80 % of what the level
// needs, the sender reports a bandwidth limitation, or the round-trip time
// is above 0.45 s. It is good (for levels 1 and 2 only) when, without a
// bandwidth limitation, a reliable bit rate is above 110 % of what the next
// better level needs and the round-trip time is below 0.25 s.
remoteDesktopQualityAssessment remoteDesktopAssessQuality(int width, int height, int level,
                                                          const remoteDesktopQualityProfile* profile,
                                                          const remoteDesktopMetrics& metrics);

// The consecutive good and poor assessments of a tunnel.
struct QualityCounters {
  int remoteDesktopQualityGood = 0;
  int remoteDesktopQualityBad = 0;
};

// Assessments in a row before a change, and the hold-off after the last
// change (the time must be more than this).
inline constexpr int kPoorAssessmentsToLower = 2;
inline constexpr int kGoodAssessmentsToRaise = 3;
inline constexpr std::chrono::seconds kLowerHoldOff{6};
inline constexpr std::chrono::seconds kRaiseHoldOff{12};

// Counts one assessment and tells the level to move to: level + 1 after two
// poor assessments in a row more than 6 s after the last change, level - 1
// after three good ones more than 12 s after it; none otherwise. An
// assessment neither poor nor good clears both counts.
std::optional<int> NextQualityLevel(const remoteDesktopQualityAssessment& assessment, int level,
                                    std::chrono::nanoseconds sinceChange, QualityCounters& counters);

}  // namespace lumora::remote_desktop::quality
