#include "remote_desktop/quality/profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumora::remote_desktop::quality {
namespace {

// Rounds to the nearest integer, halves away from zero, kept within int.
int RoundToInt(double v) {
  double r = std::round(v);
  if (!(r > static_cast<double>(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

}  // namespace

int ClampQualityLevel(int level) { return std::clamp(level, kMinQualityLevel, kMaxQualityLevel); }

const remoteDesktopQualityProfile& QualityProfileForLevel(int level) {
  return remoteDesktopQualityProfiles[static_cast<std::size_t>(ClampQualityLevel(level))];
}

std::optional<int> QualityLevelOfMode(std::string_view mode) {
  if (mode == kQualityModeHigh) return 0;
  if (mode == kQualityModeMedium) return 1;
  if (mode == kQualityModeLow) return 2;
  return std::nullopt;
}

double QualityBitrateFloor(int level) {
  switch (level) {
    case 0:
      return 8000000;
    case 1:
      return 1500000;
    default:
      return 650000;
  }
}

double QualityBitrateFactor(int level) {
  switch (level) {
    case 0:
      return 0.35;
    case 1:
      return 0.16;
    default:
      return 0.06;
  }
}

Size remoteDesktopTargetSize(int width, int height, const remoteDesktopQualityProfile* profile) {
  if (profile == nullptr || width < 1 || height < 1) return {width, height};
  double s = profile->Scale > 0 ? profile->Scale : 1;
  int w = RoundToInt(s * width);
  int h = RoundToInt(s * height);
  if (profile->MinWidth > 0 && w < profile->MinWidth) w = profile->MinWidth;
  if (profile->MinHeight > 0 && h < profile->MinHeight) h = profile->MinHeight;
  if (w > 0 && w % 2 != 0) --w;
  if (h > 0 && h % 2 != 0) --h;
  return {std::min(w, width), std::min(h, height)};
}

double remoteDesktopExpectedBitrate(int width, int height, int level,
                                    const remoteDesktopQualityProfile* profile) {
  Size t = remoteDesktopTargetSize(width, height, profile);
  if (profile == nullptr || t.Width < 1 || t.Height < 1 || !(profile->FPS > 0)) return 0;
  double need = static_cast<double>(profile->FPS) * t.Width * t.Height * QualityBitrateFactor(level);
  return std::max(QualityBitrateFloor(level), need);
}

int remoteDesktopEncoderTargetBitrate(int width, int height, const remoteDesktopQualityProfile* profile,
                                      int level) {
  if (profile == nullptr) return 0;
  double b = remoteDesktopExpectedBitrate(width, height, level, profile);
  if (!(b > 0)) return 0;
  if (b > 2147483647.0) return 2147483647;
  return RoundToInt(b);
}

}  // namespace lumora::remote_desktop::quality
