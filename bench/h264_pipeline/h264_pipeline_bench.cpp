// The cost of the video pipeline around the H.264 encoder: frames of a
// 1920x1080 desktop (synthetic RGBA: X11 capture is not used here) go
// through a track's RTP reader (broadcaster, I420 conversion, encoder,
// copy, RTP packetisation) with the encoder settings of the remote
// desktop's "high" profile (20 frames a second, 14.5 Mbit/s) on one core,
// against OpenH264 alone encoding the same frames, already in I420, with the
// same settings in the same run. The content scrolls, so every frame
// differs. The last line gives CPU time per frame, frames per second and the
// share the pipeline adds to the encoder's own cost.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/conversion/conversion.hpp"
#include "mediadevices/frames/ycbcr.hpp"
#include "mediadevices/openh264/openh264.hpp"
#include "mediadevices/track/video_track.hpp"

namespace {

namespace md = lumora::mediadevices;
namespace video = lumora::mediadevices::video;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr float kFps = 20;
constexpr int kBitRate = static_cast<int>(kW * kH * 20 * 0.35 + 0.5);  // the "high" profile
constexpr int kFrames = 40;                                            // frames per repetition
constexpr int kScrollPixels = 8;                                       // how far the content moves each frame

// A desktop twice as wide as the screen: gradients, window-like blocks and
// rows of glyph-like marks. Frame k is the screen-wide view at k x 8 pixels.
struct Canvas {
  int w = 2 * kW;
  md::Bytes pix;
  Canvas() : pix(static_cast<std::size_t>(w) * kH * 4) {
    std::uint32_t s = 7;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &pix[(static_cast<std::size_t>(y) * w + x) * 4];
        const bool window = ((x / 480) + (y / 270)) % 3 == 0;
        const bool glyph = window && (y % 18) < 12 && ((x * 7 + y * 3) / 5) % 4 == 0;
        s = s * 1103515245 + 12345;
        p[0] = glyph ? 20 : static_cast<std::uint8_t>(window ? 235 : x * 255 / w);
        p[1] = glyph ? 20 : static_cast<std::uint8_t>(window ? 235 : y * 255 / kH);
        p[2] = glyph ? 30 : static_cast<std::uint8_t>(window ? 240 : 128 + ((s >> 28) & 7));
        p[3] = 255;
      }
    }
  }
  // The screen-wide view at `offset` pixels: it shares the canvas's pixels.
  std::shared_ptr<md::RGBA> View(int offset) const {
    md::Bytes from = pix.Slice(static_cast<std::size_t>(offset) * 4, pix.size());
    return std::make_shared<md::RGBA>(from, w * 4, md::Rect(0, 0, kW, kH));
  }
};

const Canvas& TheCanvas() {
  static Canvas c;
  return c;
}

md::openh264::Params HighProfile() {
  md::openh264::Params p = md::openh264::NewParams();
  p.BitRate = kBitRate;
  p.UsageType = md::openh264::CameraVideoRealTime;
  p.RCMode = md::openh264::RCBitrateMode;
  p.EnableFrameSkip = false;
  p.SliceMode = md::openh264::SMSingleSlice;
  p.SliceNum = 1;
  p.SliceSizeConstraint = 0;
  p.MultipleThreadIdc = 1;  // one core
  return p;
}

// The remote desktop's builder: the profile's frame rate goes to the encoder.
class ProfileBuilder final : public md::codec::VideoEncoderBuilder {
 public:
  lumora::Result<std::shared_ptr<md::codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<video::Reader> r, const md::prop::Media& m) override {
    md::prop::Media with = m;
    with.FrameRate = kFps;
    return params_.BuildVideoEncoder(std::move(r), with);
  }
  md::codec::RTPCodec RTPCodec() override { return params_.RTPCodec(); }

 private:
  md::openh264::Params params_ = HighProfile();
};

class SyntheticScreen final : public md::VideoSource {
 public:
  lumora::Status Close() override { return lumora::Ok(); }
  std::string ID() override { return "synthetic-screen"; }
  video::ReadResult Read() override {
    return {TheCanvas().View((n_++ * kScrollPixels) % kW), {}, lumora::Ok()};
  }

 private:
  int n_ = 0;
};

void Pipeline(benchmark::State& state) {
  auto selector = md::NewCodecSelector({md::WithVideoEncoders({std::make_shared<ProfileBuilder>()})});
  std::shared_ptr<md::Track> track = md::NewVideoTrack(std::make_shared<SyntheticScreen>(), selector);
  auto reader = track->NewRTPReader("h264", 1234, md::rtpOutboundMTU);
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  std::size_t packets = 0;
  for (auto _ : state) {
    md::RTPReadResult r = (*reader)->Read();
    if (!r.err) {
      state.SkipWithError(r.err.error().message().c_str());
      break;
    }
    packets += r.packets.size();
    r.release();
  }
  benchmark::DoNotOptimize(packets);
  (void)(*reader)->Close();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// OpenH264 alone, with the settings the wrapper applies, on the same frames
// converted beforehand.
void OpenH264Alone(benchmark::State& state) {
  static std::vector<std::shared_ptr<md::YCbCr>> frames = [] {
    std::vector<std::shared_ptr<md::YCbCr>> out;
    int k = 0;
    auto src = std::make_shared<video::ReaderFunc>([&k] {
      return video::ReadResult{TheCanvas().View((k++ * kScrollPixels) % kW), {}, lumora::Ok()};
    });
    std::shared_ptr<video::Reader> i420 = video::ToI420(src);
    // One probe frame first, as the pipeline reads.
    for (int i = 0; i < kFrames + 1; ++i) {
      video::ReadResult r = i420->Read();
      const auto& img = dynamic_cast<const md::YCbCr&>(*r.img);
      auto copy = md::NewYCbCr(img.Rect, md::YCbCrSubsampleRatio::k420);
      std::memcpy(copy->Y.data(), img.Y.data(), copy->Y.size());
      std::memcpy(copy->Cb.data(), img.Cb.data(), copy->Cb.size());
      std::memcpy(copy->Cr.data(), img.Cr.data(), copy->Cr.size());
      r.release();
      out.push_back(copy);
    }
    return out;
  }();
  const md::openh264::Params p = HighProfile();
  ISVCEncoder* enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  enc->GetDefaultParams(&params);
  params.iUsageType = static_cast<EUsageType>(p.UsageType);
  params.iPicWidth = kW;
  params.iPicHeight = kH;
  params.iTargetBitrate = p.BitRate;
  params.iMaxBitrate = p.BitRate;
  params.iRCMode = static_cast<RC_MODES>(p.RCMode);
  params.fMaxFrameRate = kFps;
  params.bEnableFrameSkip = p.EnableFrameSkip;
  params.uiMaxNalSize = p.MaxNalSize;
  params.uiIntraPeriod = p.IntraPeriod;
  params.iMultipleThreadIdc = static_cast<unsigned short>(p.MultipleThreadIdc);
  params.sSpatialLayers[0].iVideoWidth = kW;
  params.sSpatialLayers[0].iVideoHeight = kH;
  params.sSpatialLayers[0].fFrameRate = kFps;
  params.sSpatialLayers[0].iSpatialBitrate = p.BitRate;
  params.sSpatialLayers[0].iMaxSpatialBitrate = p.BitRate;
  params.sSpatialLayers[0].sSliceArgument.uiSliceMode = static_cast<::SliceModeEnum>(p.SliceMode);
  params.sSpatialLayers[0].sSliceArgument.uiSliceNum = p.SliceNum;
  params.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = p.SliceSizeConstraint;
  if (enc->InitializeExt(&params) != 0) {
    state.SkipWithError("OpenH264 refused the parameters");
    WelsDestroySVCEncoder(enc);
    return;
  }
  std::size_t i = 1;  // frame 0 is the pipeline's probe frame
  std::size_t bytes = 0;
  for (auto _ : state) {
    const md::YCbCr& f = *frames[i];
    i = i + 1 < frames.size() ? i + 1 : 1;
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof(pic));
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = f.YStride;
    pic.iStride[1] = pic.iStride[2] = f.CStride;
    pic.pData[0] = const_cast<unsigned char*>(f.Y.data());
    pic.pData[1] = const_cast<unsigned char*>(f.Cb.data());
    pic.pData[2] = const_cast<unsigned char*>(f.Cr.data());
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (enc->EncodeFrame(&pic, &info) != 0) {
      state.SkipWithError("OpenH264 failed to encode");
      break;
    }
    bytes += static_cast<std::size_t>(info.iFrameSizeInBytes);
  }
  benchmark::DoNotOptimize(bytes);
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Pipeline)->Iterations(kFrames)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenH264Alone)->Iterations(kFrames)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Keeps the median CPU time of each benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  (void)TheCanvas();
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args = {argv[0], reps.data(), interleave.data(), aggregates.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto m = [&](const char* name) {
    auto it = reporter.medians.find(name);
    return it == reporter.medians.end() ? 0.0 : it->second;
  };
  const double pipeline = m("Pipeline/iterations:40/process_time");
  const double alone = m("OpenH264Alone/iterations:40/process_time");
  if (pipeline <= 0 || alone <= 0) {
    std::printf("h264_pipeline: no result\n");
    return 1;
  }
  std::printf(
      "h264_pipeline: synthetic 1920x1080 RGBA (no X11 capture), 20 fps at %.1f Mbit/s, one core: pipeline "
      "%.1f ms "
      "CPU/frame (%.1f frames/s), OpenH264 alone %.1f ms (%.1f frames/s); outside the encoder %.1f%% of the "
      "pipeline, which adds %.1f%% to the encoder's own cost (goal < 15%%)\n",
      kBitRate / 1e6, pipeline, 1000.0 / pipeline, alone, 1000.0 / alone,
      100.0 * (pipeline - alone) / pipeline, 100.0 * (pipeline - alone) / alone);
  return 0;
}
