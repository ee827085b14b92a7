#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The remote desktop's quality profiles and their arithmetic: the picture
// size, frame rate and colour depth of each level and the bit rate they need.
namespace lumora::remote_desktop::quality {

// One quality profile: the picture is scaled by `Scale` (at least
// MinWidth x MinHeight when those are positive), sent at most `FPS` frames a
// second, and its colour bytes keep only their top 8 - ColorShift bits.
struct remoteDesktopQualityProfile {
  std::string_view Name;
  double Scale = 1;
  float FPS = 0;
  int MinWidth = 0;
  int MinHeight = 0;
  std::uint8_t ColorShift = 0;
};

// Indexed by the quality level: 0 "high", 1 "medium", 2 "low".
inline constexpr std::array<remoteDesktopQualityProfile, 3> remoteDesktopQualityProfiles = {{
    {"high", 1.0, 20, 0, 0, 0},
    {"medium", 0.75, 12, 0, 0, 3},
    {"low", 0.5, 8, 0, 0, 5},
}};

inline constexpr int kMinQualityLevel = 0;
inline constexpr int kMaxQualityLevel = 2;

// The quality modes a browser may pick.
inline constexpr std::string_view kQualityModeAuto = "auto";
inline constexpr std::string_view kQualityModeHigh = "high";
inline constexpr std::string_view kQualityModeMedium = "medium";
inline constexpr std::string_view kQualityModeLow = "low";

// The level clamped to 0...2.
int ClampQualityLevel(int level);
// The profile of the level clamped to 0...2.
const remoteDesktopQualityProfile& QualityProfileForLevel(int level);

// The level of a quality mode: "high" 0, "medium" 1, "low" 2; none for any
// other text ("auto" included).
std::optional<int> QualityLevelOfMode(std::string_view mode);

// The bit-rate floor (bits per second) and factor (bits per pixel per frame)
// of a level; every level other than 0 and 1 has those of level 2.
double QualityBitrateFloor(int level);
double QualityBitrateFactor(int level);

struct Size {
  int Width = 0;
  int Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The picture size a profile sends for a screen of width x height: the
// source size without a profile or for a width or height below 1; otherwise
// the scaled size (halves rounded away from zero), raised to the profile's
// minimum, made even and kept within the source size.
Size remoteDesktopTargetSize(int width, int height, const remoteDesktopQualityProfile* profile);

// The bit rate a level needs for a screen of width x height at `profile`:
// 0 when the target size is empty or the profile has no frame rate;
// otherwise the larger of the level's floor and FPS x target pixels x the
// level's factor.
double remoteDesktopExpectedBitrate(int width, int height, int level,
                                    const remoteDesktopQualityProfile* profile);

// The encoder's target bit rate for a screen of width x height: 0 without a
// profile or when the expected bit rate is not positive, at most
// 2147483647, otherwise the expected bit rate rounded (halves away from
// zero).
int remoteDesktopEncoderTargetBitrate(int width, int height, const remoteDesktopQualityProfile* profile,
                                      int level);

}  // namespace lumora::remote_desktop::quality
