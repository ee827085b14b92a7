// The cost of the video pipeline around the H.264 encoder, on one core,
// with the encoder settings of the remote desktop's "high" profile (the
// screen's full size, 20 frames a second, 14.5 Mbit/s), against OpenH264
// alone encoding the same frames, already in I420, with the same settings
// in the same run. Two sources, measured in turn:
//
// - capture: a 1920x1080 Xvfb screen (started by the benchmark) read by the
//   X11 capture driver through shared memory, the pointer drawn in; before
//   every frame the benchmark scrolls a full-screen window by 8 pixels with
//   Xlib, so every frame differs. The pipeline is capture -> track (RTP
//   reader: broadcaster, I420 conversion, encoder, copy, RTP packetisation);
//   the reference encodes the same screen contents captured and converted
//   beforehand.
// - synthetic: the same scrolling desktop as RGBA frames in memory (no X
//   server), through the same track.
//
// The frame read with the I420 conversion alone is measured too, to show
// how the time outside the encoder divides.
//
// The capture is not paced (the profile's pacer only sleeps), so the frames
// per second are what one core sustains. The process is pinned to one core
// after the X server starts (which keeps every core); the X server's own
// work is not counted, nor the CPU time this process spends sending the
// scroll requests (the drawing stands for other programs changing the
// screen). Both sides encode the same frames in the same order, the
// pipeline's probe frame included. Each Google Benchmark runs 10 times 40
// frames, in random order; their least CPU times show how the time divides.
// The figures come from a second measurement that runs the pipeline and
// OpenH264 alone in lockstep (one frame of each in turn, 200 frames), so
// that load from other work on the machine falls on both alike. The last
// line gives CPU time per frame, frames per second and the share the
// pipeline adds to the encoder's own cost, for the capture (goal: under
// 8 %).
//
// Usage: bench_h264_pipeline [Google Benchmark flags]
#include <sched.h>
#include <time.h>

#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/x11_capture/screen.hpp"
#include "desktop/x11_geometry/x_error.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/conversion/conversion.hpp"
#include "mediadevices/frames/capture_control.hpp"
#include "mediadevices/frames/ycbcr.hpp"
#include "mediadevices/openh264/openh264.hpp"
#include "mediadevices/track/video_track.hpp"
#include "testing/xvfb/xvfb.hpp"

// Xlib last: its macros (Status, None) would hide names of ours.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#undef Status

namespace {

namespace md = lumora::mediadevices;
namespace video = lumora::mediadevices::frames::video;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr float kFps = 20;
constexpr int kBitRate = static_cast<int>(kW * kH * 20 * 0.35 + 0.5);  // the "high" profile
constexpr int kFrames = 40;                                            // frames per repetition
constexpr int kScrollPixels = 8;                                       // how far the content moves each frame

// The content of the nth frame a source delivers: the probe frame 0, then
// frames 1 to kFrames over and over.
int FrameIndex(int n) { return n == 0 ? 0 : 1 + (n - 1) % kFrames; }

// A desktop twice as wide as the screen: gradients, window-like blocks and
// rows of glyph-like marks. Frame k is the screen-wide view at k x 8 pixels.
struct Canvas {
  int w = 2 * kW;
  md::frames::Bytes pix;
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
  std::shared_ptr<md::frames::RGBA> View(int offset) const {
    md::frames::Bytes from = pix.Slice(static_cast<std::size_t>(offset) * 4, pix.size());
    return std::make_shared<md::frames::RGBA>(from, w * 4, md::frames::Rect(0, 0, kW, kH));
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

class SyntheticScreen final : public md::track::VideoSource {
 public:
  lumora::Status Close() override { return lumora::Ok(); }
  std::string ID() override { return "synthetic-screen"; }
  video::ReadResult Read() override {
    return {TheCanvas().View((FrameIndex(n_++) * kScrollPixels) % kW), {}, lumora::Ok()};
  }

 private:
  int n_ = 0;
};

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The Xvfb screen's content: a full-screen window above everything else
// showing the screen-wide view of the canvas at k x 8 pixels after Show(k).
// Each Show is one copy request, answered before it returns, so that a
// capture started afterwards sees the whole new frame.
class Scroller {
 public:
  static std::unique_ptr<Scroller> Open(const std::string& display) {
    Display* dpy = lumora::desktop::x11_geometry::OpenDisplay(display.c_str());
    if (dpy == nullptr) return nullptr;
    auto s = std::unique_ptr<Scroller>(new Scroller(dpy));
    const int screen = DefaultScreen(dpy);
    if (DisplayWidth(dpy, screen) != kW || DisplayHeight(dpy, screen) != kH ||
        DefaultDepth(dpy, screen) != 24) {
      return nullptr;
    }
    Window root = RootWindow(dpy, screen);
    const Canvas& c = TheCanvas();
    s->pixmap_ = XCreatePixmap(dpy, root, static_cast<unsigned>(c.w), kH, 24);
    s->gc_ = XCreateGC(dpy, s->pixmap_, 0, nullptr);
    // The canvas in the server's 32-bit BGRX layout, a band at a time.
    constexpr int kBand = 64;
    std::vector<char> band(static_cast<std::size_t>(c.w) * kBand * 4);
    for (int y0 = 0; y0 < kH; y0 += kBand) {
      const int rows = std::min(kBand, kH - y0);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < c.w; ++x) {
          const std::uint8_t* p = &c.pix[(static_cast<std::size_t>(y0 + y) * c.w + x) * 4];
          char* q = &band[(static_cast<std::size_t>(y) * c.w + x) * 4];
          q[0] = static_cast<char>(p[2]);
          q[1] = static_cast<char>(p[1]);
          q[2] = static_cast<char>(p[0]);
          q[3] = 0;
        }
      }
      XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, band.data(),
                                 static_cast<unsigned>(c.w), static_cast<unsigned>(rows), 32, 0);
      XPutImage(dpy, s->pixmap_, s->gc_, img, 0, 0, 0, y0, static_cast<unsigned>(c.w),
                static_cast<unsigned>(rows));
      img->data = nullptr;  // the band is ours
      XDestroyImage(img);
    }
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    s->win_ = XCreateWindow(dpy, root, 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, s->win_);
    XWarpPointer(dpy, 0, root, 0, 0, 0, 0, kW / 2, kH / 2);
    XSync(dpy, False);
    return s;
  }
  ~Scroller() {
    XFreeGC(dpy_, gc_);
    XFreePixmap(dpy_, pixmap_);
    XDestroyWindow(dpy_, win_);
    lumora::desktop::x11_geometry::CloseDisplay(dpy_);
  }
  void Show(int k) {
    const double t0 = ThreadCPUSeconds();
    XCopyArea(dpy_, pixmap_, win_, gc_, (k * kScrollPixels) % kW, 0, kW, kH, 0, 0);
    XSync(dpy_, False);
    draw_cpu_ += ThreadCPUSeconds() - t0;
  }
  // The CPU time this process spent in Show so far.
  double DrawCPUSeconds() const { return draw_cpu_; }

 private:
  explicit Scroller(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  Window win_ = 0;
  double draw_cpu_ = 0;
};

Scroller* TheScroller = nullptr;

// The CPU time spent drawing so far, none without a screen.
double DrawCPUSeconds() { return TheScroller != nullptr ? TheScroller->DrawCPUSeconds() : 0.0; }

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times one step of a benchmark loop: the process's CPU time without the
// drawing done meanwhile, set as the iteration's (manual) time.
class StepTimer {
 public:
  StepTimer() : cpu0_(ProcessCPUSeconds()), draw0_(DrawCPUSeconds()) {}
  double Seconds() const { return std::max(0.0, ProcessCPUSeconds() - cpu0_ - (DrawCPUSeconds() - draw0_)); }

 private:
  double cpu0_;
  double draw0_;
};

// A capture reader of X screen 0 that does not wait for a frame tick. It
// hands out I420 frames, as it does for a high-profile remote desktop,
// whose transforms keep every pixel.
lumora::Result<std::shared_ptr<video::Reader>> OpenCapture(lumora::desktop::x11_capture::Screen& screen) {
  if (lumora::Status s = screen.Open(); !s) return std::move(s).error();
  md::prop::Media media;
  media.FrameRate = 10000;
  auto reader = screen.VideoRecord(media);
  if (reader) {
    if (auto* setter = dynamic_cast<video::I420FrameSetter*>(reader->get())) setter->SetI420Frames(true);
  }
  return reader;
}

// The X11 capture driver's frames, each read after the screen scrolled on.
class CapturedScreen final : public md::track::VideoSource {
 public:
  lumora::Status Open() {
    auto r = OpenCapture(screen_);
    if (!r) return std::move(r).error();
    reader_ = *r;
    return lumora::Ok();
  }
  lumora::Status Close() override { return screen_.Close(); }
  std::string ID() override { return lumora::desktop::x11_capture::ScreenLabel(0); }
  video::ReadResult Read() override {
    TheScroller->Show(FrameIndex(n_++));
    return reader_->Read();
  }
  int Reads() const { return n_; }

 private:
  lumora::desktop::x11_capture::Screen screen_{0, lumora::foundation::clock::SystemClock()};
  std::shared_ptr<video::Reader> reader_;
  int n_ = 0;
};

void RunPipeline(benchmark::State& state, std::shared_ptr<md::track::VideoSource> source) {
  auto selector =
      md::codec::NewCodecSelector({md::codec::WithVideoEncoders({std::make_shared<ProfileBuilder>()})});
  std::shared_ptr<md::track::Track> track = md::track::NewVideoTrack(std::move(source), selector);
  auto reader = track->NewRTPReader("h264", 1234, md::track::rtpOutboundMTU);
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  std::size_t packets = 0;
  double timed = 0;  // the iterations' times, in seconds
  for (auto _ : state) {
    const StepTimer timer;
    md::track::RTPReadResult r = (*reader)->Read();
    if (!r.err) {
      state.SkipWithError(r.err.error().message().c_str());
      break;
    }
    packets += r.packets.size();
    r.release();
    const double seconds = timer.Seconds();
    state.SetIterationTime(seconds);
    timed += seconds;
  }
  benchmark::DoNotOptimize(packets);
  (void)(*reader)->Close();
  (void)track->Close();
  // Frames per second of the times measured (a rate counter would count the
  // drawing and the set-up too).
  state.counters["fps"] = timed > 0 ? static_cast<double>(state.iterations()) / timed : 0.0;
}

void SyntheticPipeline(benchmark::State& state) { RunPipeline(state, std::make_shared<SyntheticScreen>()); }

void CapturePipeline(benchmark::State& state) {
  auto source = std::make_shared<CapturedScreen>();
  if (lumora::Status s = source->Open(); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const double draw0 = TheScroller->DrawCPUSeconds();
  RunPipeline(state, source);
  state.counters["reads"] = static_cast<double>(source->Reads()) / static_cast<double>(kFrames);
  // The benchmark's own drawing requests, left out of the pipeline's time.
  state.counters["draw_ms"] =
      1e3 * (TheScroller->DrawCPUSeconds() - draw0) / static_cast<double>(std::max<long>(1, kFrames));
}

using Frames = std::vector<std::shared_ptr<md::frames::YCbCr>>;

// kFrames + 1 frames of a reader, converted to I420 and copied.
Frames ConvertAll(std::shared_ptr<video::Reader> src) {
  Frames out;
  std::shared_ptr<video::Reader> i420 = lumora::mediadevices::conversion::ToI420(std::move(src));
  // One probe frame first, as the pipeline reads.
  for (int i = 0; i < kFrames + 1; ++i) {
    video::ReadResult r = i420->Read();
    if (!r.err || !r.img) return {};
    const auto& img = dynamic_cast<const md::frames::YCbCr&>(*r.img);
    auto copy = md::frames::NewYCbCr(img.Rect, md::frames::YCbCrSubsampleRatio::k420);
    std::memcpy(copy->Y.data(), img.Y.data(), copy->Y.size());
    std::memcpy(copy->Cb.data(), img.Cb.data(), copy->Cb.size());
    std::memcpy(copy->Cr.data(), img.Cr.data(), copy->Cr.size());
    r.release();
    out.push_back(copy);
  }
  return out;
}

const Frames& SyntheticFrames() {
  static Frames frames = [] {
    int k = 0;
    return ConvertAll(std::make_shared<video::ReaderFunc>([&k] {
      return video::ReadResult{TheCanvas().View((k++ * kScrollPixels) % kW), {}, lumora::Ok()};
    }));
  }();
  return frames;
}

// The screen contents the capture pipeline encodes, captured the same way.
const Frames& CapturedFrames() {
  static Frames frames = [] {
    lumora::desktop::x11_capture::Screen screen(0, lumora::foundation::clock::SystemClock());
    auto capture = OpenCapture(screen);
    if (!capture) return Frames{};
    int k = 0;
    Frames out = ConvertAll(std::make_shared<video::ReaderFunc>([&k, r = *capture] {
      TheScroller->Show(k++);
      return r->Read();
    }));
    (void)screen.Close();
    return out;
  }();
  return frames;
}

// OpenH264 alone, with the settings the wrapper applies.
class AloneEncoder {
 public:
  AloneEncoder() {
    const md::openh264::Params p = HighProfile();
    WelsCreateSVCEncoder(&enc_);
    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    enc_->GetDefaultParams(&params);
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
    ok_ = enc_->InitializeExt(&params) == 0;
  }
  ~AloneEncoder() {
    if (ok_) enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  AloneEncoder(const AloneEncoder&) = delete;
  AloneEncoder& operator=(const AloneEncoder&) = delete;
  bool ok() const { return ok_; }
  // The encoded size of the frame, or -1 on failure.
  long Encode(const md::frames::YCbCr& f) {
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
    if (enc_->EncodeFrame(&pic, &info) != 0) return -1;
    return info.iFrameSizeInBytes;
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  bool ok_ = false;
};

// OpenH264 alone on frames converted beforehand, in the pipeline's order.
void OpenH264Alone(benchmark::State& state, const Frames& frames) {
  if (frames.size() < 2) {
    state.SkipWithError("no frames");
    return;
  }
  AloneEncoder enc;
  if (!enc.ok()) {
    state.SkipWithError("OpenH264 refused the parameters");
    return;
  }
  int n = 0;  // from the probe frame, which the pipeline encodes first
  std::size_t bytes = 0;
  double timed = 0;  // the iterations' times, in seconds
  for (auto _ : state) {
    const StepTimer timer;
    const long size = enc.Encode(*frames[static_cast<std::size_t>(FrameIndex(n++))]);
    if (size < 0) {
      state.SkipWithError("OpenH264 failed to encode");
      break;
    }
    bytes += static_cast<std::size_t>(size);
    const double seconds = timer.Seconds();
    state.SetIterationTime(seconds);
    timed += seconds;
  }
  benchmark::DoNotOptimize(bytes);
  // Frames per second of the times measured (a rate counter would count the
  // drawing and the set-up too).
  state.counters["fps"] = timed > 0 ? static_cast<double>(state.iterations()) / timed : 0.0;
  state.counters["kbit_per_frame"] = 8.0 * static_cast<double>(bytes) / 1e3 / static_cast<double>(kFrames);
}

void SyntheticOpenH264Alone(benchmark::State& state) { OpenH264Alone(state, SyntheticFrames()); }
void CaptureOpenH264Alone(benchmark::State& state) { OpenH264Alone(state, CapturedFrames()); }

// The pipeline and OpenH264 alone in lockstep, one frame of each in turn,
// so that both see the same load on the machine: the CPU ms per frame of
// each over `count` frames (the pipeline's without the drawing), or
// nothing. The nth frame of the pipeline and the nth of OpenH264 alone are
// the same picture.
struct Paired {
  double pipeline_ms = 0;
  double alone_ms = 0;
};
std::optional<Paired> RunPaired(std::shared_ptr<md::track::VideoSource> source, const Frames& frames,
                                int count) {
  if (frames.size() < 2) return std::nullopt;
  auto selector =
      md::codec::NewCodecSelector({md::codec::WithVideoEncoders({std::make_shared<ProfileBuilder>()})});
  std::shared_ptr<md::track::Track> track = md::track::NewVideoTrack(std::move(source), selector);
  auto reader = track->NewRTPReader("h264", 1234, md::track::rtpOutboundMTU);
  AloneEncoder enc;
  if (!reader || !enc.ok()) return std::nullopt;
  Paired out;
  for (int n = 0; n < count; ++n) {
    const StepTimer pipeline;
    md::track::RTPReadResult r = (*reader)->Read();
    if (!r.err) return std::nullopt;
    r.release();
    out.pipeline_ms += 1e3 * pipeline.Seconds();
    const StepTimer alone;
    if (enc.Encode(*frames[static_cast<std::size_t>(FrameIndex(n))]) < 0) return std::nullopt;
    out.alone_ms += 1e3 * alone.Seconds();
  }
  (void)(*reader)->Close();
  (void)track->Close();
  out.pipeline_ms /= count;
  out.alone_ms /= count;
  return out;
}

// The part of the pipeline before the encoder: the frame read and the I420
// conversion alone.
void ReadAndConvert(benchmark::State& state, std::shared_ptr<video::Reader> src) {
  std::shared_ptr<video::Reader> i420 = lumora::mediadevices::conversion::ToI420(std::move(src));
  video::ReadResult probe = i420->Read();
  probe.release();
  for (auto _ : state) {
    const StepTimer timer;
    video::ReadResult r = i420->Read();
    if (!r.err || !r.img) {
      state.SkipWithError("no frame");
      break;
    }
    benchmark::DoNotOptimize(r.img.get());
    r.release();
    state.SetIterationTime(timer.Seconds());
  }
}

void SyntheticI420(benchmark::State& state) { ReadAndConvert(state, std::make_shared<SyntheticScreen>()); }

void CaptureI420(benchmark::State& state) {
  auto source = std::make_shared<CapturedScreen>();
  if (lumora::Status s = source->Open(); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  ReadAndConvert(state, source);
  (void)source->Close();
}

void Register(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Iterations(kFrames)
      ->UseManualTime()
      ->ComputeStatistics("min",
                          [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->Unit(benchmark::kMillisecond);
}

// Pins the process (and the threads it starts later) to one core: the last
// one it may run on. Returns the core, or -1.
int PinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  int core = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) core = i;
  }
  if (core < 0) return -1;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? core : -1;
}

// Keeps the least CPU time of each benchmark over its repetitions: load
// from other work on the machine only adds time.
class MinReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.aggregate_name == "min") mins[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> mins;
};

}  // namespace

int main(int argc, char** argv) {
  // The X server starts before the pinning, so that it keeps every core.
  const std::optional<std::string> display = lumora::testing::xvfb::XvfbDisplay(24);
  std::unique_ptr<Scroller> scroller;
  std::string no_capture;
  if (!display) {
    no_capture = "no X server: " + lumora::testing::xvfb::XvfbProblem(24);
  } else {
    setenv("DISPLAY", display->c_str(), 1);
    scroller = Scroller::Open(*display);
    if (!scroller) no_capture = "cannot draw on " + *display + " (needs 1920x1080x24)";
  }
  TheScroller = scroller.get();
  const int core = PinToOneCore();
  if (core < 0) std::printf("warning: cannot pin to one core\n");

  (void)TheCanvas();
  (void)SyntheticFrames();
  Register("SyntheticPipeline", SyntheticPipeline);
  Register("SyntheticOpenH264Alone", SyntheticOpenH264Alone);
  Register("SyntheticI420", SyntheticI420);
  if (scroller) {
    if (CapturedFrames().size() < 2) {
      no_capture = "the X11 capture driver delivered no frames on " + *display;
    } else {
      Register("CapturePipeline", CapturePipeline);
      Register("CaptureOpenH264Alone", CaptureOpenH264Alone);
      Register("CaptureI420", CaptureI420);
    }
  }
  std::printf("pinned to core %d; X server %s\n", core, display ? display->c_str() : "none");

  std::string reps = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args = {argv[0], reps.data(), interleave.data(), aggregates.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MinReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto m = [&](const std::string& name) {
    auto it = reporter.mins.find(name + "/iterations:40/manual_time");
    return it == reporter.mins.end() ? 0.0 : it->second;
  };
  // How the time outside the encoder divides, from the least of the
  // repetitions.
  auto split = [&](const char* what, const std::string& prefix) {
    const double pipeline = m(prefix + "Pipeline");
    const double alone = m(prefix + "OpenH264Alone");
    const double before = m(prefix + "I420");
    if (pipeline <= 0 || alone <= 0) return;
    std::printf(
        "h264_pipeline: %s, least of 10 x 40 frames: pipeline %.2f ms, OpenH264 alone %.2f ms; of the %.2f "
        "ms "
        "outside the encoder, the frame read and I420 conversion take %.2f ms, the track (broadcaster, copy, "
        "RTP packetisation) the other %.2f ms\n",
        what, pipeline, alone, pipeline - alone, before, pipeline - alone - before);
  };
  // The figure: both in lockstep over the same frames.
  constexpr int kPairedFrames = 200;
  auto line = [&](const char* what, std::shared_ptr<md::track::VideoSource> source, const Frames& frames) {
    std::optional<Paired> r = RunPaired(std::move(source), frames, kPairedFrames);
    if (!r || r->pipeline_ms <= 0 || r->alone_ms <= 0) return false;
    const double pipeline = r->pipeline_ms;
    const double alone = r->alone_ms;
    std::printf(
        "h264_pipeline: %s, 20 fps at %.1f Mbit/s, one core, %d frames each in lockstep: pipeline %.1f ms "
        "CPU/frame (%.1f frames/s), OpenH264 alone on the same frames %.1f ms (%.1f frames/s); outside the "
        "encoder %.1f%% of the pipeline, which adds %.1f%% to the encoder's own cost (goal < 8%%: %s)\n",
        what, kBitRate / 1e6, kPairedFrames, pipeline, 1000.0 / pipeline, alone, 1000.0 / alone,
        100.0 * (pipeline - alone) / pipeline, 100.0 * (pipeline - alone) / alone,
        (pipeline - alone) / alone < 0.08 ? "met" : "missed");
    return true;
  };
  split("synthetic", "Synthetic");
  if (no_capture.empty()) split("capture", "Capture");
  const bool synthetic =
      line("synthetic 1920x1080 RGBA in memory", std::make_shared<SyntheticScreen>(), SyntheticFrames());
  if (!no_capture.empty()) {
    std::printf("h264_pipeline: capture skipped (%s)\n", no_capture.c_str());
    return synthetic ? 0 : 1;
  }
  auto capture = std::make_shared<CapturedScreen>();
  if (!capture->Open() ||
      !line("X11 capture of a scrolling 1920x1080 Xvfb screen", capture, CapturedFrames())) {
    std::printf("h264_pipeline: no result for the capture\n");
    return 1;
  }
  return 0;
}
