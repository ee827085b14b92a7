// Cost per item of the video broadcaster: one source read and one Read of
// every reader, readers taking turns on one thread, with 1, 2 and 8 readers.
// The source hands out one ready frame, so what is measured is the
// broadcaster itself (ring entry, atomics, shared image handles), not
// capture. The reference is what one would write instead: the source read
// once and the frame pushed into one bounded queue (drop oldest, 32 deep) per
// reader, each reader popping its own queue.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/bounded_queue/bounded_queue.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/video_broadcaster.hpp"
#include "mediadevices/frames/video_reader.hpp"

namespace {

namespace md = lumora::mediadevices;

std::shared_ptr<md::frames::video::Reader> FrameSource() {
  md::frames::ImagePtr frame = md::frames::NewRGBA(md::frames::Rect(0, 0, 1280, 720));
  return std::make_shared<md::frames::video::ReaderFunc>([frame] {
    return md::frames::video::ReadResult{frame, {}, {}};
  });
}

void BM_Broadcaster(benchmark::State& state) {
  md::frames::video::Broadcaster b(FrameSource());
  std::vector<std::shared_ptr<md::frames::video::Reader>> readers;
  for (int i = 0; i < state.range(0); ++i) readers.push_back(b.NewReader(false));
  for (auto _ : state) {
    for (const auto& r : readers) {
      md::frames::video::ReadResult got = r->Read();
      benchmark::DoNotOptimize(got.img.get());
      got.release();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcaster)->Arg(1)->Arg(2)->Arg(8);

void BM_QueueFanOut(benchmark::State& state) {
  using Queue = lumora::foundation::bounded_queue::BoundedQueue<md::frames::ImagePtr>;
  std::shared_ptr<md::frames::video::Reader> source = FrameSource();
  std::vector<std::unique_ptr<Queue>> queues;
  for (int i = 0; i < state.range(0); ++i) {
    queues.push_back(std::make_unique<Queue>(32, lumora::foundation::bounded_queue::Overflow::kDropOldest));
  }
  for (auto _ : state) {
    md::frames::video::ReadResult item = source->Read();
    for (const auto& q : queues) q->TryPush(item.img);
    for (const auto& q : queues) {
      auto got = q->TryPop();
      benchmark::DoNotOptimize(got->get());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueFanOut)->Arg(1)->Arg(2)->Arg(8);

// Nanoseconds per item of each run, by name ("BM_Broadcaster/8").
std::map<std::string, double> g_ns;

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      g_ns[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::string line = "broadcaster: cost per item";
  for (int n : {1, 2, 8}) {
    double ring = g_ns["BM_Broadcaster/" + std::to_string(n)];
    double queues = g_ns["BM_QueueFanOut/" + std::to_string(n)];
    char part[128];
    std::snprintf(part, sizeof part, "%s %d reader%s %.0f ns (%.2fx of queue fan-out)", n == 1 ? "" : ",", n,
                  n == 1 ? "" : "s", ring, queues > 0 ? ring / queues : 0.0);
    line += part;
  }
  std::puts(line.c_str());
  return 0;
}
