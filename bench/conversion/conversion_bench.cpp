// RGBA to I420 at 1920x1080 and 1280x720: our one-pass kernel (and the
// ToI420 reader around it) against libyuv's ARGBToI420, timed in the same
// run. libyuv rounds differently, so its output is not compared; ours is
// first checked sample for sample against a plain transcription of the
// integer formulas. The last line gives the time ratios (ours / libyuv).
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(LUMORA_HAVE_LIBYUV)
#include <libyuv.h>
#endif

#include "mediadevices/conversion/conversion.hpp"
#include "mediadevices/conversion/kernels.hpp"

namespace {

namespace video = lumora::mediadevices::conversion;
using lumora::mediadevices::frames::NewRGBA;
using lumora::mediadevices::frames::Rect;

struct Frame {
  int w;
  int h;
  std::vector<std::uint8_t> rgba, y, cb, cr;
  Frame(int width, int height)
      : w(width), h(height), rgba(4 * w * h), y(w * h), cb((w + 1) / 2 * ((h + 1) / 2)), cr(cb.size()) {
    std::uint32_t s = 12345;
    for (auto& c : rgba) {
      s = s * 1103515245 + 12345;
      c = static_cast<std::uint8_t>(s >> 24);
    }
  }
};

Frame& FrameOf(int w, int h) {
  static std::map<std::pair<int, int>, std::unique_ptr<Frame>> frames;
  auto& f = frames[{w, h}];
  if (!f) f = std::make_unique<Frame>(w, h);
  return *f;
}

// The formulas, one sample at a time.
bool MatchesFormulas(const Frame& f) {
  auto px = [&](int x, int y) { return &f.rgba[4 * (static_cast<std::size_t>(y) * f.w + x)]; };
  auto cb = [&](int x, int y) {
    const auto* p = px(x, y);
    return (-43 * p[0] - 85 * p[1] + 128 * p[2] + 32768) >> 8;
  };
  auto cr = [&](int x, int y) {
    const auto* p = px(x, y);
    return (128 * p[0] - 107 * p[1] - 21 * p[2] + 32768) >> 8;
  };
  for (int y = 0; y < f.h; ++y) {
    for (int x = 0; x < f.w; ++x) {
      const auto* p = px(x, y);
      if (f.y[static_cast<std::size_t>(y) * f.w + x] != ((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8))
        return false;
    }
  }
  const int cw = (f.w + 1) / 2;
  for (int j = 0; j < f.h / 2; ++j) {
    for (int i = 0; i < f.w / 2; ++i) {
      const int x = 2 * i, y = 2 * j;
      const std::size_t o = static_cast<std::size_t>(j) * cw + i;
      if (f.cb[o] != (cb(x, y) + cb(x + 1, y) + cb(x, y + 1) + cb(x + 1, y + 1)) / 4) return false;
      if (f.cr[o] != (cr(x, y) + cr(x + 1, y) + cr(x, y + 1) + cr(x + 1, y + 1)) / 4) return false;
    }
  }
  return true;
}

void Ours(benchmark::State& state) {
  Frame& f = FrameOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int cw = (f.w + 1) / 2;
  for (auto _ : state) {
    video::RGBAToI420(f.y.data(), f.w, f.cb.data(), f.cr.data(), cw, f.rgba.data(), 4 * f.w, f.w, f.h);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

// The whole reader path the encoder uses: ToI420 over a shared RGBA frame.
void OursReader(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  auto img = NewRGBA(Rect(0, 0, w, h));
  Frame& f = FrameOf(w, h);
  std::copy(f.rgba.begin(), f.rgba.end(), img->Pix.begin());
  lumora::mediadevices::frames::ImagePtr frame = img;
  auto reader = video::ToI420(std::make_shared<lumora::mediadevices::frames::video::ReaderFunc>([frame] {
    return lumora::mediadevices::frames::video::ReadResult{frame, {}, {}};
  }));
  for (auto _ : state) {
    lumora::mediadevices::frames::video::ReadResult r = reader->Read();
    benchmark::DoNotOptimize(r.img.get());
    r.release();
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}

#if defined(LUMORA_HAVE_LIBYUV)
void LibYuv(benchmark::State& state) {
  Frame& f = FrameOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int cw = (f.w + 1) / 2;
  std::vector<std::uint8_t> y(f.y.size()), cb(f.cb.size()), cr(f.cr.size());
  for (auto _ : state) {
    libyuv::ARGBToI420(f.rgba.data(), 4 * f.w, y.data(), f.w, cb.data(), cw, cr.data(), cw, f.w, f.h);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * f.w * f.h);
}
BENCHMARK(LibYuv)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(Ours)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(OursReader)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// Keeps the median time of each benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    Frame& f = FrameOf(w, h);
    video::RGBAToI420(f.y.data(), w, f.cb.data(), f.cr.data(), (w + 1) / 2, f.rgba.data(), 4 * w, w, h);
    if (!MatchesFormulas(f)) {
      std::printf("conversion: output differs from the integer formulas at %dx%d\n", w, h);
      return 1;
    }
  }
  // Repeated, interleaved runs and their medians by default; flags given on
  // the command line come later and so take precedence.
  std::string reps = "--benchmark_repetitions=12";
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
#if defined(LUMORA_HAVE_LIBYUV)
  const double r1080 = m("LibYuv/1920/1080") > 0 ? m("Ours/1920/1080") / m("LibYuv/1920/1080") : 0;
  const double r720 = m("LibYuv/1280/720") > 0 ? m("Ours/1280/720") / m("LibYuv/1280/720") : 0;
  std::printf(
      "conversion: RGBA->I420 time ours/libyuv ARGBToI420 %.2fx at 1920x1080, %.2fx at 1280x720 "
      "(output bit-exact to the formulas)\n",
      r1080, r720);
#else
  std::printf(
      "conversion: RGBA->I420 %.0f us at 1920x1080, %.0f us at 1280x720; libyuv not found, no comparison\n",
      m("Ours/1920/1080"), m("Ours/1280/720"));
#endif
  return 0;
}
