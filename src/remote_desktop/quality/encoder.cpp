#include "remote_desktop/quality/encoder.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"

namespace lumora::remote_desktop::quality {
namespace {

// "12.500" -> "12.5", "3.000" -> "3".
std::string TrimDecimals(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

H264EncoderParams remoteDesktopEncoderParams(int bitrate) {
  H264EncoderParams p;
  p.BitRate = bitrate;
  p.UsageType = kUsageTypeCameraVideoRealTime;
  p.RCMode = kRCModeBitrate;
  p.EnableFrameSkip = false;
  p.SliceMode = kSliceModeSingleSlice;
  p.SliceNum = 1;
  p.SliceSizeConstraint = 0;
  return p;
}

mediadevices::prop::Media effectiveRemoteDesktopEncoderProperty(const mediadevices::prop::Media& media,
                                                                float frameRate) {
  mediadevices::prop::Media m = media;
  if (!(m.FrameRate > 0)) m.FrameRate = frameRate;
  return m;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  long long ns = d.count();
  long long mag = ns < 0 ? -ns : ns;
  if (mag < 1000) return fmt::format("{}ns", ns);
  if (mag < 1000000) return TrimDecimals(fmt::format("{:.3f}", static_cast<double>(ns) / 1e3)) + "µs";
  if (mag < 1000000000) return TrimDecimals(fmt::format("{:.3f}", static_cast<double>(ns) / 1e6)) + "ms";
  return TrimDecimals(fmt::format("{:.3f}", static_cast<double>(ns) / 1e9)) + "s";
}

remoteDesktopMeasuredEncoder::remoteDesktopMeasuredEncoder(std::shared_ptr<codec::ReadCloser> inner,
                                                           std::shared_ptr<std::chrono::nanoseconds> cell,
                                                           int w, int h, float fps,
                                                           std::shared_ptr<foundation::clock::Clock> clock)
    : inner_(std::move(inner)),
      sourceReadDuration(std::move(cell)),
      width(w),
      height(h),
      frameRate(fps),
      clock_(foundation::clock::Required(std::move(clock), "the measured encoder")) {}

codec::ReadResult remoteDesktopMeasuredEncoder::Read() {
  *sourceReadDuration = std::chrono::nanoseconds::zero();
  foundation::clock::SteadyTime start = clock_->Now();
  codec::ReadResult r = inner_->Read();
  foundation::clock::SteadyTime end = clock_->Now();
  if (!r.err.has_value()) return r;

  std::chrono::nanoseconds source = *sourceReadDuration;
  std::chrono::nanoseconds encode = (end - start) - source;
  if (source > kSlowFrameThreshold || encode > kSlowFrameThreshold) {
    if (!lastSlowLog.has_value() || end - *lastSlowLog >= kSlowFrameLogInterval) {
      foundation::logger::Infof("Remote desktop slow video frame: source={} encode={} size={}x{} fps={:.0f}",
                                FormatDuration(source), FormatDuration(encode), width, height, frameRate);
      lastSlowLog = end;
    }
  }
  return r;
}

remoteDesktopH264Encoder::remoteDesktopH264Encoder(std::shared_ptr<codec::VideoEncoderBuilder> params,
                                                   float fps, std::shared_ptr<foundation::clock::Clock> clock)
    : params_(std::move(params)),
      frameRate(fps),
      clock_(foundation::clock::Required(std::move(clock), "the remote desktop's H.264 encoder")) {}

Result<std::shared_ptr<codec::ReadCloser>> remoteDesktopH264Encoder::BuildVideoEncoder(
    std::shared_ptr<mediadevices::frames::video::Reader> reader, const mediadevices::prop::Media& property) {
  mediadevices::prop::Media media = effectiveRemoteDesktopEncoderProperty(property, frameRate);
  auto cell = std::make_shared<std::chrono::nanoseconds>(0);
  std::shared_ptr<mediadevices::frames::video::Reader> measured;
  if (reader != nullptr) {
    measured = std::make_shared<mediadevices::frames::video::ReaderFunc>(
        [reader = std::move(reader), cell, clock = clock_]() {
          foundation::clock::SteadyTime start = clock->Now();
          mediadevices::frames::video::ReadResult r = reader->Read();
          *cell = clock->Now() - start;
          return r;
        });
  }
  Result<std::shared_ptr<codec::ReadCloser>> inner = params_->BuildVideoEncoder(std::move(measured), media);
  if (!inner) return std::move(inner).error();
  return std::shared_ptr<codec::ReadCloser>(std::make_shared<remoteDesktopMeasuredEncoder>(
      std::move(inner).value(), std::move(cell), media.Width, media.Height, media.FrameRate, clock_));
}

}  // namespace lumora::remote_desktop::quality
